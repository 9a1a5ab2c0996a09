/*
 * Checks the parts of a session that need no model: the defaults set by New, the label, the event
 * listeners and the JSON form of events. The tests set fields or emit events by hand and compare
 * what comes out. The fixture adds a recording listener to each session it makes, so events
 * emitted here also land in its events list.
 */
#include "session/session.h"

#include "session/session_fixture.h"

namespace tarnwick::session {
namespace {

using testing::SessionTest;

TEST_F(SessionTest, NewAppliesDefaultsAndSkipsEmptyPrompts) {
  config::LLMConfig llm;
  // A negative limit gives way to the default of 10.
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
  // A key of "default" is left out like an empty part: bot, console and default give
  // "bot.console".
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
  event::RemoveListener remove_mine = s->AddEventListener([&](const event::Event& e) { mine.push_back(e.type); });
  event::RemoveListener remove_global =
      event::AddGlobalEventListener([&](const event::Event& e) { global.push_back(e.type); });
  s->emit(event::EventType::kDone, event::DoneData("1"));
  remove_mine();
  remove_mine();  // harmless
  // Reaches the global listener alone, and the emit after remove_global reaches neither.
  s->emit(event::EventType::kError, event::ErrorData("x"));
  remove_global();
  s->emit(event::EventType::kDone, event::DoneData("2"));
  EXPECT_EQ(mine, (std::vector<std::string>{"done"}));
  EXPECT_EQ(global, (std::vector<std::string>{"done", "error"}));

  // A listener may remove itself while being called.
  event::RemoveListener self;
  int calls = 0;
  // Captures self by reference because it gets its value only after AddEventListener has returned;
  // the listener reads it later, when the first emit calls it.
  self = s->AddEventListener([&](const event::Event&) {
    ++calls;
    self();
  });
  s->emit(event::EventType::kDone, event::DoneData("3"));
  s->emit(event::EventType::kDone, event::DoneData("4"));
  EXPECT_EQ(calls, 1);
}

TEST_F(SessionTest, EventJson) {
  auto s = MakeSession();
  s->emit(event::EventType::kToolCall, event::ToolCallData("c1", "read_file", R"({"path":"a"})"));
  event::Event e = events.back();
  OrderedJson j = e.ToJson();
  EXPECT_EQ(j["data"]["arguments"]["path"], "a");  // embedded as JSON, not as a string
  e.agent_type.clear();
  // The empty strings and the zero are left out, so type and data are all that remains.
  EXPECT_EQ(EncodeJson(event::Event{"done", event::DoneData("7"), "", "", "", "", 0}.ToJson()),
            R"({"type":"done","data":{"chat_id":"7"}})");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "data", "agent_type", "timestamp"}));
  EXPECT_EQ(EncodeJson(event::MessageData("hi", {})), R"({"text":"hi"})");
  // Arguments that do not parse are kept as a JSON string, so the text is not lost.
  EXPECT_EQ(EncodeJson(event::ToolCallData("i", "n", "not json")["arguments"]), R"("not json")");
}

}  // namespace
}  // namespace tarnwick::session
