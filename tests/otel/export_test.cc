// The exporters against receivers that decode with the protobuf library
// (OTLP/HTTP and, through python3-grpcio, OTLP/gRPC), and a task-mode run
// that exports its turn, model and tool spans.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "http/client.h"
#include "otel/setup.h"
#include "otel/trace.h"
#include "support/binary.h"
#include "support/python_peer.h"
#include "support/scoped.h"

namespace tarnwick::otel {
namespace {

using namespace std::chrono_literals;

// Runs a Python collector as a child process and reads back what it received from a file of JSON
// lines in a temporary directory. The tests check that the port is not 0 before they use the
// endpoint.
struct Receiver {
  Receiver(const std::string& mode, int fail = 0)
      : peer({TW_OTLP_PEER, "--mode", mode, "--out", dir.Path("requests.jsonl"), "--fail", std::to_string(fail)}) {}
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(peer.port()); }
  // Reads the file anew on each call, so it is called once the exporter has shut down or the
  // program has exited. A missing file gives an empty list, and a line that does not parse becomes
  // a null entry, so it still counts as a request.
  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const std::string& line : Split(ReadFile(dir.Path("requests.jsonl")).value_or(""), "\n")) {
      if (!line.empty()) out.push_back(ParseJson(line).value_or(Json()));
    }
    return out;
  }
  // Every span received, by name, with the resource of its request.
  std::vector<Json> spans() const {
    std::vector<Json> out;
    for (const Json& r : requests()) {
      for (const Json& rs : r["request"]["resourceSpans"]) {
        for (const Json& ss : rs["scopeSpans"]) {
          // The span is taken by value, so the resource and the scope, which OTLP keeps on the
          // levels above it, can be added to the copy.
          for (Json span : ss["spans"]) {
            span["resource"] = rs["resource"];
            span["scope"] = ss["scope"];
            out.push_back(span);
          }
        }
      }
    }
    return out;
  }
  // Must stay above peer: members are built in the order they are declared, and the peer's command
  // line needs the directory's path. Destruction runs the other way, so the peer goes before its
  // directory.
  testing::TempDir dir;
  testing::PythonPeer peer;
};

// Serves spans and resources alike, as both hold an attributes list. Protobuf's JSON form writes
// 64-bit integers as strings, so 12 is returned as "12". A missing key gives "<absent>", which
// differs from a value that is present but empty.
std::string Attr(const Json& span, const std::string& key) {
  for (const Json& a : span.value("attributes", Json::array())) {
    if (a["key"] == key) {
      const Json& v = a["value"];
      return v.contains("stringValue") ? v["stringValue"].get<std::string>() : v.value("intValue", "");
    }
  }
  return "<absent>";
}

// A turn with a model call and a failing tool call, through the installed tracer.
void RecordATurn() {
  auto [turn, ctx] = StartSpan(Context::Background(), "bot");
  turn.SetAttribute("agent.prompt", "hello");
  auto [call, call_ctx] = StartSpan(ctx, "llm.call");
  call.SetAttribute("llm.usage.prompt_tokens", int64_t{12});
  call.End();
  // Started from ctx and not from call_ctx, so the tool span is a sibling of the model call and a
  // child of the turn.
  auto [tool, tool_ctx] = StartSpan(ctx, "tool.call");
  tool.SetAttribute("tool.name", "probe");
  tool.RecordError(Error("no such file"));
  tool.End();
  turn.End();
}

// Expects the spans in the order in which RecordATurn ends them: model call, tool call, turn. A
// failed ASSERT leaves only this function, and the calling test goes on.
void CheckTurn(const std::vector<Json>& spans) {
  ASSERT_EQ(spans.size(), 3u);
  const Json& llm = spans[0];
  const Json& tool = spans[1];
  const Json& turn = spans[2];
  EXPECT_EQ(llm["name"], "llm.call");
  EXPECT_EQ(tool["name"], "tool.call");
  EXPECT_EQ(turn["name"], "bot");
  EXPECT_EQ(llm["parentSpanId"], turn["spanId"]);
  EXPECT_EQ(tool["parentSpanId"], turn["spanId"]);
  // A root span has no parent key at all, not one with an empty value.
  EXPECT_FALSE(turn.contains("parentSpanId"));
  EXPECT_EQ(llm["traceId"], turn["traceId"]);
  // Protobuf's JSON form writes bytes as base64, so the id is decoded before its 16 bytes are
  // counted.
  EXPECT_EQ(Base64Decode(turn["traceId"].get<std::string>())->size(), 16u);
  EXPECT_EQ(turn["kind"], "SPAN_KIND_INTERNAL");
  EXPECT_EQ(Attr(turn, "agent.prompt"), "hello");
  EXPECT_EQ(Attr(llm, "llm.usage.prompt_tokens"), "12");
  EXPECT_EQ(Attr(tool, "tool.name"), "probe");
  EXPECT_EQ(tool["status"]["code"], "STATUS_CODE_ERROR");
  EXPECT_EQ(tool["status"]["message"], "no such file");
  EXPECT_EQ(tool["events"][0]["name"], "exception");
  // Equal start times are allowed, since both spans may begin within one tick of the clock.
  EXPECT_LE(std::stoull(turn["startTimeUnixNano"].get<std::string>()), std::stoull(llm["startTimeUnixNano"].get<std::string>()));
  EXPECT_EQ(Attr(turn["resource"], "service.name"), "svc");
  EXPECT_EQ(Attr(turn["resource"], "service.version"), "9.9");
  EXPECT_EQ(turn["scope"]["name"], "tarnwickd");
}

// CheckTurn expects this service name and version in the resource, so the two have to change
// together.
config::OTelConfig Settings(config::OTelExporterConfig exporter) {
  config::OTelConfig s;
  s.service_name = "svc";
  s.service_version = "9.9";
  s.traces.enabled = true;
  s.exporters = {std::move(exporter)};
  return s;
}

TEST(OtlpExportTest, HttpAndGrpcDeliverWhatTheProtobufLibraryDecodesAfterARetry) {
  struct Case {
    std::string protocol, compression;
  } cases[] = {{"http/protobuf", ""}, {"grpc", ""}, {"http/protobuf", "gzip"}, {"grpc", "gzip"}};
  for (const auto& [protocol, compression] : cases) {
    // Declared inside the loop, so that its scope is a single case.
    testing::ScopedEnv env;
    env.Set("OTEL_EXPORTER_OTLP_COMPRESSION", compression);
    // Values are percent-encoded: a comma or a blank in one is data.
    env.Set("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=pre%20prod, team = a%2Cb+c");
    // The peer is told to fail once, so the one request expected below is the one that got through
    // on the retry.
    Receiver receiver(protocol == "grpc" ? "grpc" : "http", /*fail=*/1);
    ASSERT_NE(receiver.peer.port(), 0);
    config::OTelExporterConfig e;
    e.type = "otlp";
    e.otlp = {protocol, receiver.endpoint(), /*insecure=*/true, {{"x-tenant", "t1"}}};
    // Init installs the tracer and returns the function that shuts it down. The order below
    // matters: record, shut down so that the queued spans are sent, remove the tracer, and only
    // then read what the receiver wrote.
    Result<std::function<void()>> shutdown = Init(Settings(e));
    ASSERT_TRUE(shutdown.ok()) << shutdown.error().ToString();
    RecordATurn();
    (*shutdown)();
    SetTracer(nullptr);
    std::vector<Json> requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u) << protocol;
    EXPECT_EQ(requests[0]["headers"]["x-tenant"], "t1");
    if (protocol == "grpc") {
      // gRPC names the service and the method in the path, while over HTTP /v1/traces is added to
      // an endpoint that has no path.
      EXPECT_EQ(requests[0]["path"], "/opentelemetry.proto.collector.trace.v1.TraceService/Export");
    } else {
      EXPECT_EQ(requests[0]["path"], "/v1/traces");
      EXPECT_EQ(requests[0]["headers"]["content-type"], "application/x-protobuf");
      // Without compression the header is absent; the default "" then equals the empty setting.
      EXPECT_EQ(requests[0]["headers"].value("content-encoding", ""), compression);
    }
    CheckTurn(receiver.spans());
    // The list is split at commas before the values are decoded, so %2C can come back as a comma
    // inside "a,b+c". The blanks around "team" and its value are trimmed, and a plus sign stays a
    // plus sign, unlike in form encoding.
    EXPECT_EQ(Attr(receiver.spans()[0]["resource"], "deployment.environment"), "pre prod");
    EXPECT_EQ(Attr(receiver.spans()[0]["resource"], "team"), "a,b+c");
  }
}

TEST(OtlpExportTest, LangfuseGetsBasicAuthenticationAtItsPath) {
  Receiver receiver("http");
  ASSERT_NE(receiver.peer.port(), 0);
  config::OTelExporterConfig e;
  e.type = "langfuse";
  // The path in the host setting is dropped: /ignored/path/ gives way to the fixed path checked
  // below.
  e.langfuse = {"http://" + receiver.endpoint() + "/ignored/path/", "pk-1", "sk-2"};
  Result<std::function<void()>> shutdown = Init(Settings(e));
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().ToString();
  EXPECT_TRUE(LangfuseEnabled());
  RecordATurn();
  (*shutdown)();
  SetTracer(nullptr);
  std::vector<Json> requests = receiver.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/public/otel/v1/traces");
  // HTTP Basic authentication, with the public key as the user and the secret key as the password.
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Basic " + Base64Encode("pk-1:sk-2"));
  CheckTurn(receiver.spans());
}

TEST(OtlpExportTest, AnUnknownCompressionIsASettingsError) {
  testing::ScopedEnv env;
  // The variable for traces alone is read as well, and a bad value makes Init fail before any span
  // exists.
  env.Set("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "zstd");
  config::OTelExporterConfig e;
  e.type = "otlp";
  Result<std::function<void()>> r = Init(Settings(e));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().ToString(),
            "otel: create exporter 0 (\"otlp\"): unsupported OTLP compression: \"zstd\" (gzip or none)");
}

TEST(OtlpExportTest, AnUnreachableCollectorDoesNotHoldUpTheShutdown) {
  config::OTelExporterConfig e;
  e.type = "otlp";
  // A port nobody listens on: every attempt is refused, then retried.
  e.otlp = {"http", "127.0.0.1:1", true, {}};
  // Init succeeds with nobody listening; the failure first matters when spans are sent.
  Result<std::function<void()>> shutdown = Init(Settings(e));
  ASSERT_TRUE(shutdown.ok());
  RecordATurn();
  auto start = std::chrono::steady_clock::now();
  (*shutdown)();
  SetTracer(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
}

using OtelTaskMode = testing::BinaryTest;

TEST_F(OtelTaskMode, ATaskExportsItsTurnModelAndToolSpans) {
  Receiver receiver("http");
  ASSERT_NE(receiver.peer.port(), 0);
  // Written while the test runs, because the receiver's port is known only after it has started.
  dir.Write("tarnwick.toml",
            "[agent]\nname = \"bot\"\n"
            "[[mcp.servers]]\nname = \"time\"\nendpoint = \"time\"\n"
            "[otel]\nservice_name = \"svc\"\nservice_version = \"9.9\"\n"
            "[otel.traces]\nenabled = true\n"
            "[[otel.exporters]]\ntype = \"otlp\"\n[otel.exporters.otlp]\nprotocol = \"http\"\nendpoint = \"" +
                receiver.endpoint() + "\"\ninsecure = true\n");
  // The first reply asks for a tool and the second answers with the tool's result at hand, which
  // gives two llm.call spans and one tool.call.
  fake.Enqueue({.tool_calls = {{"c1", "get_current_time", "{}"}}});
  fake.Enqueue({.text = "It is now."});
  RunResult r = Run({"--task", "what time is it"});
  // A clean exit also means that the program has finished its own shutdown, so the spans can be
  // read now.
  ASSERT_EQ(r.status.code, 0) << r.out;
  std::vector<Json> spans = receiver.spans();
  std::map<std::string, std::vector<Json>> by_name;
  // Grouped by name, so the test does not depend on the order in which the spans arrive.
  for (const Json& s : spans) by_name[s["name"]].push_back(s);
  ASSERT_EQ(by_name["bot"].size(), 1u) << Json(spans).dump();
  ASSERT_EQ(by_name["llm.call"].size(), 2u);
  ASSERT_EQ(by_name["tool.call"].size(), 1u);
  const Json& turn = by_name["bot"][0];
  for (const Json& child : {by_name["llm.call"][0], by_name["llm.call"][1], by_name["tool.call"][0]}) {
    EXPECT_EQ(child["parentSpanId"], turn["spanId"]);
    EXPECT_EQ(child["traceId"], turn["traceId"]);
  }
  EXPECT_EQ(Attr(turn, "agent.prompt"), "what time is it");
  EXPECT_EQ(Attr(turn, "agent.result"), "It is now.");
  EXPECT_EQ(Attr(by_name["tool.call"][0], "tool.name"), "get_current_time");
  EXPECT_EQ(Attr(by_name["llm.call"][0], "llm.model"), Attr(turn, "agent.model"));
  EXPECT_EQ(Attr(turn["resource"], "service.name"), "svc");
}

}  // namespace
}  // namespace tarnwick::otel
