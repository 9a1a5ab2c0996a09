#include "session/session.h"

#include "session/session_fixture.h"

namespace tarnwick::session {
namespace {

using testing::SessionTest;

TEST_F(SessionTest, NewAppliesDefaultsAndSkipsEmptyPrompts) {
  config::LLMConfig llm;
  llm.max_iterations = -5;
  auto s = MakeSession(llm, {"system one", ""});
  ASSERT_EQ(s->history.size(), 1u);
  EXPECT_EQ(s->history[0].role, "system");
  EXPECT_EQ(s->max_iterations, 10);
  EXPECT_EQ(s->auto_compact_threshold, 102400);
  EXPECT_EQ(s->model, "test-model");
  EXPECT_EQ(s->GetChatID().size(), 14u);
}

TEST_F(SessionTest, LabelJoinsTheNonEmptyParts) {
  auto s = MakeSession();
  struct Case {
    std::string agent, terminal, key, want;
  } cases[] = {
      {"bot", "feishu", "ou_1", "bot.feishu.ou_1"},
      {"bot", "console", "default", "bot.console"},
      {"", "web", "k", "web.k"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    s->agent_name = c.agent;
    s->terminal_type = c.terminal;
    s->session_key = c.key;
    EXPECT_EQ(s->Label(), c.want);
  }
}

TEST_F(SessionTest, ListenersAndGlobalListeners) {
  auto s = MakeSession();
  std::vector<std::string> mine, global;
  RemoveListener remove_mine = s->AddEventListener([&](const Event& e) { mine.push_back(e.type); });
  RemoveListener remove_global = AddGlobalEventListener([&](const Event& e) { global.push_back(e.type); });
  s->emit(EventType::kDone, DoneData("1"));
  remove_mine();
  remove_mine();  // harmless
  s->emit(EventType::kError, ErrorData("x"));
  remove_global();
  s->emit(EventType::kDone, DoneData("2"));
  EXPECT_EQ(mine, (std::vector<std::string>{"done"}));
  EXPECT_EQ(global, (std::vector<std::string>{"done", "error"}));

  // A listener may remove itself while being called.
  RemoveListener self;
  int calls = 0;
  self = s->AddEventListener([&](const Event&) {
    ++calls;
    self();
  });
  s->emit(EventType::kDone, DoneData("3"));
  s->emit(EventType::kDone, DoneData("4"));
  EXPECT_EQ(calls, 1);
}

TEST_F(SessionTest, EventJson) {
  auto s = MakeSession();
  s->emit(EventType::kToolCall, ToolCallData("c1", "read_file", R"({"path":"a"})"));
  Event e = events.back();
  OrderedJson j = e.ToJson();
  EXPECT_EQ(j["data"]["arguments"]["path"], "a");  // embedded as JSON, not as a string
  e.agent_type.clear();
  EXPECT_EQ(EncodeJson(Event{"done", DoneData("7"), "", "", "", "", 0}.ToJson()),
            R"({"type":"done","data":{"chat_id":"7"}})");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "data", "agent_type", "timestamp"}));
  EXPECT_EQ(EncodeJson(MessageData("hi", {})), R"({"text":"hi"})");
  EXPECT_EQ(EncodeJson(ToolCallData("i", "n", "not json")["arguments"]), R"("not json")");
}

}  // namespace
}  // namespace tarnwick::session
