// The agent's own CPU per model/tool iteration of the conversation loop,
// beside the scripted model server's CPU per request in the same run, and
// the peak memory of the whole run.
#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "session/session.h"
#include "support/fake_openai.h"
#include "support/fake_toolkit.h"
#include "support/scoped.h"
#include "toolkit/args.h"

using namespace tarnwick;

namespace {

constexpr int kIterations = 300;
constexpr int kRounds = 3;

// The agent runs the turn on this thread: model calls, tool calls, events.
int64_t ThreadCpuNs() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct Round {
  double agent_us;   // agent CPU per iteration
  double server_us;  // server CPU per request
  size_t history;
};

// One conversation of kIterations model/tool steps with a fresh session.
Round RunConversation(testing::FakeOpenAI& fake) {
  for (int i = 0; i < kIterations; ++i) {
    fake.Enqueue({.text = "Step " + std::to_string(i) + ", reading the next file.",
                  .tool_calls = {{"call_" + std::to_string(i), "read", R"({"path":"notes/)" + std::to_string(i) + R"(.txt"})"}}});
  }
  fake.Enqueue({.text = "All files read."});
  auto toolkit = std::make_shared<testing::FakeToolkit>();
  toolkit->Tool("read", [](const Context&, const Json& args) -> Result<mcp::CallToolResult> {
    return toolkit::textResult("contents of " + toolkit::getString(args, "path"));
  });
  config::LLMConfig llm;
  llm.base_url = fake.base_url();
  llm.api_key = "k";
  llm.model = "bench";
  llm.max_iterations = kIterations + 1;
  auto session = session::Session::New(toolkit, std::make_shared<const config::LLMConfig>(llm),
                                       {"You are a careful assistant that reads files."});
  session->silent = true;

  size_t requests_before = fake.request_count();
  int64_t cpu_before = ThreadCpuNs();
  int64_t server_before = fake.server_cpu_ns();
  Result<std::string> answer = session->ProcessMessage(Context::Background(), "Read all the notes.");
  int64_t agent_cpu = ThreadCpuNs() - cpu_before;
  int64_t server_cpu = fake.server_cpu_ns() - server_before;
  if (!answer.ok()) {
    std::fprintf(stderr, "turn failed: %s\n", answer.error().ToString().c_str());
    std::exit(1);
  }
  size_t requests = fake.request_count() - requests_before;
  return Round{agent_cpu / 1000.0 / kIterations, server_cpu / 1000.0 / static_cast<double>(requests),
               session->history.size()};
}

}  // namespace

int main() {
  testing::TempDir home;
  testing::ScopedEnv env;
  env.Set("HOME", home.path());
  testing::ScopedChdir in(home.path());
  testing::FakeOpenAI fake;
  fake.set_recording(false);

  // The console lines are part of the agent's work; they go to /dev/null here.
  int saved_stdout = ::dup(STDOUT_FILENO);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  std::vector<Round> rounds;
  for (int i = 0; i < kRounds; ++i) rounds.push_back(RunConversation(fake));
  ::dup2(saved_stdout, STDOUT_FILENO);

  std::sort(rounds.begin(), rounds.end(),
            [](const Round& a, const Round& b) { return a.agent_us / a.server_us < b.agent_us / b.server_us; });
  const Round& median = rounds[rounds.size() / 2];
  rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%d conversations of %d model/tool iterations (history grows to %zu messages); median round:\n", kRounds,
              kIterations, median.history);
  std::printf("agent CPU per iteration       %8.1f us\n", median.agent_us);
  std::printf("model server CPU per request  %8.1f us   (agent/server %.2f)\n", median.server_us,
              median.agent_us / median.server_us);
  std::printf("peak resident memory          %8.1f MB\n", ru.ru_maxrss / 1024.0);
  return 0;
}
