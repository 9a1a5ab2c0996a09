/*
 * Checks how a sub-agent gets its model settings, runs as the run_agent tool of a parent session
 * and reports back to it. Two fake model servers are in play: the fixture's fake answers the
 * parent, and sub_fake answers a sub-agent that has an endpoint of its own. Replies are queued
 * before a turn starts and taken in order, so a scripted run_agent call makes the parent start the
 * sub-agent, which takes its own reply before the parent asks for its next one. Requests recorded
 * by the servers then show what each side was sent.
 */
#include "toolkits/subagent/subagent.h"

#include <gtest/gtest.h>

#include <mutex>

#include "session/session.h"
#include "session/session_fixture.h"
#include "toolkit/args.h"
#include "toolkits/builtin.h"

namespace tarnwick::toolkits {
namespace {

TEST(SubAgentModel, FallsBackKeyByKey) {
  config::LLMConfig parent{.base_url = "http://parent/v1", .api_key = "pk", .model = "big", .stream = true};
  config::LLMConfig none;
  config::LLMConfig model_only{.model = "small"};
  config::LLMConfig full{.base_url = "http://own/v1", .api_key = "ok", .model = "own"};
  EXPECT_EQ(SubAgentModel(none, parent).model, "big");
  EXPECT_TRUE(SubAgentModel(none, parent).stream);  // no settings of its own: all of the parent's
  config::LLMConfig merged = SubAgentModel(model_only, parent);
  EXPECT_EQ(merged.base_url, "http://parent/v1");
  EXPECT_EQ(merged.api_key, "pk");
  EXPECT_EQ(merged.model, "small");
  EXPECT_EQ(SubAgentModel(full, parent).base_url, "http://own/v1");
  // An endpoint of its own without a key: the parent's key stays with the parent's endpoint.
  config::LLMConfig own_url{.base_url = "http://elsewhere/v1"};
  EXPECT_EQ(SubAgentModel(own_url, parent).api_key, "");
  // The key is withheld for a foreign endpoint, but the model name still falls back to the
  // parent's.
  EXPECT_EQ(SubAgentModel(own_url, parent).model, "big");
  // The parent's fallback endpoints stand in for the sub-agent's too.
  parent.fallbacks.push_back({.base_url = "http://backup/v1", .model = "spare"});
  parent.fallback_cooldown = 5;
  // Three shapes of settings: nothing set, a model alone, and an endpoint alone. The fallback list
  // and the cooldown of 5 reach each of them.
  for (const config::LLMConfig& own : {none, model_only, own_url}) {
    config::LLMConfig m = SubAgentModel(own, parent);
    ASSERT_EQ(m.fallbacks.size(), 1u);
    EXPECT_EQ(m.fallbacks[0].model, "spare");
    EXPECT_EQ(m.FallbackCooldown(), 5);
  }
}

class SubAgentTest : public testing::SessionTest {
 protected:
  // The llm text is pasted between two TOML tables, so it must be empty or a whole table ending in
  // a newline, or [prompt] would run on from its last line. The extra text lands after the system
  // key, so bare keys in it would belong to [prompt].
  void WriteAgent(const std::string& where, const std::string& llm, const std::string& extra = "") {
    cwd.Write(where + "/AGENT.toml", "[agent]\ndescription = \"Summarises long texts\"\n" + llm +
                                         "[prompt]\nsystem = \"You summarise.\"\n" + extra);
  }
  // Each call makes a new session, while the toolkit may be shared between them. The key
  // parent-key is distinct, so it would stand out if it turned up in a sub-agent's request.
  std::shared_ptr<session::Session> Parent(std::shared_ptr<toolkit::Toolkit> client) {
    config::LLMConfig llm{.base_url = fake.base_url(), .api_key = "parent-key", .model = "parent-model"};
    auto s = session::Session::New(std::move(client), std::make_shared<const config::LLMConfig>(llm), {"Parent."});
    s->silent = true;
    return s;
  }
  // The arguments are dumped to a string because a model's tool call carries them as JSON text.
  static testing::ScriptedToolCall RunAgent(const std::string& id, const std::string& prompt) {
    return {id, "run_agent", Json{{"agentName", "summariser"}, {"prompt", prompt}}.dump()};
  }

  testing::FakeOpenAI sub_fake;
};

TEST_F(SubAgentTest, AnswersItsParentAndKeepsItsConversation) {
  WriteAgent("agents/summariser", "[llm]\nbase_url = \"" + sub_fake.base_url() + "\"\nmodel = \"small\"\n");
  std::shared_ptr<toolkit::Toolkit> client = SubAgentToolkit::New({cwd.Path("agents")}, "", BuiltinFactory()).value();
  Json schema = client->GetTools()[0].input_schema;
  EXPECT_EQ(schema["properties"]["agentName"]["enum"], Json{"summariser"});
  EXPECT_NE(schema["properties"]["agentName"]["description"].get<std::string>().find(
                "\"description\": \"Summarises long texts\""),
            std::string::npos);

  auto parent = Parent(client);
  std::vector<event::Event> seen;
  // The sub-agent's events also reach the listeners of the parent session, where agent_type tells
  // them apart from the parent's own.
  parent->AddEventListener([&](const event::Event& e) {
    if (e.agent_type == "subagent") seen.push_back(e);
  });
  // What the event log and the usage page hear: each model call once.
  std::mutex global_mu;
  std::vector<event::Event> global;
  event::RemoveListener stop_listening = event::AddGlobalEventListener([&](const event::Event& e) {
    std::lock_guard lock(global_mu);
    if (e.type == "llm_response" && e.agent_name == "summariser") global.push_back(e);
  });
  // Order of use: the parent's first reply asks for run_agent, sub_fake answers the sub-agent, and
  // the parent's second reply ends the turn.
  sub_fake.Enqueue({.text = "Short version."});
  fake.Enqueue({.tool_calls = {RunAgent("c1", "Summarise the report")}});
  fake.Enqueue({.text = "Here it is."});
  ASSERT_EQ(parent->ProcessMessage(Context::Background(), "summarise").value(), "Here it is.");
  std::vector<nlohmann::json> requests = fake.requests();
  // The second parent request ends with the tool result, which is just the sub-agent's final text.
  EXPECT_EQ(requests[1]["messages"].back()["content"], "Short version.");
  nlohmann::json sub_request = sub_fake.requests()[0];
  EXPECT_EQ(sub_request["model"], "small");
  // The sub-conversation opens with the agent's own system prompt instead of the parent's,
  // followed by the prompt argument.
  EXPECT_EQ(sub_request["messages"][0]["content"], "You summarise.");
  EXPECT_EQ(sub_request["messages"][1]["content"], "Summarise the report");
  // An endpoint of its own is never sent the parent's key.
  EXPECT_EQ(sub_fake.request_headers()[0]["authorization"], "Bearer ");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].agent_name, "summariser");
  {
    std::lock_guard lock(global_mu);
    ASSERT_EQ(global.size(), 1u);  // one model call of the sub-agent, heard once
    EXPECT_EQ(global[0].agent_type, "subagent");
  }
  // The listener refers to locals of this test, so it must be removed before they go out of scope.
  stop_listening();

  // The next call continues the same sub-conversation.
  sub_fake.Enqueue({.text = "Shorter."});
  fake.Enqueue({.tool_calls = {RunAgent("c2", "Shorter please")}});
  fake.Enqueue({.text = "Done."});
  ASSERT_TRUE(parent->ProcessMessage(Context::Background(), "again").ok());
  // Four messages: the system prompt, the first prompt, its answer and the new prompt.
  EXPECT_EQ(sub_fake.requests()[1]["messages"].size(), 4u);

  // Another parent session has a sub-conversation of its own.
  auto other = Parent(client);
  sub_fake.Enqueue({.text = "Fresh."});
  fake.Enqueue({.tool_calls = {RunAgent("c3", "Hello")}});
  fake.Enqueue({.text = "Ok."});
  ASSERT_TRUE(other->ProcessMessage(Context::Background(), "go").ok());
  // Just the system prompt and the new prompt. Both parents share one toolkit, so the history is
  // kept per parent session.
  EXPECT_EQ(sub_fake.requests()[2]["messages"].size(), 2u);
}

TEST_F(SubAgentTest, TheParentLearnsHowACallEnded) {
  WriteAgent("agents/summariser", "");  // no [llm]: the parent's settings, the parent's model server
  auto client = SubAgentToolkit::New({cwd.Path("agents")}, "", BuiltinFactory()).value();
  // The sub-conversation hangs on the calling session, so a bare context cannot work; the caller
  // is told so in the result text.
  Result<mcp::CallToolResult> no_session =
      client->CallTool(Context::Background(), "run_agent", {{"agentName", "summariser"}, {"prompt", "x"}});
  EXPECT_EQ(toolkit::ResultText(*no_session), "no session found in context");

  std::shared_ptr<toolkit::Toolkit> shared = std::move(client);
  auto parent = Parent(shared);
  // One reply holds two calls that fail at different points. The ghost call fails before it
  // reaches a model, so it takes no queued reply and the third one is left for the parent.
  fake.Enqueue({.tool_calls = {RunAgent("c1", "work"), {"c2", "run_agent", R"({"agentName":"ghost","prompt":"x"})"}}});
  fake.Enqueue({.status = 400, .error = "too long for the small model"});  // the sub-agent's call
  fake.Enqueue({.text = "I could not summarise it."});
  ASSERT_TRUE(parent->ProcessMessage(Context::Background(), "go").ok());
  nlohmann::json last = fake.requests().back()["messages"];
  // The search runs over dumped JSON, where quotes inside a string are escaped; hence the
  // backslash before each quote around ghost.
  std::string results = last.dump();
  EXPECT_NE(results.find("Error: subagent error: "), std::string::npos) << results;
  EXPECT_NE(results.find("too long for the small model"), std::string::npos);
  EXPECT_NE(results.find("failed to create subagent: subagent \\\"ghost\\\" not found"), std::string::npos) << results;
}

TEST_F(SubAgentTest, LaterDirectoriesWinAndCyclesAreRefused) {
  WriteAgent("first/summariser", "");
  cwd.Write("second/summariser/AGENT.toml", "[agent]\ndescription = \"the later one\"\n");
  auto client = SubAgentToolkit::New({cwd.Path("first"), cwd.Path("second")}, "", BuiltinFactory()).value();
  // Both directories define summariser, and the entry from the second one replaces the first.
  EXPECT_EQ(client->subagents().at("summariser").config.agent->description, "the later one");

  // A sub-agent whose toolkits include the folder it lives in.
  cwd.Write("loop/self/AGENT.toml",
            "[[mcp.servers]]\nname = \"again\"\nendpoint = \"subagent " + cwd.Path("loop") + "\"\n");
  // Building self opens a toolkit over the same folder again. Unless the inner scan leaves self
  // out, the construction would go on without end.
  auto loop = SubAgentToolkit::New({cwd.Path("loop")}, "", BuiltinFactory()).value();
  ASSERT_EQ(loop->subagents().count("self"), 1u);
  std::vector<mcp::Tool> inner = loop->subagents().at("self").client->GetTools();
  ASSERT_EQ(inner.size(), 1u);  // its own run_agent, without itself in it
  EXPECT_EQ(inner[0].input_schema["properties"]["agentName"]["enum"], Json::array());
}

}  // namespace
}  // namespace tarnwick::toolkits
