/*
 * Builds the tracing pipeline from the configuration and installs it as the program's tracer. Init
 * makes one exporter and one batch processor for each configured entry, gives them all the same
 * resource attributes, and hands the processors to a single tracer. Settings are checked while the
 * exporters are made, so a bad one is reported before any tracer is installed. The caller gets
 * back a function that flushes and stops it all.
 */
#include "otel/setup.h"

#include <cstdlib>

#include "base/encoding.h"
#include "base/strings.h"
#include "http/server.h"
#include "logger/logger.h"
#include "otel/otlp.h"

namespace tarnwick::otel {

namespace {

using namespace std::chrono_literals;

constexpr char kTracesPath[] = "/v1/traces";
constexpr char kGrpcPath[] = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
constexpr char kLangfusePath[] = "/api/public/otel/v1/traces";

std::string Env(const char* name) {
  // An unset variable and an empty one look the same to the callers, which fall back in both
  // cases.
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values percent-encoded) under the
// configured service name and version.
Resource MakeResource(const config::OTelConfig& settings) {
  Resource r;
  r.attributes.push_back({"service.name", settings.service_name});
  r.attributes.push_back({"service.version", settings.service_version});
  for (const std::string& pair : Split(Env("OTEL_RESOURCE_ATTRIBUTES"), ",")) {
    // Splits at the first equals sign, so "a=b=c" gives key a and value "b=c". Pairs without one
    // are skipped, not reported.
    size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string key(TrimSpace(pair.substr(0, eq)));
    // The configured name and version are already in the list; letting these through would add the
    // same key twice.
    if (key.empty() || key == "service.name" || key == "service.version") continue;
    // Trimmed before decoding, so a space written as %20 at either end of the value survives.
    r.attributes.push_back({key, PercentDecode(TrimSpace(pair.substr(eq + 1)))});
  }
  return r;
}

Result<std::unique_ptr<Exporter>> OtlpExporterOf(const config::OTelExporterConfig::Otlp& otlp) {
  bool grpc;
  // No protocol means gRPC, which also decides the path and the default port below.
  if (otlp.protocol.empty() || otlp.protocol == "grpc") {
    grpc = true;
  } else if (otlp.protocol == "http" || otlp.protocol == "http/protobuf") {
    grpc = false;
  } else {
    return Error::Format("unsupported OTLP protocol: \"{}\"", otlp.protocol);
  }
  OtlpOptions options{.grpc = grpc};
  // Compression has no key of its own: the standard variables set it.
  std::string compression = Env("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION");
  // The variable for traces wins over the general one: "none" there turns compression off even
  // when the general one says gzip.
  if (compression.empty()) compression = Env("OTEL_EXPORTER_OTLP_COMPRESSION");
  if (compression == "gzip") {
    options.gzip = true;
  } else if (!compression.empty() && compression != "none") {
    return Error::Format("unsupported OTLP compression: \"{}\" (gzip or none)", compression);
  }
  for (const auto& [k, v] : otlp.headers) options.headers.emplace_back(k, v);
  // Used only for an endpoint written without a scheme and for the localhost default. An endpoint
  // with its own scheme, or one from the environment, is not affected by insecure.
  std::string scheme = otlp.insecure ? "http://" : "https://";
  if (!otlp.endpoint.empty()) {
    // The collector's host and port.
    std::string base = otlp.endpoint.find("://") != std::string::npos ? otlp.endpoint : scheme + otlp.endpoint;
    while (base.ends_with("/")) base.pop_back();
    // The endpoint is a base: "collector:4318/" over HTTP loses its slash, gains the scheme and
    // ends in /v1/traces.
    options.url = base + (grpc ? kGrpcPath : kTracesPath);
  } else if (std::string traces = Env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"); !traces.empty()) {
    // Over HTTP this variable is the whole URL and gets no path, unlike the general endpoint
    // below.
    options.url = grpc ? traces + kGrpcPath : traces;
  } else if (std::string base = Env("OTEL_EXPORTER_OTLP_ENDPOINT"); !base.empty()) {
    while (base.ends_with("/")) base.pop_back();
    options.url = base + (grpc ? kGrpcPath : kTracesPath);
  } else {
    options.url = fmt::format("{}localhost:{}{}", scheme, grpc ? 4317 : 4318, grpc ? kGrpcPath : kTracesPath);
  }
  return NewOtlpExporter(std::move(options));
}

Result<std::unique_ptr<Exporter>> LangfuseExporterOf(const config::OTelExporterConfig::Langfuse& lf) {
  if (lf.host.empty()) return Error("langfuse exporter: host is required");
  if (lf.public_key.empty() || lf.secret_key.empty()) {
    return Error("langfuse exporter: public_key and secret_key are required");
  }
  std::string host = lf.host;
  while (host.ends_with("/")) host.pop_back();
  size_t sep = host.find("://");
  // Lowercased so that "HTTPS" is accepted. A host without a scheme gives an empty string here and
  // is refused by the next check.
  std::string scheme = sep == std::string::npos ? "" : ToLower(host.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    // Never a silent guess: the secret key would go wherever the guess leads.
    return Error::Format("langfuse exporter: invalid host \"{}\": [otel] langfuse.host needs a scheme "
                         "(https://... or http://...)",
                         lf.host);
  }
  // sep is a real position by now, because a missing separator has already returned.
  std::string rest = host.substr(sep + 3);
  // Only host and port are kept: "h:3000/x" becomes "h:3000", and the fixed Langfuse path replaces
  // whatever followed.
  std::string authority = rest.substr(0, rest.find('/'));
  if (authority.empty()) return Error::Format("langfuse exporter: invalid host \"{}\": no host name", lf.host);
  // Only a warning: the exporter is still made. A loopback host does not trigger it, as the
  // traffic stays on the machine.
  if (scheme == "http" && !http::IsLoopbackHost(authority)) {
    logger::Warning("OTel: the Langfuse host {} is plain http: the secret key travels in clear", authority);
  }
  OtlpOptions options{.url = scheme + "://" + authority + kLangfusePath};
  // Basic authentication: the public key is the user name, the secret key the password, joined by
  // a colon and base64-encoded.
  options.headers.emplace_back("Authorization", "Basic " + Base64Encode(lf.public_key + ":" + lf.secret_key));
  return NewOtlpExporter(std::move(options));
}

Result<std::unique_ptr<Exporter>> ExporterOf(const config::OTelExporterConfig& e, FILE* console) {
  if (e.type == "stdout") return NewStdoutExporter(console);
  if (e.type == "otlp") return OtlpExporterOf(e.otlp);
  if (e.type == "langfuse") return LangfuseExporterOf(e.langfuse);
  return Error::Format("unsupported OTel exporter type: \"{}\"", e.type);
}

}  // namespace

Result<std::function<void()>> Init(const config::OTelConfig& settings, FILE* console) {
  std::function<void()> nothing = [] {};
  std::vector<config::OTelExporterConfig> configured = settings.AllExporters();
  // Still a callable function, so the caller can run the result at exit without asking whether
  // tracing is on.
  if (!settings.traces.enabled || configured.empty()) return nothing;
  TracerOptions options;
  // Zero or a negative ratio counts as not set and keeps every trace; it does not turn sampling
  // off.
  options.sample_ratio = settings.traces.sample_ratio > 0 ? settings.traces.sample_ratio : 1;
  if (settings.max_attribute_bytes > 0) options.max_attribute_bytes = static_cast<size_t>(settings.max_attribute_bytes);
  // The tracer has one flag for all its processors, so a single Langfuse entry sets it for the
  // others too.
  for (const auto& e : configured) options.langfuse = options.langfuse || e.type == "langfuse";
  Resource resource = MakeResource(settings);
  std::vector<std::unique_ptr<BatchProcessor>> processors;
  for (size_t i = 0; i < configured.size(); ++i) {
    Result<std::unique_ptr<Exporter>> exporter = ExporterOf(configured[i], console);
    if (!exporter.ok()) {
      // One bad entry fails the whole setup. The processors made so far are destroyed on return,
      // which shuts each of them down.
      return exporter.error().Wrapf("otel: create exporter {} (\"{}\")", i, configured[i].type);
    }
    processors.push_back(std::make_unique<BatchProcessor>(std::move(*exporter), resource));
  }
  auto tracer = std::make_shared<SdkTracer>(std::move(processors), options);
  SetTracer(tracer);
  // The function shares ownership of the tracer, keeping it alive until the call. The five seconds
  // count from that call, not from Init.
  return std::function<void()>([tracer] { tracer->Shutdown(std::chrono::steady_clock::now() + 5s); });
}

}  // namespace tarnwick::otel
