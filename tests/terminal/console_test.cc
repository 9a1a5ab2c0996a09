// The console terminal through a pseudo-terminal: the binary reads a real
// terminal, with the line editor, completion and the interrupt key.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/binary.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

// Runs the binary on a pseudo-terminal and plays the user. Start launches it, Type sends keys,
// Expect reads the screen up to a given text, and WaitExit collects the exit code. Tests alternate
// Type and Expect so that keys go out only when the console has reached the state they are meant
// for.
class Console : public testing::BinaryTest {
 protected:
  void SetUp() override { dir.Write("tarnwick.toml", "[agent]\nname = \"bot\"\n[[terminals]]\ntype = \"console\"\n"); }

  void Start() {
    // A test may start the binary twice; clearing both keeps text of the first run from satisfying
    // an Expect on the second.
    output_.clear();
    seen_ = 0;
    std::vector<std::string> env = Env();
    env.push_back("TERM=xterm-256color");
    // The child gets the terminal side as its standard streams and controlling terminal, which is
    // why a typed 0x03 acts as the interrupt key. The parent keeps the master side.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // A child that fails here must leave through _exit, or it would go on running the test
      // program as a second copy.
      if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(TARNWICK_BINARY), nullptr};
      ::execve(TARNWICK_BINARY, argv, envp.data());
      ::_exit(127);
    }
  }

  // Reads the terminal until text appears after position from; true when it did.
  bool Expect(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (output_.find(text, seen_) != std::string::npos) {
        // The position moves past the match, so a repeated Expect("You: ") needs a new prompt and
        // is not met by the old one.
        seen_ = output_.find(text, seen_) + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides whether
      // to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      // On Linux the master reports an error rather than end of file once the child side is
      // closed; both end the wait.
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
  }

  void Type(const std::string& keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // Returns the exit code, -1 when a signal ended the process, or -2 when it had to be killed. The
  // 100 rounds of up to 120 ms each give it about 12 seconds.
  int WaitExit() {
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      // The text is not expected to appear; the call is there to read. A child that fills the
      // terminal's buffer would block on output and not exit.
      Expect("\x01never", 100ms);  // keep draining the terminal
      std::this_thread::sleep_for(20ms);
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::close(master_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    ::close(master_);
    return -2;
  }

  std::string output_;
  size_t seen_ = 0;
  int master_ = -1;
  pid_t pid_ = -1;
};

TEST_F(Console, ChatCompletionContinuationAndQuit) {
  fake.Enqueue({.text = "**Paris** is the capital."});
  Start();
  ASSERT_TRUE(Expect("MCP Agent - Interactive Mode")) << output_;
  ASSERT_TRUE(Expect("You: ")) << output_;
  Type("What is the capital of France?\r");
  ASSERT_TRUE(Expect("Assistant:")) << output_;
  ASSERT_TRUE(Expect("Paris")) << output_;
  ASSERT_TRUE(Expect("You: ")) << output_;

  // Two commands start with "/ex", so Tab has to list both. "/re" below is completed in place, so
  // only the missing "store" is looked for.
  Type("/ex\t");
  ASSERT_TRUE(Expect("/export")) << output_;
  EXPECT_TRUE(Expect("/exit")) << output_;
  Type("\x15");  // erase the line
  Type("/re\t");
  ASSERT_TRUE(Expect("store")) << output_;  // completed to /restore
  Type("\x15");

  fake.Enqueue({.text = "Two lines received."});
  // The line typed is "hello", a space and a backslash. The backslash asks for another line and is
  // dropped, which gives "hello \nworld" as one message.
  Type("hello \\\r");
  ASSERT_TRUE(Expect("... ")) << output_;
  Type("world\r");
  ASSERT_TRUE(Expect("Two lines received.")) << output_;
  EXPECT_EQ(fake.requests().back()["messages"].back()["content"], "hello \nworld");

  Type("/quit\r");
  EXPECT_TRUE(Expect("Conversation ended, Goodbye!")) << output_;
  EXPECT_EQ(WaitExit(), 0);

  // After a restart the conversation is back.
  fake.Enqueue({.text = "You asked about France."});
  // The second process runs in the same directory, so the first question can reach the model only
  // from what the first run saved.
  Start();
  ASSERT_TRUE(Expect("You: ")) << output_;
  Type("What did I ask?\r");
  ASSERT_TRUE(Expect("You asked about France.")) << output_;
  nlohmann::json sent = fake.requests().back()["messages"];
  EXPECT_EQ(sent[1]["content"], "What is the capital of France?");
  Type("/exit\r");
  EXPECT_EQ(WaitExit(), 0);
}

TEST_F(Console, InterruptKeyStopsOnlyTheTurn) {
  fake.Enqueue({.hang = true});
  Start();
  ASSERT_TRUE(Expect("You: ")) << output_;
  // Text after the opening marker is the first line of the block. The empty line typed next does
  // not show up in the prompt, which is "a\nb".
  Type(">>> a\r");
  ASSERT_TRUE(Expect("... ")) << output_;
  Type("\r");
  Type("b\r");
  Type("<<<\r");
  // The interrupt must hit a running turn, so the test waits up to 5 seconds for the hanging
  // request to reach the fake.
  for (int i = 0; i < 500 && fake.request_count() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_EQ(fake.requests()[0]["messages"].back()["content"], "a\nb");
  Type("\x03");  // the interrupt key, as the terminal sends it
  ASSERT_TRUE(Expect("Canceled")) << output_;
  ASSERT_TRUE(Expect("You: ")) << output_;
  Type("\x03");  // at the prompt it only shows ^C
  ASSERT_TRUE(Expect("^C")) << output_;
  ASSERT_TRUE(Expect("You: ")) << output_;
  Type(">>>\r");
  Type("\\c\r");
  ASSERT_TRUE(Expect("Input canceled")) << output_;
  ASSERT_TRUE(Expect("You: ")) << output_;
  Type("\x04");  // end of input ends the console
  EXPECT_EQ(WaitExit(), 0) << output_;
  // Neither the interrupt at the prompt nor the canceled block has sent anything to the model.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(Console, EndOfInputAtTheIterationQuestionStops) {
  // Replaces the configuration from SetUp before the start. With one iteration allowed, the tool
  // call uses it up and the console has to ask whether to go on.
  dir.Write("tarnwick.toml", "[agent]\nname = \"bot\"\n[llm]\nmax_iterations = 1\n[[terminals]]\ntype = \"console\"\n");
  fake.Enqueue({.tool_calls = {{"call_1", "missing_tool", "{}"}}});
  // Queued so that a turn that wrongly went on would get an answer; the request count of 1 at the
  // end shows that it stayed unused.
  fake.Enqueue({.text = "should not be asked"});
  Start();
  ASSERT_TRUE(Expect("You: ")) << output_;
  Type("go\r");
  ASSERT_TRUE(Expect("Enter 3 or 'stop' to exit")) << output_;
  Type("\x04");  // end of input while the question waits: the turn stops
  ASSERT_TRUE(Expect("You: ")) << output_;
  Type("\x04");
  EXPECT_EQ(WaitExit(), 0) << output_;
  // Asked once: the end of input is an answer, not a reason to ask again.
  size_t first = output_.find("Maximum iteration count");
  EXPECT_EQ(output_.find("Maximum iteration count", first + 1), std::string::npos) << output_;
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
}  // namespace tarnwick
