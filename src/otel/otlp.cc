/*
 * Turns batches of finished spans into bytes and delivers them, either as indented JSON to a C
 * stream or as an OTLP protobuf body POSTed to a collector. The protobuf side is built inside out:
 * attributes, events and status are encoded first, then wrapped into spans, a scope, a resource
 * and the request. The OTLP exporter then optionally compresses that body, adds the gRPC prefix
 * when asked, and sends the same request until it is accepted, refused for good, out of attempts,
 * or its context ends.
 */
#include "otel/otlp.h"

#include <zlib.h>

#include <cstring>
#include <ctime>
#include <mutex>

#include "base/strings.h"
#include "base/version.h"
#include "logger/logger.h"

namespace tarnwick::otel {

namespace {

using namespace std::chrono_literals;

// The protobuf wire format, as far as the trace messages need it.
class ProtoWriter {
 public:
  // Writes the field even when v is 0, unlike String, which drops an empty value.
  void Varint(int field, uint64_t v) {
    Tag(field, 0);
    RawVarint(v);
  }
  void Fixed64(int field, uint64_t v) {
    Tag(field, 1);
    // Least significant byte first, as protobuf stores fixed64 whatever the machine's byte order.
    for (int i = 0; i < 8; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void Bytes(int field, std::string_view data) {
    Tag(field, 2);
    RawVarint(data.size());
    out_ += data;
  }
  // proto3 leaves empty strings and nested defaults out.
  void String(int field, std::string_view s) {
    if (!s.empty()) Bytes(field, s);
  }
  // The length goes before the content, so m must be complete: its bytes are copied here and later
  // writes to it do not reach this message.
  void Message(int field, const ProtoWriter& m) { Bytes(field, m.out_); }
  const std::string& data() const { return out_; }

 private:
  // The low three bits hold the wire type and the rest the field number: field 15 with type 2
  // gives 122, one byte. From field 16 on the tag takes two bytes.
  void Tag(int field, int wire) { RawVarint((static_cast<uint64_t>(field) << 3) | wire); }
  void RawVarint(uint64_t v) {
    // Seven bits a byte, lowest first, with the high bit set on all but the last. 300 becomes AC
    // 02: 0x2C with the high bit, then 2. Zero still writes one byte.
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  std::string out_;
};

// KeyValue { string key = 1; AnyValue value = 2; }
// AnyValue { string string_value = 1; int64 int_value = 3; }
ProtoWriter KeyValue(const Attribute& a) {
  ProtoWriter value;
  if (const auto* s = std::get_if<std::string>(&a.value)) {
    // Bytes and not String: an empty value must still be written, or the reader could not tell it
    // is a string.
    value.Bytes(1, *s);
  } else {
    // int64 goes out as its two's complement bits, so a negative value takes ten bytes.
    value.Varint(3, static_cast<uint64_t>(std::get<int64_t>(a.value)));
  }
  ProtoWriter kv;
  kv.String(1, a.key);
  kv.Message(2, value);
  return kv;
}

std::string_view View(const uint8_t* bytes, size_t n) { return {reinterpret_cast<const char*>(bytes), n}; }

// Span (opentelemetry.proto.trace.v1).
ProtoWriter SpanMessage(const SpanData& s) {
  ProtoWriter m;
  m.Bytes(1, View(s.trace_id.data(), s.trace_id.size()));
  m.Bytes(2, View(s.span_id.data(), s.span_id.size()));
  // A root span has no parent field at all, rather than eight zero bytes.
  if (s.has_parent()) m.Bytes(4, View(s.parent_span_id.data(), s.parent_span_id.size()));
  m.String(5, s.name);
  m.Varint(6, 1);  // SPAN_KIND_INTERNAL
  m.Fixed64(7, s.start_ns);
  m.Fixed64(8, s.end_ns);
  for (const Attribute& a : s.attributes) m.Message(9, KeyValue(a));
  for (const SpanEvent& e : s.events) {
    ProtoWriter event;
    event.Fixed64(1, e.time_ns);
    event.String(2, e.name);
    for (const Attribute& a : e.attributes) event.Message(3, KeyValue(a));
    m.Message(11, event);
  }
  // Unset is the default, and a missing status reads back as that.
  if (s.status != StatusCode::kUnset) {
    ProtoWriter status;
    status.String(2, s.status_message);
    // The enumerators' numbers go on the wire as they are, so changing them in StatusCode changes
    // what collectors read.
    status.Varint(3, static_cast<uint64_t>(s.status));
    m.Message(15, status);
  }
  return m;
}

std::string StatusName(StatusCode code) {
  switch (code) {
    case StatusCode::kOk:
      return "Ok";
    case StatusCode::kError:
      return "Error";
    default:
      return "Unset";
  }
}

OrderedJson AttributesJson(const std::vector<Attribute>& attributes) {
  OrderedJson list = OrderedJson::array();
  for (const Attribute& a : attributes) {
    OrderedJson value;
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      value["Type"] = "STRING";
      value["Value"] = *s;
    } else {
      value["Type"] = "INT64";
      value["Value"] = std::get<int64_t>(a.value);
    }
    OrderedJson kv;
    kv["Key"] = a.key;
    kv["Value"] = std::move(value);
    list.push_back(std::move(kv));
  }
  return list;
}

std::string Rfc3339(uint64_t unix_ns) {
  // Splits the time into whole seconds for the calendar and a remainder padded to nine digits:
  // 1500000000 gives 1970-01-01T00:00:01.500000000Z. Without the padding, 5 ns would read as half
  // a second.
  time_t secs = static_cast<time_t>(unix_ns / 1000000000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, unix_ns % 1000000000);
}

class StdoutExporter : public Exporter {
 public:
  explicit StdoutExporter(FILE* out) : out_(out) {}
  Status Export(const Context&, const SpanBatch& spans, const Resource& resource) override {
    // Held for the whole batch, so concurrent calls on this exporter do not mix their spans. The
    // context is not looked at: a deadline does not interrupt the writes.
    std::lock_guard lock(mu_);
    for (const auto& span : spans) {
      std::string text = EncodeJsonIndent(SpanJson(*span, resource)) + "\n";
      // Stops at the first short write; the spans before it have already been handed to the
      // stream.
      if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) return Error("write spans: short write");
    }
    std::fflush(out_);
    return Ok();
  }
  std::string Describe() const override { return out_ == stderr ? "stderr" : "stdout"; }

 private:
  FILE* out_;
  std::mutex mu_;
};

// The gzip format (RFC 1952) of data.
Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits, plus 16 for the gzip header and trailer.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: cannot start");
  }
  // deflateBound is the worst case for this input, which lets one deflate call with Z_FINISH do
  // the whole job without a loop.
  std::string out(deflateBound(&zs, data.size()), '\0');
  // zlib declares the input pointer non-const but does not write through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // The bound is normally larger than the result, so the unused tail is cut off.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Z_STREAM_END alone means that all input was taken and the trailer written; with any other code
  // the output is incomplete.
  if (rc != Z_STREAM_END) return Error("gzip: the output did not fit");
  return out;
}

// 429 and the gateway errors say "later"; anything else will not get better.
bool Retryable(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// gRPC status codes that are worth another try (UNAVAILABLE, RESOURCE_EXHAUSTED...).
bool RetryableGrpc(int code) { return code == 1 || code == 4 || code == 8 || code == 10 || code == 11 || code == 14; }

class OtlpExporter : public Exporter {
 public:
  explicit OtlpExporter(OtlpOptions options) : options_(std::move(options)) {}

  Status Export(const Context& ctx, const SpanBatch& spans, const Resource& resource) override {
    // Encoded and compressed once, before the loop, so each attempt sends identical bytes.
    std::string body = EncodeExportRequest(spans, resource);
    if (options_.gzip) body = TRY(Gzip(body));
    // A redirect is not followed: a 302 reaches Judge as a failure without retry, and the
    // configured headers do not travel to another host.
    http::Request req{.method = "POST", .url = options_.url, .headers = options_.headers, .follow_redirects = false};
    req.max_response_bytes = 4 << 20;
    if (options_.grpc) {
      // The gRPC message: a compressed flag and the length, big-endian.
      std::string framed(5, '\0');
      // The flag and length describe the message after compression, which is why Gzip runs before
      // the framing.
      framed[0] = options_.gzip ? 1 : 0;
      if (options_.gzip) req.headers.emplace_back("grpc-encoding", "gzip");
      uint32_t n = static_cast<uint32_t>(body.size());
      // A body of 300 bytes gives the length bytes 0, 0, 1, 44.
      for (int i = 0; i < 4; ++i) framed[1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
      req.body = framed + body;
      req.headers.emplace_back("Content-Type", "application/grpc");
      req.headers.emplace_back("TE", "trailers");
      // gRPC needs HTTP/2. Over TLS it can be negotiated in the handshake; on a plain connection
      // the client has to start with it straight away.
      req.http_version = options_.url.starts_with("https://") ? http::HttpVersion::kHttp2 : http::HttpVersion::kHttp2PriorKnowledge;
    } else {
      req.body = std::move(body);
      req.headers.emplace_back("Content-Type", "application/x-protobuf");
      if (options_.gzip) req.headers.emplace_back("Content-Encoding", "gzip");
    }
    req.headers.emplace_back("User-Agent", fmt::format("tarnwick-otlp/{}", kVersion));
    std::chrono::milliseconds wait = options_.first_retry_delay;
    // max_attempts counts requests, not retries: the default 5 means at most four waits, of 1, 2,
    // 4 and 8 seconds when no Retry-After changes them.
    for (int attempt = 1;; ++attempt) {
      Result<http::Response> r = client_.Do(ctx, req);
      // A collector that cannot be reached may be restarting: tried again too.
      Verdict v = r.ok() ? Judge(*r) : Verdict{false, !ctx.Done(), r.error().ToString()};
      if (v.ok) return Ok();
      if (!v.retry || attempt >= options_.max_attempts) return Error(v.why);
      std::string after = r.ok() ? r->Header("Retry-After") : "";
      // Only a plain number of seconds with up to five digits is taken, which also keeps stoi from
      // throwing. The date form of the header is ignored and the current wait stays.
      if (!after.empty() && after.find_first_not_of("0123456789") == std::string::npos && after.size() < 6) {
        wait = std::chrono::seconds(std::stoi(after));
      }
      // When the context ends during the wait, its error is returned together with the reason of
      // the last failed attempt.
      if (ctx.WaitFor(wait)) return ctx.Err().error().Wrap(v.why);
      // Doubles a wait set by Retry-After too: after an answer of 10, the next wait is 20 seconds
      // unless that answer names its own.
      wait *= 2;
    }
  }

  std::string Describe() const override { return (options_.grpc ? "otlp grpc " : "otlp ") + options_.url; }

 private:
  // retry counts only when ok is false; why becomes the error's text once Export gives up.
  struct Verdict {
    bool ok;
    bool retry;
    std::string why;
  };

  Verdict Judge(const http::Response& r) const {
    if (!options_.grpc) {
      if (r.status >= 200 && r.status < 300) return {true, false, ""};
      return {false, Retryable(r.status), fmt::format("HTTP {}: {}", r.status, Excerpt(r.body))};
    }
    // For gRPC, HTTP 200 only says that the call was carried. Its outcome is in grpc-status, so
    // any other HTTP status is judged by the HTTP rules.
    if (r.status != 200) return {false, Retryable(r.status), fmt::format("HTTP {}: {}", r.status, Excerpt(r.body))};
    // Trailers arrive after the body and are kept with the headers.
    std::string status = r.Header("grpc-status");
    if (status == "0") return {true, false, ""};
    if (status.empty()) return {false, false, "the gRPC answer carries no grpc-status"};
    // Text that is not one to three digits becomes -1, which RetryableGrpc refuses, and stoi never
    // sees it.
    int code = status.find_first_not_of("0123456789") == std::string::npos && status.size() < 4 ? std::stoi(status) : -1;
    return {false, RetryableGrpc(code), fmt::format("grpc-status {}: {}", status, r.Header("grpc-message"))};
  }

  const OtlpOptions options_;
  http::Client client_;
};

}  // namespace

std::string EncodeExportRequest(const SpanBatch& spans, const Resource& resource) {
  // Built from the innermost message outwards, since each one is copied into its parent with its
  // final length.
  ProtoWriter res;
  for (const Attribute& a : resource.attributes) res.Message(1, KeyValue(a));
  ProtoWriter scope;
  scope.String(1, kScopeName);
  ProtoWriter scope_spans;
  scope_spans.Message(1, scope);
  // Repeating field 2 is how protobuf writes a list: three spans are three entries with the same
  // tag.
  for (const auto& span : spans) scope_spans.Message(2, SpanMessage(*span));
  ProtoWriter resource_spans;
  resource_spans.Message(1, res);
  resource_spans.Message(2, scope_spans);
  ProtoWriter request;
  request.Message(1, resource_spans);
  return request.data();
}

OrderedJson SpanJson(const SpanData& s, const Resource& resource) {
  OrderedJson j;
  j["Name"] = s.name;
  j["SpanContext"] = {{"TraceID", Hex(s.trace_id.data(), 16)}, {"SpanID", Hex(s.span_id.data(), 8)}};
  // A parent is in the same trace, so its trace id is the span's own; a root span shows 32 zeros
  // instead. The parent's span id needs no such case, being all zero already.
  j["Parent"] = {{"TraceID", s.has_parent() ? Hex(s.trace_id.data(), 16) : std::string(32, '0')},
                 {"SpanID", Hex(s.parent_span_id.data(), 8)}};
  // The same kind as SpanMessage writes in field 6; the two must change together.
  j["SpanKind"] = 1;
  j["StartTime"] = Rfc3339(s.start_ns);
  j["EndTime"] = Rfc3339(s.end_ns);
  j["Attributes"] = AttributesJson(s.attributes);
  OrderedJson events = OrderedJson::array();
  for (const SpanEvent& e : s.events) {
    OrderedJson event;
    event["Name"] = e.name;
    event["Attributes"] = AttributesJson(e.attributes);
    event["Time"] = Rfc3339(e.time_ns);
    events.push_back(std::move(event));
  }
  j["Events"] = std::move(events);
  j["Status"] = {{"Code", StatusName(s.status)}, {"Description", s.status_message}};
  j["Resource"] = AttributesJson(resource.attributes);
  j["InstrumentationScope"] = {{"Name", kScopeName}};
  return j;
}

std::unique_ptr<Exporter> NewStdoutExporter(FILE* out) { return std::make_unique<StdoutExporter>(out); }

std::unique_ptr<Exporter> NewOtlpExporter(OtlpOptions options) {
  return std::make_unique<OtlpExporter>(std::move(options));
}

}  // namespace tarnwick::otel
