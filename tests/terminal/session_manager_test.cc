/*
 * Checks how SessionManager ties a session key to a conversation and finds it again later. A state
 * file per agent and terminal type maps keys to chat ids, and each chat has its own record under
 * .tarnwick/chats. The tests fill these files by running turns or by hand, then look at what Get
 * returns and what is on disk afterwards.
 */
#include "terminal/session_manager.h"
#include <sys/stat.h>

#include <thread>

#include "base/file.h"
#include "session/session_fixture.h"

namespace tarnwick::terminal {
namespace {

class SessionManagerTest : public testing::SessionTest {
 protected:
  // The toolkit is null because no test here calls a tool.
  TerminalOptions Options(std::string agent = "bot", std::vector<std::string> prompts = {"Be kind."}) {
    config::LLMConfig llm;
    llm.base_url = fake.base_url();
    llm.api_key = "k";
    llm.model = "m";
    return TerminalOptions{nullptr, std::make_shared<const config::LLMConfig>(llm), std::move(prompts), cwd.Path("conf"),
                           std::move(agent)};
  }
  std::string StatePath(const std::string& name) { return home.Path(".tarnwick/sessions/" + name); }
};

TEST_F(SessionManagerTest, ConversationsComeBackAfterARestart) {
  std::string chat_id;
  {
    // The inner scope destroys this manager and its session before the second one is built, so
    // what the second knows must come from disk.
    auto manager = SessionManager::New(Options(), "web");
    auto s = manager->Get("user-1");
    EXPECT_EQ(s->terminal_type, "web");
    EXPECT_EQ(s->session_key, "user-1");
    EXPECT_EQ(s->agent_name, "bot");
    fake.Enqueue({.text = "Hello Ann."});
    ASSERT_TRUE(s->ProcessMessage(Context::Background(), "I am Ann").ok());
    chat_id = s->GetChatID();
    Json state = *ReadJsonFile(StatePath("bot.web.json"));
    EXPECT_EQ(state["user-1"], chat_id);
    // The state names conversations, the chat record holds one: owner only.
    struct stat st;
    std::string chat = home.Path(".tarnwick/chats/chat-" + chat_id + ".json");
    for (const std::string& p : {StatePath("bot.web.json"), chat}) {
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      // The mask drops the file type bits that st_mode also carries.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
    for (const std::string& p : {home.Path(".tarnwick/sessions"), home.Path(".tarnwick/chats")}) {
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    // A mode the user chose for an existing file is kept.
    ::chmod(chat.c_str(), 0640);
    ASSERT_TRUE(s->Save().ok());
    ::stat(chat.c_str(), &st);
    // A newly created record has 0600, so 0640 after Save shows that the existing mode was carried
    // over.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // A new process: the configured prompt has changed meanwhile.
  auto manager = SessionManager::New(Options("bot", {"Be terse."}), "web");
  auto restored = manager->Get("user-1");
  EXPECT_EQ(restored->GetChatID(), chat_id);
  // System message, question and answer.
  ASSERT_EQ(restored->history.size(), 3u);
  EXPECT_EQ(restored->history[0].content, "Be kind.");  // the saved chat's system message stays
  EXPECT_EQ(restored->history[2].content, "Hello Ann.");
  EXPECT_EQ(restored->Usage().llm_success_count, 1);
  // A second Get for the same key returns the same object and does not load the chat again.
  EXPECT_EQ(manager->Get("user-1"), restored);
}

TEST_F(SessionManagerTest, MissingChatFileStartsFresh) {
  // The state names a chat that has no record on disk.
  home.Write(".tarnwick/sessions/bot.console.json", R"({"default": "20200101000000"})");
  auto manager = SessionManager::New(Options(), "console");
  auto s = manager->Get("default");
  EXPECT_NE(s->GetChatID(), "20200101000000");
  EXPECT_EQ(s->history.size(), 1u);
  fake.Enqueue({.text = "hi"});
  ASSERT_TRUE(s->ProcessMessage(Context::Background(), "hello").ok());
  // The first turn replaces the stale id in the state file with that of the new chat.
  EXPECT_EQ((*ReadJsonFile(StatePath("bot.console.json")))["default"], s->GetChatID());
}

TEST_F(SessionManagerTest, BrokenStateAndConcurrentGets) {
  // This is valid JSON but an array, where a map from keys to chat ids is expected.
  home.Write(".tarnwick/sessions/bot.qq.json", "[1, 2]");
  auto manager = SessionManager::New(Options(), "qq");
  std::shared_ptr<session::Session> a, b;
  // Both threads ask for a key that has no session yet and must end up with one shared session.
  // Each writes its own variable, and the joins come before the comparison, so the test needs no
  // lock.
  std::thread t1([&] { a = manager->Get("k"); });
  std::thread t2([&] { b = manager->Get("k"); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
}

// Both managers exist before either has saved. The second one's save must therefore keep the key
// the first has put in the file meanwhile, instead of writing only its own.
TEST_F(SessionManagerTest, ManagersSharingAStateFileKeepEachOthersKeys) {
  auto first = SessionManager::New(Options(), "feishu");
  auto second = SessionManager::New(Options(), "feishu");
  fake.Enqueue({.text = "ok"});
  auto s1 = first->Get("group-1");
  ASSERT_TRUE(s1->ProcessMessage(Context::Background(), "a").ok());
  auto s2 = second->Get("user-2");
  ASSERT_TRUE(s2->ProcessMessage(Context::Background(), "b").ok());
  Json state = *ReadJsonFile(StatePath("bot.feishu.json"));
  EXPECT_EQ(state["group-1"], s1->GetChatID());
  EXPECT_EQ(state["user-2"], s2->GetChatID());
}

TEST_F(SessionManagerTest, AgentNamesBecomeSafeFileNames) {
  // Slashes become underscores while dots stay, so the result is a single path component.
  EXPECT_EQ(SafeFileName("../../etc/x"), ".._.._etc_x");
  // Two dots alone would name the parent directory, so an underscore goes in front.
  EXPECT_EQ(SafeFileName(".."), "_..");
  EXPECT_EQ(SafeFileName("bot"), "bot");
  EXPECT_EQ(SafeFileName(""), "");
  auto manager = SessionManager::New(Options("../evil"), "web");
  EXPECT_EQ(*manager->StateFile(), StatePath(".._evil.web.json"));
}

}  // namespace
}  // namespace tarnwick::terminal
