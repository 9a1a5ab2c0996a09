// The program's model calls end to end: fallback endpoints when the
// configured one fails, and turns that stay under the model's context window.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/binary.h"

namespace tarnwick {
namespace {

using ModelEndpoints = testing::BinaryTest;
using testing::FakeOpenAI;
using testing::ScriptedReply;

std::string Header(const std::map<std::string, std::string>& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (ToLower(key) == name) return value;
  }
  return "";
}

std::vector<Json> EventsOf(const Json& report, const std::string& type) {
  std::vector<Json> out;
  for (const Json& e : report["events"]) {
    if (e["type"] == type) out.push_back(e);
  }
  return out;
}

// The configured endpoint answers 500 to everything: the fallback answers
// both calls of the turn, the configured one is not asked again while it
// rests, the switch is an event and a console line, and "done" names the
// model that answered.
TEST_F(ModelEndpoints, AFailingEndpointGivesWayToTheFallback) {
  FakeOpenAI backup;
  fake.Enqueue({.status = 500, .error = "upstream down"});
  backup.Enqueue({.tool_calls = {{"c1", "get_current_time", "{}"}}});
  backup.Enqueue({.text = "It is late."});
  dir.Write("tarnwick.toml",
            "[llm]\nmodel = \"main-model\"\n"
            "[[llm.fallbacks]]\nbase_url = \"" +
                backup.base_url() +
                "\"\n"
                "api_key = \"sk-backup-key\"\nmodel = \"backup-model\"\n"
                "[[mcp.servers]]\nname = \"time\"\nendpoint = \"time\"\n");
  RunResult r = Run({"--task", "what time is it", "--task-report-file", "r.json"});
  ASSERT_EQ(r.status.code, 0) << r.out;
  Json report = *ParseJson(*ReadFile(dir.Path("r.json")));
  EXPECT_EQ(report["result"], "It is late.");

  EXPECT_EQ(fake.request_count(), 1u);  // resting after its failure
  ASSERT_EQ(backup.request_count(), 2u);
  EXPECT_EQ(backup.requests()[0]["model"], "backup-model");
  EXPECT_EQ(Header(backup.request_headers()[0], "authorization"), "Bearer sk-backup-key");
  EXPECT_EQ(Header(fake.request_headers()[0], "authorization"), "Bearer sk-test");

  std::vector<Json> retries = EventsOf(report, "retry");
  ASSERT_EQ(retries.size(), 1u) << report.dump();
  EXPECT_EQ(retries[0]["data"]["endpoint"], backup.base_url());
  EXPECT_EQ(retries[0]["data"]["model"], "backup-model");
  EXPECT_NE(retries[0]["data"]["error"].get<std::string>().find("HTTP 500"), std::string::npos);
  std::vector<Json> done = EventsOf(report, "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["data"]["model"], "backup-model");
  EXPECT_NE(r.out.find("switching to backup-model at " + backup.base_url()), std::string::npos) << r.out;
}

// A refusal of the request itself (a bad key) is no outage: no fallback is
// asked. A fallback for another URL without a key of its own gets none.
TEST_F(ModelEndpoints, ARefusedRequestDoesNotFailOver) {
  FakeOpenAI backup;
  backup.Enqueue({.text = "should not be asked"});
  fake.Enqueue({.status = 401, .error = "invalid api key"});
  dir.Write("tarnwick.toml", "[[llm.fallbacks]]\nbase_url = \"" + backup.base_url() + "\"\n");
  RunResult r = Run({"--task", "hello", "--task-report-file", "r.json"});
  EXPECT_NE(r.status.code, 0) << r.out;
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(backup.request_count(), 0u);

  fake.Enqueue({.status = 429, .error = "slow down", .retry_after = "120"});
  RunResult limited = Run({"--task", "hello", "--task-report-file", "r.json"});
  EXPECT_EQ(limited.status.code, 0) << limited.out;
  ASSERT_EQ(backup.request_count(), 1u);
  EXPECT_EQ(Header(backup.request_headers()[0], "authorization"), "Bearer ");  // not the primary's sk-test
  EXPECT_NE(limited.out.find("(the failed one rests 2m"), std::string::npos) << limited.out;  // its Retry-After
}

// Three 12 KB tool results against an 8,000-token window: the results are
// cut to fit, with a note, and the turn completes. With the window set, no
// request is refused; without it, the one refusal makes the room.
TEST_F(ModelEndpoints, LargeToolResultsAreCutToTheWindow) {
  fake.set_context_window(8000);
  std::string big;
  for (int i = 0; big.size() < 12 * 1024; ++i) big += "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) dir.Write(name, big);
  for (size_t refusals : {0, 1}) {
    SCOPED_TRACE(refusals == 0 ? "window configured" : "window unknown");
    fake.Enqueue({.tool_calls = {{"c1", "read_file", R"({"path":"a.txt"})"},
                                 {"c2", "read_file", R"({"path":"b.txt"})"},
                                 {"c3", "read_file", R"({"path":"c.txt"})"}}});
    fake.Enqueue({.text = "Read all three."});
    dir.Write("tarnwick.toml", std::string(refusals == 0 ? "[llm]\ncontext_window = 8000\n" : "") +
                                   "[[mcp.servers]]\nname = \"fs\"\nendpoint = \"filesystem\"\nargs = [\".\"]\n");
    size_t refused_before = fake.refused_count();
    RunResult r = Run({"--task", "read the three files", "--task-report-file", "r.json"});
    ASSERT_EQ(r.status.code, 0) << r.out;
    Json report = *ParseJson(*ReadFile(dir.Path("r.json")));
    EXPECT_EQ(report["result"], "Read all three.");
    EXPECT_EQ(fake.refused_count() - refused_before, refusals);
    Json last = fake.requests().back();
    int cut = 0;
    for (const Json& m : last["messages"]) {
      if (m["role"] == "tool" && m["content"].get<std::string>().find("left out here to fit") != std::string::npos)
        ++cut;
    }
    EXPECT_EQ(cut, 3) << last.dump();
  }
  EXPECT_LE(fake.largest_accepted_prompt(), 8000);
}

// A long console conversation against a small window: older turns are
// compacted (in parts when they no longer fit whole) and no request is
// refused.
TEST_F(ModelEndpoints, ALongConversationStaysUnderTheWindow) {
  fake.set_context_window(1500);
  fake.Enqueue({.text = std::string(1200, 'r')});
  dir.Write("tarnwick.toml", "[llm]\ncontext_window = 1500\n[[terminals]]\ntype = \"console\"\n");
  std::string input;
  for (int i = 0; i < 8; ++i) input += "question " + std::to_string(i) + " " + std::string(1200, 'q') + "\n";
  input += "/exit\n";
  RunResult r = Run({}, input);
  EXPECT_EQ(r.status.code, 0) << r.out;
  EXPECT_EQ(fake.refused_count(), 0u);
  EXPECT_LE(fake.largest_accepted_prompt(), 1500);
  int asked = 0;
  for (const Json& req : fake.requests()) {
    std::string last = req["messages"].back().value("content", "");
    if (last.starts_with("question ")) ++asked;
  }
  EXPECT_EQ(asked, 8);  // every turn reached the model
  EXPECT_EQ(r.out.find("Error"), std::string::npos) << r.out;
}

// The console's /newchat and /compact replace the history the request body
// was written from: the next request holds what is left and the new
// question, never a message of the old history in its place.
TEST_F(ModelEndpoints, ARequestAfterANewChatOrACompactionHoldsOnlyWhatIsLeft) {
  dir.Write("tarnwick.toml", "[[terminals]]\ntype = \"console\"\n");
  for (const char* command : {"/newchat", "/compact"}) {
    SCOPED_TRACE(command);
    fake.Enqueue({.text = "answer one"});
    fake.Enqueue({.text = "answer two"});
    if (std::string(command) == "/compact") fake.Enqueue({.text = "they asked twice"});
    fake.Enqueue({.text = "answer three"});
    size_t before = fake.request_count();
    RunResult r = Run({}, std::string("question one\nquestion two\n") + command + "\nquestion three\n/exit\n");
    ASSERT_EQ(r.status.code, 0) << r.out;
    ASSERT_GT(fake.request_count(), before);
    Json last = fake.requests().back();
    std::vector<std::string> contents;
    for (const Json& m : last["messages"]) contents.push_back(m.value("content", ""));
    ASSERT_FALSE(contents.empty()) << last.dump();
    EXPECT_EQ(contents.back(), "question three") << last.dump();
    for (const std::string& c : contents) {
      EXPECT_EQ(c.find("question one"), std::string::npos) << last.dump();
      EXPECT_EQ(c.find("answer two"), std::string::npos) << last.dump();
    }
    bool summary = std::any_of(contents.begin(), contents.end(),
                               [](const std::string& c) { return c.find("they asked twice") != std::string::npos; });
    EXPECT_EQ(summary, std::string(command) == "/compact") << last.dump();
  }
}

}  // namespace
}  // namespace tarnwick
