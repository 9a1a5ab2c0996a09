/*
 * Holds the process-wide tracer and carries the current span in the Context, so StartSpan on a
 * returned context makes a child of that span.
 */
#include "otel/trace.h"

namespace tarnwick::otel {

namespace {

constexpr const char* kSpanKey = "otel.span";

std::shared_ptr<Tracer>& Installed() {
  static std::shared_ptr<Tracer> tracer;
  return tracer;
}

}  // namespace

void SetTracer(std::shared_ptr<Tracer> tracer) { Installed() = std::move(tracer); }

bool LangfuseEnabled() { return Installed() && Installed()->Langfuse(); }

std::pair<Span, Context> StartSpan(const Context& ctx, std::string_view name) {
  const std::shared_ptr<Tracer>& tracer = Installed();
  // Without a tracer the caller gets an empty Span and its own context back.
  if (!tracer) return {Span(), ctx};
  const std::shared_ptr<SpanImpl>* parent = ctx.ValueAs<std::shared_ptr<SpanImpl>>(kSpanKey);
  std::shared_ptr<SpanImpl> span = tracer->Start(name, parent ? *parent : nullptr);
  if (!span) return {Span(), ctx};
  return {Span(span), Context::WithValue(ctx, kSpanKey, span)};
}

}  // namespace tarnwick::otel
