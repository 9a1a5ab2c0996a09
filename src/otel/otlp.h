// The OTLP trace encodings and the exporters: standard output (indented JSON
// per span), OTLP over HTTP with protobuf bodies, OTLP over gRPC (HTTP/2
// through libcurl), and Langfuse (OTLP over HTTP with Basic authentication).
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/json.h"
#include "http/client.h"
#include "otel/sdk.h"

namespace tarnwick::otel {

// opentelemetry.proto.collector.trace.v1.ExportTraceServiceRequest, in the
// protobuf wire format: one ResourceSpans with one ScopeSpans.
std::string EncodeExportRequest(const SpanBatch& spans, const Resource& resource);

// One span as the stdout exporter shows it.
OrderedJson SpanJson(const SpanData& span, const Resource& resource);

// Writes every span to out (standard output, or standard error where
// standard output carries a protocol).
std::unique_ptr<Exporter> NewStdoutExporter(FILE* out);

struct OtlpOptions {
  std::string url;  // the whole URL of the export, path included
  http::Headers headers;  // sent with every export
  bool grpc = false;
  bool gzip = false;  // compress the bodies (Content-Encoding or grpc-encoding gzip)
  // Waits before the retries of a 429, 502, 503 or 504 (or an UNAVAILABLE
  // gRPC status), doubling; a Retry-After answer sets the wait.
  std::chrono::milliseconds first_retry_delay{1000};
  int max_attempts = 5;
};

std::unique_ptr<Exporter> NewOtlpExporter(OtlpOptions options);

}  // namespace tarnwick::otel
