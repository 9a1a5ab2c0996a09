/*
 * Drives a session through its slash commands and compares three outcomes: the text handed back,
 * the record files in the chats directory and the events emitted. Model replies are queued with
 * fake.Enqueue before the command that uses them, and fake.requests() later shows what was sent.
 * /newchat and /compact move the session to a fresh chat id linked to the old one by parent_id,
 * while /export and /restore carry a conversation through a JSON file. HandleCommand gives an
 * empty optional for text that is no command, so the optional says whether it was handled and the
 * Result inside whether it worked.
 */
#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/file.h"
#include "session/session.h"
#include "session/session_fixture.h"

namespace tarnwick::session {
namespace {

using testing::SessionTest;

// The file must exist and hold valid JSON, since the result is dereferenced without a look at its
// error.
Json ReadRecord(const std::string& path) { return *ReadJsonFile(path); }

// Outer blanks and letter case do not matter, and words after the command, quoted or not, do not
// hide it.
TEST_F(SessionTest, CommandRecognition) {
  EXPECT_TRUE(IsCommand("/newchat"));
  EXPECT_TRUE(IsCommand("  /NEWCHAT please now "));
  EXPECT_TRUE(IsCommand("/Restore 'my chat.json'"));
  // /stop is outside this set: ProcessMessage answers it while a turn is still running, whereas
  // commands wait for the turn to end.
  EXPECT_FALSE(IsCommand("/stop"));
  EXPECT_FALSE(IsCommand("newchat"));
  EXPECT_FALSE(IsCommand(""));
  auto s = MakeSession();
  EXPECT_FALSE(s->HandleCommand(Context::Background(), "hello").has_value());
}

TEST_F(SessionTest, NewChatKeepsSystemMessagesAndNeverReusesAnId) {
  auto s = MakeSession();
  s->AddMessage("user", "hi");
  std::string first = s->GetChatID();
  std::optional<Result<std::string>> r = s->HandleCommand(Context::Background(), "/NEWCHAT and more words");
  ASSERT_TRUE(r.has_value() && r->ok());
  std::string second = s->GetChatID();
  EXPECT_NE(second, first);  // even within the same second
  EXPECT_EQ(**r, " New chat started (chat_id: " + second + ")");
  // Only the system prompt from MakeSession is left; "hi" lives on in the file saved under the old
  // id.
  ASSERT_EQ(s->history.size(), 1u);
  EXPECT_EQ(s->parent_id, first);
  EXPECT_TRUE(FileExists(ChatsDir() + "/chat-" + first + ".json"));  // saved one last time

  (void)s->HandleCommand(Context::Background(), "/newchat");
  EXPECT_NE(s->GetChatID(), second);
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"new_chat", "new_chat"}));
  // events[0] belongs to the first /newchat, so its old id is the one the session started with.
  EXPECT_EQ(events[0].data["old_chat_id"], first);

  // Another session started later in the same second does not collide either.
  auto other = MakeSession();
  EXPECT_NE(other->GetChatID(), s->GetChatID());
}

TEST_F(SessionTest, GeneratedIdsSkipExistingFiles) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char taken[32];
  // Four digits for the year and two each for month, day, hour, minute and second make 14, the id
  // length checked below.
  std::strftime(taken, sizeof taken, "%Y%m%d%H%M%S", &tm);
  home.Write(".tarnwick/chats/chat-" + std::string(taken) + ".json", "{}");  // left by an earlier run
  std::string id = chat::GenerateID();
  EXPECT_EQ(id.size(), 14u);
  // Ids of equal length with the largest unit first compare as strings the way they compare as
  // times. If the clock moves on a second between the two calls, the id is later still, so the
  // check holds either way.
  EXPECT_GT(id, std::string(taken));
}

TEST_F(SessionTest, CompactReplacesHistoryWithASummary) {
  auto s = MakeSession();
  s->agent_name = "bot";
  s->AddMessage("user", "What is 2+2?");
  s->AddMessage("assistant", "4");
  fake.Enqueue({.text = "User asked 2+2; answer 4."});
  std::string old_id = s->GetChatID();
  std::optional<Result<std::string>> r = s->HandleCommand(Context::Background(), "/compact");
  ASSERT_TRUE(r->ok()) << r->error().ToString();
  // The count is that of the new history, system prompt plus summary, down from three messages.
  EXPECT_EQ(**r, " Compacted (chat_id: " + s->GetChatID() + ", parent: " + old_id + ", 2 messages)");
  ASSERT_EQ(s->history.size(), 2u);
  EXPECT_EQ(s->history[0].role, "system");
  EXPECT_EQ(s->history[1].role, "assistant");
  EXPECT_EQ(s->history[1].content, "Conversation history summary:\nUser asked 2+2; answer 4.");
  EXPECT_EQ(s->kind, "compact");

  nlohmann::json sent = fake.requests()[0];
  // System prompt, question, answer and the request for a summary make four.
  EXPECT_EQ(sent["messages"].size(), 4u);
  EXPECT_EQ(sent["messages"][3]["content"].get<std::string>().rfind("Please briefly summarize", 0), 0u);
  EXPECT_FALSE(sent.contains("tools"));

  Json old_file = ReadRecord(ChatsDir() + "/chat-" + old_id + ".json");
  // The old chat is saved with its own three messages; the request for a summary is not part of
  // it.
  EXPECT_EQ(old_file["messages"].size(), 3u);
  Json new_file = ReadRecord(ChatsDir() + "/chat-" + s->GetChatID() + ".json");
  EXPECT_EQ(new_file["kind"], "compact");
  EXPECT_EQ(new_file["parent_id"], old_id);
  // The title comes from agent_name; the export test shows that it is left out when there is no
  // name.
  EXPECT_EQ(new_file["title"], "bot");
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"new_chat"}));
}

TEST_F(SessionTest, CompactWithNextMessageAndFailures) {
  auto s = MakeSession();
  // compactHistory returns the bare error, and the command puts "failed to compact: " in front of
  // it, as seen below.
  ASSERT_EQ(s->compactHistory(Context::Background(), "").error().ToString(), "history is too short to compact");
  // Two system messages are still too short, while the system prompt plus "hi" further down, also
  // two messages, does go to the model. So the size of the history alone does not decide.
  auto two_system = MakeSession({}, {"a", "b"});
  std::optional<Result<std::string>> r = two_system->HandleCommand(Context::Background(), "/compact");
  EXPECT_EQ(r->error().ToString(), "failed to compact: history is too short to compact");
  EXPECT_EQ(fake.request_count(), 0u);  // the model was never asked

  s->AddMessage("user", "hi");
  fake.Enqueue({.status = 500});
  Status failed = s->compactHistory(Context::Background(), "next one");
  EXPECT_EQ(failed.error().ToString(), "failed to compact history: HTTP 500: scripted failure");
  EXPECT_EQ(s->history.size(), 2u);  // unchanged
  std::string sent = fake.requests()[0]["messages"].back()["content"];
  EXPECT_NE(sent.find("retain all important details.The next message will be: <message>next one </message>"),
            std::string::npos);
}

// A history the model refuses (over its context) is summarised from its newer
// part instead of failing on every turn.
TEST_F(SessionTest, CompactSummarisesWhatFitsWhenTheHistoryIsRefused) {
  auto s = MakeSession();
  // Three exchanges make six messages, seven with the system prompt.
  for (int i = 1; i <= 3; ++i) {
    s->AddMessage("user", "question " + std::to_string(i));
    s->AddMessage("assistant", "answer " + std::to_string(i));
  }
  // Replies are taken in the order queued: the refusal meets the full history, the summary meets
  // the shortened one.
  fake.Enqueue({.status = 400, .error = "maximum context length exceeded"});
  fake.Enqueue({.text = "Recent: question 3."});
  Status compacted = s->compactHistory(Context::Background(), "");
  ASSERT_TRUE(compacted.ok()) << compacted.error().ToString();
  std::vector<nlohmann::json> sent = fake.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["messages"].size(), 8u);  // system, six messages, the request
  ASSERT_EQ(sent[1]["messages"].size(), 4u);  // system, the newest exchange, the request
  // The shortened history begins at a user message, so question 3 stays together with its answer.
  EXPECT_EQ(sent[1]["messages"][1]["content"], "question 3");
  EXPECT_EQ(s->history.back().content, "Conversation history summary:\nRecent: question 3.");

  // A refusal that cutting cannot cure ends after a bounded number of tries.
  for (int i = 0; i < 6; ++i) s->AddMessage(i % 2 ? "assistant" : "user", "m" + std::to_string(i));
  // Ten refusals are more than the tries allowed, so it is the limit that ends the loop and not a
  // lack of scripted errors.
  for (int i = 0; i < 10; ++i) fake.Enqueue({.status = 400, .error = "no"});
  EXPECT_FALSE(s->compactHistory(Context::Background(), "").ok());
  // Two requests were made in the first part, and at most five may be added here.
  EXPECT_LE(fake.request_count(), 2u + 5u);
}

// Saving from another thread waits for the running turn: the record holds
// the whole turn, never a history half written.
TEST_F(SessionTest, SaveWaitsForARunningTurn) {
  auto s = MakeSession();
  // The delay keeps the turn open long enough for Save to arrive in the middle of it.
  fake.Enqueue({.text = "the full answer", .delay = std::chrono::milliseconds(300)});
  std::thread turn([&] { (void)s->ProcessMessage(Context::Background(), "hello"); });
  // Waits up to 500 x 5 ms = 2.5 s for llm_start, the sign that the turn is running; a Save that
  // came earlier could write a record without the answer. EventTypes takes the lock under which
  // the listener appends from the other thread.
  for (int i = 0; i < 500; ++i) {
    std::vector<std::string> types = EventTypes();
    if (std::find(types.begin(), types.end(), "llm_start") != types.end()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Has to come before join, or the turn would be over and there would be nothing to wait for.
  Result<std::string> path = s->Save();
  // Joined ahead of the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  turn.join();
  ASSERT_TRUE(path.ok()) << path.error().ToString();
  EXPECT_NE(ReadFile(*path).value_or("").find("the full answer"), std::string::npos);
}

TEST_F(SessionTest, ExportAndRestore) {
  auto s = MakeSession();
  s->AddMessage("user", "remember me");
  std::optional<Result<std::string>> exported = s->HandleCommand(Context::Background(), "/export");
  ASSERT_TRUE(exported->ok());
  std::string path = ChatsDir() + "/chat.json";
  EXPECT_EQ(**exported, " Chat exported to: " + path + " (2 messages)");
  Json record = ReadRecord(path);
  EXPECT_FALSE(record.contains("title"));  // no agent name
  // Layout does not survive parsing, so key order and the two-blank indentation are checked on the
  // raw text.
  std::string text = *ReadFile(path);
  EXPECT_LT(text.find("\"chat_id\""), text.find("\"parent_id\""));
  EXPECT_LT(text.find("\"kind\""), text.find("\"messages\""));
  EXPECT_LT(text.find("\"messages\""), text.find("\"usage\""));
  EXPECT_NE(text.find("\n  \"usage\": {\n    \"prompt_tokens\": 0,"), std::string::npos);

  // This session has no prompts of its own, so both messages counted below come from the record.
  auto other = MakeSession({}, {});
  // Without a name, /restore picks up what /export without a name has just written.
  std::optional<Result<std::string>> restored = other->HandleCommand(Context::Background(), "/restore");
  ASSERT_TRUE(restored->ok()) << restored->error().ToString();
  EXPECT_EQ(other->GetChatID(), s->GetChatID());
  EXPECT_EQ(other->history.size(), 2u);
  EXPECT_EQ(**restored, " Chat restored (chat_id: " + s->GetChatID() + ", 2 messages)");

  ASSERT_TRUE(WriteFileAtomic(ChatsDir() + "/my chat.json", chat::EncodeRecord(chat::ChatRecord{.chat_id = "c2"})).ok());
  restored = other->HandleCommand(Context::Background(), "/restore 'my chat.json'");
  ASSERT_TRUE(restored->ok()) << restored->error().ToString();
  EXPECT_EQ(other->GetChatID(), "c2");
}

// A browser or a chat platform restores only what its own conversation wrote.
TEST_F(SessionTest, RemoteConversationsRestoreOnlyTheirOwnRecords) {
  auto mine = MakeSession();
  mine->terminal_type = "web";
  mine->session_key = "w-aaaa";
  ASSERT_TRUE(mine->Save().ok());
  auto theirs = MakeSession();
  theirs->terminal_type = "web";
  theirs->session_key = "w-bbbb";
  ASSERT_TRUE(theirs->Save().ok());
  auto console = MakeSession();
  console->terminal_type = "console";
  ASSERT_TRUE(console->Save().ok());
  // Only chat_id is set, so this record names no owner.
  ASSERT_TRUE(WriteFileAtomic(ChatsDir() + "/old.json", chat::EncodeRecord(chat::ChatRecord{.chat_id = "old"})).ok());
  struct Case {
    std::shared_ptr<Session> who;
    std::string file;
    bool allowed;
  } cases[] = {
      {mine, "chat-" + mine->GetChatID() + ".json", true},
      {mine, "chat-" + theirs->GetChatID() + ".json", false},
      {mine, "chat-" + console->GetChatID() + ".json", false},
      {mine, "old.json", false},  // written before records named their owner
      {console, "chat-" + theirs->GetChatID() + ".json", true},  // the person at this machine may
      {console, "old.json", true},
  };
  // The file names were fixed when the table was built, before a restore could change any
  // session's chat id.
  for (const Case& c : cases) {
    std::optional<Result<std::string>> r = c.who->HandleCommand(Context::Background(), "/restore " + c.file);
    EXPECT_EQ(r->ok(), c.allowed) << c.file << ": " << (r->ok() ? **r : r->error().ToString());
  }
  // Terminal type and session key joined by a dot make the owner. The console has restored this
  // record by now, and the file still names the conversation that wrote it.
  EXPECT_EQ((*ReadJsonFile(ChatsDir() + "/chat-" + theirs->GetChatID() + ".json"))["owner"], "web.w-bbbb");
}

TEST_F(SessionTest, RestoreRefusesMissingFilesAndPathsOutsideTheChats) {
  auto s = MakeSession();
  // A valid record with an id of its own, so a restore that got through would show up as chat id
  // "stolen". It lies in the home directory, two levels above .tarnwick/chats, which is where
  // ../../secret.json leads.
  home.Write("secret.json", chat::EncodeRecord(chat::ChatRecord{.chat_id = "stolen"}));
  // Nothing has been saved yet, so the directory must be made before a link can be put in it.
  std::filesystem::create_directories(ChatsDir());
  std::filesystem::create_symlink(home.Path("secret.json"), ChatsDir() + "/link.json");
  // In turn: no such file, a climb out with "..", an absolute path, and a link inside the
  // directory whose target is outside. The four errors open with the same words.
  for (const std::string& name : {std::string("missing.json"), std::string("../../secret.json"), home.Path("secret.json"),
                                  std::string("link.json")}) {
    std::optional<Result<std::string>> r = s->HandleCommand(Context::Background(), "/restore " + name);
    ASSERT_FALSE(r->ok()) << name;
    EXPECT_EQ(r->error().ToString().rfind("failed to restore chat: failed to read file ", 0), 0u) << r->error().ToString();
  }
  EXPECT_NE(s->GetChatID(), "stolen");
  // This file can be read but not parsed, so the error names the later step.
  home.Write(".tarnwick/chats/bad.json", "{not json");
  EXPECT_EQ(s->HandleCommand(Context::Background(), "/restore bad.json")->error().ToString().rfind(
                "failed to restore chat: failed to parse JSON: ", 0),
            0u);
}

}  // namespace
}  // namespace tarnwick::session
