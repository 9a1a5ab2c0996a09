// One span sent by the OpenTelemetry JavaScript SDK's OTLP exporter and the
// same span sent by ours decode to the same fields at a receiver that decodes
// with the protobuf library.
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "otel/setup.h"
#include "otel/trace.h"
#include "support/python_peer.h"
#include "support/scoped.h"

namespace tarnwick {
namespace {

// The span's fields that do not depend on who made it or when.
Json Comparable(const Json& request) {
  // Looks at the first resource, scope and span only, as each side sends a single span. Ids and
  // times are left out because they differ from run to run.
  const Json& rs = request["resourceSpans"][0];
  Json span = rs["scopeSpans"][0]["spans"][0];
  Json resource = Json::object();
  // Of the resource just the service's name and version are compared, since each SDK may add
  // attributes about itself.
  for (const Json& a : rs["resource"]["attributes"]) {
    if (a["key"] == "service.name" || a["key"] == "service.version") resource[a["key"].get<std::string>()] = a["value"];
  }
  // Turning the attribute list into an object keyed by name makes the comparison independent of
  // the order in which they were sent.
  Json attributes = Json::object();
  for (const Json& a : span["attributes"]) attributes[a["key"].get<std::string>()] = a["value"];
  Json event = span["events"][0];
  event.erase("timeUnixNano");
  return {{"resource", resource},
          {"scope", rs["scopeSpans"][0]["scope"]["name"]},
          {"name", span["name"]},
          {"kind", span["kind"]},
          {"attributes", attributes},
          {"event", event},
          {"status", span["status"]}};
}

TEST(OtelJsCrossCheck, TheSdksExporterAndOursSendTheSameSpan) {
  testing::TempDir dir;
  std::string out = dir.Path("requests.jsonl");
  testing::PythonPeer receiver({std::string(TARNWICK_TESTS_DIR) + "/peers/otlp_receiver.py", "--mode", "http", "--out", out});
  ASSERT_NE(receiver.port(), 0);
  std::string endpoint = "127.0.0.1:" + std::to_string(receiver.port());

  SpawnOptions node{.argv = {"node", std::string(TARNWICK_TESTS_DIR) + "/peers/otel_js_export.mjs",
                             "http://" + endpoint + "/v1/traces"},
                    .dir = TARNWICK_TESTS_DIR};
  Result<RunResult> js = RunProcess(Context::WithTimeout(Context::Background(), std::chrono::seconds(60)), node);
  ASSERT_TRUE(js.ok() && js->status.ok()) << (js.ok() ? js->err : js.error().ToString());

  config::OTelConfig settings;
  settings.service_name = "svc";
  settings.service_version = "9.9";
  settings.traces.enabled = true;
  config::OTelExporterConfig e;
  e.type = "otlp";
  e.otlp = {"http/protobuf", endpoint, true, {}};
  settings.exporters = {e};
  Result<std::function<void()>> shutdown = otel::Init(settings);
  ASSERT_TRUE(shutdown.ok()) << shutdown.error().ToString();
  // Name, attributes and error must match what otel_js_export.mjs sends; a change on one side
  // needs the same change on the other.
  auto [span, ctx] = otel::StartSpan(Context::Background(), "tool.call");
  span.SetAttribute("tool.name", "probe");
  span.SetAttribute("tool.id", int64_t{7});
  span.RecordError(Error("boom"));
  span.End();
  (*shutdown)();
  // The tracer is shared by the whole process, so it is taken away again for the tests that
  // follow. The file is read after the shutdown call, which gives our span its chance to be sent.
  otel::SetTracer(nullptr);

  std::vector<Json> requests;
  for (const std::string& line : Split(ReadFile(out).value_or(""), "\n")) {
    // An unreadable line still counts as a request, but a null one, so it shows up in the
    // comparison instead of vanishing.
    if (!line.empty()) requests.push_back(ParseJson(line).value_or(Json::object())["request"]);
  }
  ASSERT_EQ(requests.size(), 2u) << ReadFile(out).value_or("");
  Json theirs = Comparable(requests[0]), ours = Comparable(requests[1]);
  EXPECT_EQ(ours, theirs) << "ours: " << ours.dump(1) << "\ntheirs: " << theirs.dump(1);
  // The JSON form of protobuf writes 64-bit integers as strings, hence "7" in quotes.
  EXPECT_EQ(ours["attributes"]["tool.id"], Json({{"intValue", "7"}}));
}

}  // namespace
}  // namespace tarnwick
