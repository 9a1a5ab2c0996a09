/*
 * Runs whole turns through ProcessMessage with a scripted model and a fake toolkit. A turn adds
 * the user message, asks the model, runs the tools it calls, feeds their results back as tool
 * messages and asks again until a reply comes without calls; a done event closes it. The tests
 * then read the answer, the history, the events and the requests sent. A turn that is to be
 * interrupted runs on its own thread, and the test waits for a sign that it has started before
 * sending the stop.
 */
#include <atomic>
#include <thread>

#include "base/file.h"
#include "session/session.h"
#include "session/session_fixture.h"
#include "support/fake_toolkit.h"
#include "toolkit/args.h"

namespace tarnwick::session {
namespace {

using namespace std::chrono_literals;
using testing::FakeToolkit;
using testing::ScriptedReply;
using testing::SessionTest;

// Adds one fake toolkit, shared by the sessions a test makes through MakeTurnSession, so calls()
// gathers the calls of all of them.
class TurnTest : public SessionTest {
 protected:
  std::shared_ptr<Session> MakeTurnSession(config::LLMConfig llm = {}) {
    auto s = MakeSession(llm);
    s->toolkits = toolkit;
    return s;
  }
  std::shared_ptr<FakeToolkit> toolkit = std::make_shared<FakeToolkit>();
};

// Builds a reply that asks for one tool. The call id comes from the name, read_file giving
// call_read_file, so repeated calls of one tool share an id.
ScriptedReply CallTool(const std::string& name, const std::string& args, const std::string& text = "") {
  return ScriptedReply{.text = text, .tool_calls = {{"call_" + name, name, args}}};
}

TEST_F(TurnTest, OneToolCallThenAnswer) {
  toolkit->Tool("read_file", [](const Context&, const Json& args) -> Result<mcp::CallToolResult> {
    mcp::CallToolResult r = toolkit::textResult("a");
    r.content.push_back({.type = "image", .data = "xx"});
    r.content.push_back({.type = "text", .text = "b"});
    EXPECT_EQ(args["path"], "x");
    return r;
  });
  auto s = MakeTurnSession();
  // The first reply asks for the tool and the second, without calls, ends the turn.
  fake.Enqueue(CallTool("read_file", R"({"path":"x"})", "Reading."));
  fake.Enqueue({.text = "Done: ab"});
  Result<std::string> r = s->ProcessMessage(Context::Background(), "read x");
  ASSERT_TRUE(r.ok()) << r.error().ToString();
  EXPECT_EQ(*r, "Done: ab");
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"user_message", "llm_start", "llm_response", "tool_call",
                                                    "tool_result", "llm_start", "llm_response", "done"}));
  EXPECT_EQ(events[4].data["result"], "ab");  // text items joined, others skipped
  EXPECT_EQ(events.back().data["chat_id"], s->GetChatID());
  ASSERT_EQ(s->history.size(), 5u);  // system, user, assistant+call, tool, assistant
  EXPECT_EQ(s->history[3].role, "tool");
  EXPECT_EQ(s->history[3].tool_call_id, "call_read_file");
  // The tool finds its session through the context it is called with.
  EXPECT_TRUE(toolkit->calls().at(0).had_session);
  EXPECT_EQ(s->Usage().tool_calls, 1);
  nlohmann::json second = fake.requests()[1];
  EXPECT_EQ(second["tools"][0]["function"]["name"], "read_file");
  // Index 3 comes after the system prompt, the user message and the assistant's call; the model
  // reads the same joined text as the event holds.
  EXPECT_EQ(second["messages"][3]["content"], "ab");
  EXPECT_TRUE(FileExists(ChatsDir() + "/chat-" + s->GetChatID() + ".json"));  // saved at the end
}

TEST_F(TurnTest, ArgumentTextsAndToolFailures) {
  toolkit->Tool("no_params").Tool("broken", [](const Context&, const Json&) -> Result<mcp::CallToolResult> {
    return Error("disk on fire");
  });
  toolkit->Tool("refuses", [](const Context&, const Json&) -> Result<mcp::CallToolResult> {
    return toolkit::errorResult("no such file");
  });
  auto s = MakeTurnSession();
  // One reply with four calls: empty arguments, arguments that are no object, a tool that returns
  // an error, and a result marked as failed. Each gets its tool message, and none of them ends the
  // turn.
  fake.Enqueue({.tool_calls = {{"c1", "no_params", ""}, {"c2", "no_params", "[1]"}, {"c3", "broken", "{}"},
                               {"c4", "refuses", "{}"}}});
  fake.Enqueue({.text = "ok"});
  ASSERT_TRUE(s->ProcessMessage(Context::Background(), "go").ok());
  ASSERT_EQ(toolkit->calls().size(), 3u);  // "" counts as {}, "[1]" is refused
  std::vector<std::string> tool_texts;
  for (const auto& m : s->history) {
    if (m.role == "tool") tool_texts.push_back(m.content);
  }
  ASSERT_EQ(tool_texts.size(), 4u);
  // Registered without a handler, the tool answers with its name and "ok".
  EXPECT_EQ(tool_texts[0], "no_params ok");
  EXPECT_EQ(tool_texts[1].rfind("Error: failed to parse tool arguments: ", 0), 0u);
  EXPECT_EQ(tool_texts[2], "Error: MCP tool call failed: disk on fire");
  EXPECT_EQ(tool_texts[3], "Error: no such file");  // a result marked as failed says so

  // The log sees both failed calls as failed results, and the turn's "done"
  // carries what the turn used, started by a timer here.
  std::vector<std::string> failed;
  for (const event::Event& e : events) {
    if (e.type == "tool_result" && e.data.contains("is_error")) failed.push_back(e.data["id"]);
  }
  // c2 is absent because its arguments were refused before any tool ran.
  EXPECT_EQ(failed, (std::vector<std::string>{"c3", "c4"}));
  // The trigger travels in the context. The first turn had none and is reported as "person".
  Context timer = Context::WithValue(Context::Background(), kTurnTriggerKey, std::string(event::kTriggerTimer));
  fake.Enqueue({.tool_calls = {{"c5", "no_params", ""}}});
  fake.Enqueue({.text = "again"});
  ASSERT_TRUE(s->ProcessMessage(timer, "again").ok());
  // Pointers into events hold only while nothing is appended, so they are gathered after both
  // turns have ended.
  std::vector<const event::Event*> done;
  for (const event::Event& e : events) {
    if (e.type == "done") done.push_back(&e);
  }
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]->data["trigger"], "person");
  EXPECT_EQ(done[0]->data["model_calls"], 2);
  EXPECT_EQ(done[0]->data["tool_calls"], 3);  // arguments that are no object never reach a tool
  // c2, c3 and c4: refused arguments count as a failure here, though not as a tool call.
  EXPECT_EQ(done[0]->data["failures"], 3);
  EXPECT_EQ(done[1]->data["trigger"], "timer");
  EXPECT_EQ(done[1]->data["tool_calls"], 1);
  EXPECT_EQ(done[1]->data["failures"], 0);
  EXPECT_EQ(done[1]->data["model"], s->model);
  // Each turn's own tokens, not the session's running totals.
  int64_t total = done[0]->data["total_tokens"].get<int64_t>() + done[1]->data["total_tokens"].get<int64_t>();
  // With running totals the first turn would be counted twice: turns of 10 and 15 tokens would
  // report 10 and 25, a sum of 35 against 25 used.
  EXPECT_EQ(total, s->Usage().total_tokens);
  EXPECT_GT(done[1]->data["total_tokens"].get<int64_t>(), 0);
  EXPECT_EQ(done[1]->data["prompt_tokens"].get<int64_t>() + done[1]->data["completion_tokens"].get<int64_t>(),
            done[1]->data["total_tokens"].get<int64_t>());
}

TEST_F(TurnTest, StopWhileTheModelIsThinking) {
  auto s = MakeTurnSession();
  fake.Enqueue({.hang = true});
  // Written by the turn's thread and read only after join, so it needs no lock.
  Result<std::string> result = std::string("unset");
  std::thread turn([&] { result = s->ProcessMessage(Context::Background(), "think hard"); });
  while (EventTypes().size() < 2) std::this_thread::sleep_for(5ms);  // user_message, llm_start
  // llm_start has been seen, and this pause gives the request time to reach the server.
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  // Called from the test thread while the turn is open, so it has to return without waiting for
  // that turn. Case and the trailing blank do not matter.
  EXPECT_EQ(*s->ProcessMessage(Context::Background(), "/STOP "), "\u23f9\ufe0f Stop requested.");
  turn.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // without the stop it never ends
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(ErrorCode::kCanceled));
  EXPECT_EQ(EventTypes().back(), "done");
  // A call that was stopped is not counted as a failed one.
  EXPECT_EQ(s->Usage().llm_failure_count, 0);
}

TEST_F(TurnTest, StopDuringAToolCall) {
  // Set on the turn's thread and polled on this one, hence atomic.
  std::atomic<bool> started{false};
  toolkit->Tool("slow", [&](const Context& ctx, const Json&) -> Result<mcp::CallToolResult> {
    started = true;
    // Blocks until the context is cancelled, so the turn can end only if Cancel on the session
    // reaches the context handed to the tool.
    ctx.Wait();
    return std::move(ctx.Err()).error();
  });
  auto s = MakeTurnSession();
  fake.Enqueue(CallTool("slow", "{}"));
  Result<std::string> result = std::string();
  std::thread turn([&] { result = s->ProcessMessage(Context::Background(), "go"); });
  while (!started) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  s->Cancel();
  turn.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // without the stop it never ends
  EXPECT_TRUE(result.error().Is(ErrorCode::kCanceled));
  std::vector<std::string> types = EventTypes();
  // The stopped call still gets its result ahead of the closing done. The event carries the text
  // for a stop, while the history keeps the error itself.
  EXPECT_EQ(types[types.size() - 2], "tool_result");
  EXPECT_EQ(events[events.size() - 2].data["result"], event::kStoppedText);
  EXPECT_EQ(s->history.back().content, "Error: context canceled");
  // The cancelled turn does not go back to the model with the tool's error.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(TurnTest, IterationLimitAutoContinuesWithoutAPrompt) {
  toolkit->Tool("step");
  config::LLMConfig llm;
  // With one round allowed, each of the two tool calls below reaches the limit.
  llm.max_iterations = 1;
  auto s = MakeTurnSession(llm);
  // With no prompt set there is no one to answer, so the turn waits this long at each limit and
  // then goes on: 2 x 100 ms is the 200 ms checked below.
  s->question_timeout = 100ms;
  fake.Enqueue(CallTool("step", "{}"));
  fake.Enqueue(CallTool("step", "{}"));
  fake.Enqueue({.text = "finished"});
  auto start = std::chrono::steady_clock::now();
  Result<std::string> r = s->ProcessMessage(Context::Background(), "loop");
  EXPECT_EQ(*r, "finished");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // waited twice
  EXPECT_EQ(fake.request_count(), 3u);
}

TEST_F(TurnTest, IterationLimitStopsAfterBoundedAutoContinues) {
  toolkit->Tool("step");
  config::LLMConfig llm;
  llm.max_iterations = 1;
  // Two continuations after the first round make three requests. The limit is then reached a third
  // time, and the turn ends with a text and not with an error.
  llm.max_auto_continues = 2;
  auto s = MakeTurnSession(llm);
  s->question_timeout = 10ms;
  for (int i = 0; i < 10; ++i) fake.Enqueue(CallTool("step", "{}"));  // a model that never stops calling tools
  Result<std::string> r = s->ProcessMessage(Context::Background(), "loop");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "Stopped: the maximum iteration count (1) was reached 3 times and there was no one to ask.");
  EXPECT_EQ(fake.request_count(), 3u);  // the first round and two continuations
  EXPECT_EQ(EventTypes().back(), "done");
}

TEST_F(TurnTest, APromptThatOnlyAnswersEmptyDoesNotSpin) {
  toolkit->Tool("step");
  config::LLMConfig llm;
  llm.max_iterations = 1;
  auto s = MakeTurnSession(llm);
  std::atomic<int> asked = 0;
  // After 20 empty answers it says "stop", so a turn that kept on asking would end and fail the
  // checks below instead of hanging the test.
  s->SetUserPrompt([&](const std::string&) {
    return ++asked > 20 ? std::string("stop") : std::string();
  });
  fake.Enqueue(CallTool("step", "{}"));
  fake.Enqueue({.text = "finished"});
  Result<std::string> r = s->ProcessMessage(Context::Background(), "loop");
  EXPECT_EQ(*r, "finished");  // a few empty answers count as "continue"
  EXPECT_LE(asked.load(), 6);
}

TEST_F(TurnTest, IterationLimitAnswers) {
  toolkit->Tool("step");
  config::LLMConfig llm;
  llm.max_iterations = 1;
  auto s = MakeTurnSession(llm);
  // One entry for each way to answer: empty asks again, "2" tells the model to answer with what it
  // has, free text becomes the next user message, and "stop" ends the turn.
  std::vector<std::string> answers = {"", "2", "  Try the cache  ", "stop"};
  size_t next = 0;
  std::vector<std::string> questions;
  s->SetUserPrompt([&](const std::string& q) {
    questions.push_back(q);
    // Each question takes the next entry, so a change in the number of questions needs a matching
    // change in the list.
    return answers[next++];
  });
  // Queued once, it still serves all three requests, so the limit is met again after each answer
  // that goes on.
  fake.Enqueue(CallTool("step", "{}"));
  Result<std::string> r = s->ProcessMessage(Context::Background(), "loop");
  EXPECT_EQ(*r, "User chose to stop after reaching maximum iterations.");
  EXPECT_EQ(questions.size(), 4u);  // the empty answer asked again
  EXPECT_NE(questions[0].find("Maximum iteration count (1) reached, AI is still calling tools.\n"), std::string::npos);
  std::vector<nlohmann::json> sent = fake.requests();
  // The first round, one after "2" and one after the free text; the empty answer and "stop" send
  // nothing.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["messages"].back()["content"],
            "Please provide a response based on the information obtained so far, reduce or stop using tool calls.");
  EXPECT_EQ(sent[2]["messages"].back()["content"], "Try the cache");
}

TEST_F(TurnTest, IgnoreAnswerGivesEmptyText) {
  auto s = MakeTurnSession();
  fake.Enqueue({.text = "  /ignore\n"});
  Result<std::string> r = s->ProcessMessage(Context::Background(), "hi");
  ASSERT_TRUE(r.ok());
  // The caller gets empty text, while the history keeps the reply exactly as the model wrote it,
  // blanks included.
  EXPECT_EQ(*r, "");
  EXPECT_EQ(s->history.back().content, "  /ignore\n");
}

TEST_F(TurnTest, ImagesWithAndWithoutVision) {
  std::vector<std::string> seen_pending;
  toolkit->Tool("look", [&](const Context& ctx, const Json&) -> Result<mcp::CallToolResult> {
    Session* caller = *ctx.ValueAs<Session*>(kSessionKey);
    // Copied during the call, because the list is empty again once the turn is over.
    seen_pending = caller->pending_image_urls;
    return toolkit::textResult("seen");
  });
  auto blind = MakeTurnSession();
  fake.Enqueue(CallTool("look", "{}"));
  fake.Enqueue({.text = "ok"});
  ASSERT_TRUE(blind->ProcessMessage(Context::Background(), "look", {"data:a", "data:b"}).ok());
  // Without vision the model gets a count in place of the pictures. The tools can still reach them
  // through the session while the turn runs.
  EXPECT_EQ(fake.requests()[0]["messages"][1]["content"], "look\n\n\U0001f4ce 2 image(s) attached.");
  EXPECT_EQ(seen_pending, (std::vector<std::string>{"data:a", "data:b"}));
  EXPECT_TRUE(blind->pending_image_urls.empty());
  EXPECT_FALSE(events[0].data.contains("image_urls"));

  config::LLMConfig llm;
  llm.vision = true;
  auto seeing = MakeTurnSession(llm);
  fake.Enqueue({.text = "a cat"});
  ASSERT_TRUE(seeing->ProcessMessage(Context::Background(), "", {"data:c"}).ok());
  // Index 2, because the session without vision has already made two requests.
  nlohmann::json parts = fake.requests()[2]["messages"][1]["content"];
  // The text part comes first even when there is no text, so the image is at index 1.
  EXPECT_EQ(parts[0], (nlohmann::json{{"type", "text"}, {"text", ""}}));
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:c");
  EXPECT_EQ(parts[1]["image_url"]["detail"], "auto");

  auto empty_prompt = MakeTurnSession();
  fake.Enqueue({.text = "ok"});
  ASSERT_TRUE(empty_prompt->ProcessMessage(Context::Background(), "", {"data:d"}).ok());
  // With neither vision nor a text from the user, a ready sentence fills the message, so it is not
  // sent empty.
  EXPECT_EQ(fake.requests()[3]["messages"][1]["content"], "User sent 1 image(s), please analyze them.");
}

TEST_F(TurnTest, LargeHistoryIsCompactedFirst) {
  config::LLMConfig llm;
  // Set low enough for the 300-character message below to cross it.
  llm.auto_compact_threshold = 200;
  auto s = MakeTurnSession(llm);
  s->AddMessage("user", std::string(300, 'x'));
  s->AddMessage("assistant", "noted");
  // The first reply goes to the request for a summary and the second to the turn itself.
  fake.Enqueue({.text = "summary"});
  fake.Enqueue({.text = "answer"});
  std::string old_id = s->GetChatID();
  ASSERT_TRUE(s->ProcessMessage(Context::Background(), "next").ok());
  std::vector<std::string> types = EventTypes();
  // Compaction ends before the new message is added, so new_chat comes first; the message is known
  // to the summary only through the text of its request, checked below.
  EXPECT_EQ(types[0], "new_chat");
  EXPECT_EQ(types[1], "user_message");
  EXPECT_EQ(events.back().data["chat_id"], s->GetChatID());
  EXPECT_NE(s->GetChatID(), old_id);
  std::string summary_request = fake.requests()[0]["messages"].back()["content"];
  EXPECT_NE(summary_request.find("<message>next </message>"), std::string::npos);
}

TEST_F(TurnTest, ModelFailureEndsTheTurnWrapped) {
  auto s = MakeTurnSession();
  fake.Enqueue({.status = 500, .error = "down"});
  Result<std::string> r = s->ProcessMessage(Context::Background(), "hi");
  // ProcessMessage puts "OpenAI API error: " in front of the error from the call.
  EXPECT_EQ(r.error().ToString(), "OpenAI API error: HTTP 500: down");
  // The user's message stays in the history although the turn failed.
  EXPECT_EQ(s->history.back().role, "user");  // no assistant message
  EXPECT_EQ(EventTypes().back(), "done");
}

TEST_F(TurnTest, AStuckSessionDoesNotBlockAnother) {
  auto stuck = MakeTurnSession();
  auto other = MakeTurnSession();
  // Both sessions use the same server, so the loop below waits until the stuck one has made its
  // request. Otherwise the other session could be the one to get the hanging reply.
  fake.Enqueue({.hang = true});
  std::thread blocked([&] { (void)stuck->ProcessMessage(Context::Background(), "wait"); });
  while (fake.request_count() < 1) std::this_thread::sleep_for(5ms);
  fake.Enqueue({.text = "free"});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(*other->ProcessMessage(Context::Background(), "hello"), "free");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Commands of the stuck session wait for its turn; /stop does not.
  EXPECT_EQ(*stuck->ProcessMessage(Context::Background(), "/stop"), "\u23f9\ufe0f Stop requested.");
  blocked.join();
}

}  // namespace
}  // namespace tarnwick::session
