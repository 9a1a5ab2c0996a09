// Tracing for the whole process from the [otel] section: one batch processor
// and exporter per configured exporter, a resource naming the service, ratio
// sampling, all installed as the process-wide tracer.
#pragma once

#include <cstdio>
#include <functional>

#include "base/result.h"
#include "config/config.h"

namespace tarnwick::otel {

// Installs nothing and returns a shutdown that does nothing when tracing is
// off or no exporter is configured. Otherwise the shutdown flushes what is
// queued, giving up after 5 s (an unreachable collector never holds up the
// exit). console is where the "stdout" exporter writes: standard error where
// standard output carries a protocol.
Result<std::function<void()>> Init(const config::OTelConfig& settings, FILE* console = stdout);

}  // namespace tarnwick::otel
