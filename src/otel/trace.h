// Tracing spans. Until a tracer is installed (the telemetry set-up does that)
// every span is inert: starting one costs a null check and nothing is kept.
//
//   auto [span, span_ctx] = otel::StartSpan(ctx, "tool.call");
//   if (span.recording()) span.SetAttribute("tool.arguments", args);
//   ...
//   span.End();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace tarnwick::otel {

// One span as a tracer records it.
class SpanImpl {
 public:
  virtual ~SpanImpl() = default;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
  virtual void SetAttribute(std::string_view key, int64_t value) = 0;
  virtual void RecordError(const Error& error) = 0;
  virtual void End() = 0;
  virtual std::string TraceID() const = 0;  // 32 hexadecimal digits; "" when not sampled
  // False for a span of a trace that is not sampled: it only carries the
  // trace to its children, and attributes set on it are lost.
  virtual bool Recording() const { return true; }
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  // parent is null for a root span.
  virtual std::shared_ptr<SpanImpl> Start(std::string_view name, const std::shared_ptr<SpanImpl>& parent) = 0;
  // A Langfuse exporter is configured: the spans carry its extra attributes.
  virtual bool Langfuse() const { return false; }
};

// A handle to a span; a default handle does nothing.
class Span {
 public:
  Span() = default;
  explicit Span(std::shared_ptr<SpanImpl> impl) : impl_(std::move(impl)) {}

  bool recording() const { return impl_ != nullptr && impl_->Recording(); }
  void SetAttribute(std::string_view key, std::string_view value) {
    if (impl_) impl_->SetAttribute(key, value);
  }
  void SetAttribute(std::string_view key, const char* value) { SetAttribute(key, std::string_view(value)); }
  void SetAttribute(std::string_view key, int64_t value) {
    if (impl_) impl_->SetAttribute(key, value);
  }
  void RecordError(const Error& error) {
    if (impl_) impl_->RecordError(error);
  }
  void End() {
    if (impl_) impl_->End();
  }
  std::string TraceID() const { return impl_ ? impl_->TraceID() : ""; }
  const std::shared_ptr<SpanImpl>& impl() const { return impl_; }

 private:
  std::shared_ptr<SpanImpl> impl_;
};

// Installs the process-wide tracer (null removes it). Set once at start-up.
void SetTracer(std::shared_ptr<Tracer> tracer);
bool LangfuseEnabled();

// Starts a span as a child of the span ctx carries; returns it with a context
// that carries it. Without a tracer, returns an inert span and ctx itself.
std::pair<Span, Context> StartSpan(const Context& ctx, std::string_view name);

}  // namespace tarnwick::otel
