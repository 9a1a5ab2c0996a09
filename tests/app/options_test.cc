/*
 * Checks how startup settings are settled: words on the command line become options, then flags,
 * configuration file, environment and built-in defaults combine into the model settings, and
 * telemetry gets its service name and output stream. The resolve tests change environment
 * variables step by step and pass a fresh Config to each call, since the call fills the Config in
 * place.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include "app/startup.h"
#include "otel/trace.h"
#include "support/capture.h"
#include "support/scoped.h"

namespace tarnwick::app {
namespace {

TEST(OptionsTest, ParsesTheDocumentedSyntax) {
  // Covers the joined form (--model=m), the separate form (-api-key k) and a boolean that takes no
  // value, so --mcp after -verbose is read as the next flag. The transport and address are not
  // given and must come out as defaults.
  Result<CommandLineOptions> o =
      ParseOptions({"--model=m", "-api-key", "k", "-verbose", "--mcp", "agent", "fix", "the", "--task", "x"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->model, "m");
  EXPECT_EQ(o->api_key, "k");
  EXPECT_TRUE(o->verbose);
  EXPECT_EQ(o->mcp_transport, "stdio");
  EXPECT_EQ(o->mcp_address, "127.0.0.1:8080");
  EXPECT_EQ(o->task, "");  // parsing stopped at "fix"
  EXPECT_EQ(o->args, (std::vector<std::string>{"fix", "the", "--task", "x"}));
  EXPECT_TRUE(o->Silent());

  EXPECT_EQ(ParseOptions({"--bogus"}).error().ToString(), "flag provided but not defined: -bogus");
  EXPECT_TRUE(ParseOptions({"-h"})->help);
}

// Silence needs both a known server kind and the stdio transport. The same "agent" is not silent
// over http, and an unknown kind such as "foo" still parses but does not count.
TEST(OptionsTest, SilentOnlyForMcpServersOverStdio) {
  struct Case {
    std::vector<std::string> args;
    bool silent;
  } cases[] = {
      {{"--mcp", "agent"}, true},          {{"--mcp", "tools"}, true},
      {{"--mcp", "hub"}, true},            {{"--mcp", "toolkits"}, true},
      {{"--mcp", "agent", "--mcp-transport", "http"}, false},
      {{"--mcp", "foo"}, false},           {{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseOptions(c.args)->Silent(), c.silent);
}

TEST(ResolveTest, ModelSettingsPrecedence) {
  testing::ScopedEnv env;
  env.Set("OPENAI_MODEL", "m2").Set("AI_MODEL", "m3").Set("OPENAI_API_KEY", std::nullopt).Set("OPENAI_BASE_URL", "http://env/v1");
  config::Config cfg;
  cfg.llm.model = "m1";
  CommandLineOptions none;
  // The file gives only the model, so the base URL comes from the environment, and the key, found
  // in neither place, becomes the placeholder "-".
  resolveLLMAndPrompt(cfg, none);
  EXPECT_EQ(cfg.llm.model, "m1");  // the file wins over the environment
  EXPECT_EQ(cfg.llm.api_key, "-");
  EXPECT_EQ(cfg.llm.base_url, "http://env/v1");

  config::Config from_env;
  resolveLLMAndPrompt(from_env, none);
  EXPECT_EQ(from_env.llm.model, "m2");
  // An empty OPENAI_MODEL counts as unset, so the lookup moves on to AI_MODEL and yields m3.
  env.Set("OPENAI_MODEL", "");
  config::Config fallback;
  resolveLLMAndPrompt(fallback, none);
  EXPECT_EQ(fallback.llm.model, "m3");
  env.Set("AI_MODEL", std::nullopt).Set("OPENAI_BASE_URL", std::nullopt);
  config::Config defaults;
  resolveLLMAndPrompt(defaults, none);
  EXPECT_EQ(defaults.llm.model, "qwen3.5");
  EXPECT_EQ(defaults.llm.base_url, "http://127.0.0.1:11434/v1");

  CommandLineOptions flags;
  flags.model = "mf";
  flags.api_key = "kf";
  config::Config flagged;
  flagged.llm.model = "m1";
  // Flags rank above the file: mf replaces m1.
  resolveLLMAndPrompt(flagged, flags);
  EXPECT_EQ(flagged.llm.model, "mf");
  EXPECT_EQ(flagged.llm.api_key, "kf");
}

TEST(ResolveTest, TelemetryDefaults) {
  config::Config none;
  // Without a telemetry section the call must not create one.
  initOTel(none);
  EXPECT_FALSE(none.otel.has_value());

  config::Config bare;
  bare.otel.emplace();
  initOTel(bare);
  EXPECT_EQ(bare.otel->service_name, "tarnwickd");
  EXPECT_EQ(bare.otel->service_version, "1.0.6");

  config::Config named;
  named.otel.emplace();
  named.agent = config::AgentConfig{.name = "bot"};
  initOTel(named);
  EXPECT_EQ(named.otel->service_name, "bot");
}

TEST(ResolveTest, SpansOfTheStdoutExporterLeaveStandardOutputToTheProtocol) {
  for (bool protocol_on_stdout : {false, true}) {
    config::Config cfg;
    cfg.otel.emplace();
    cfg.otel->traces.enabled = true;
    config::OTelExporterConfig exporter;
    exporter.type = "stdout";
    cfg.otel->exporters = {exporter};
    // Descriptors 1 and 2 are both captured before the exporter is set up, so the span is seen
    // whichever stream it takes. With protocol_on_stdout true it must show up only on standard
    // error.
    testing::CaptureStdout out(1), err(2);
    std::function<void(const Context&)> shutdown = initOTel(cfg, protocol_on_stdout);
    auto [span, ctx] = otel::StartSpan(Context::Background(), "probe");
    span.End();
    shutdown(Context::Background());
    // The tracer is process-wide, as StartSpan is given none, so it is cleared here to keep this
    // exporter out of later tests.
    otel::SetTracer(nullptr);
    std::string on_err = err.Finish(), on_out = out.Finish();
    bool in_out = on_out.find("\"Name\": \"probe\"") != std::string::npos;
    bool in_err = on_err.find("\"Name\": \"probe\"") != std::string::npos;
    EXPECT_EQ(in_out, !protocol_on_stdout) << on_out;
    EXPECT_EQ(in_err, protocol_on_stdout) << on_err;
  }
}

}  // namespace
}  // namespace tarnwick::app
