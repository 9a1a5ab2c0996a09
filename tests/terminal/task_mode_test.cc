// Task mode end to end: the binary against the scripted model server.
#include "base/file.h"
#include <sys/stat.h>
#include "base/json.h"
#include "support/binary.h"

#include <signal.h>

#include <map>
#include <thread>

namespace tarnwick {
namespace {

using TaskMode = testing::BinaryTest;

// Reduces the report's events to their types in order, so a test can compare the whole sequence at
// once.
std::vector<std::string> Types(const Json& report) {
  std::vector<std::string> types;
  for (const Json& e : report["events"]) types.push_back(e["type"]);
  return types;
}

TEST_F(TaskMode, SuccessfulTaskWritesTheReport) {
  dir.Write("tarnwick.toml", "[agent]\nname = \"bot\"\n");
  fake.Enqueue({.text = "The build is fixed."});
  // The words after the options are joined with single spaces into one task, "fix the build".
  RunResult r = Run({"--task-report-file", "report.json", "fix", "the", "build"});
  EXPECT_EQ(r.status.code, 0) << r.out;
  EXPECT_NE(r.out.find("Task report saved to: report.json"), std::string::npos);
  EXPECT_EQ(fake.requests()[0]["messages"].back()["content"], "fix the build");
  // The raw text is kept beside the parsed report because the order of the keys is checked by
  // their positions in it.
  std::string text = *ReadFile(dir.Path("report.json"));
  Json report = *ParseJson(text);
  EXPECT_EQ(report["result"], "The build is fixed.");
  // On success the error key is absent, not empty.
  EXPECT_FALSE(report.contains("error"));
  EXPECT_EQ(Types(report), (std::vector<std::string>{"user_message", "llm_start", "llm_response", "done"}));
  EXPECT_EQ(report["events"][0]["terminal_type"], "task");
  EXPECT_EQ(report["events"][0]["agent_name"], "bot");
  EXPECT_EQ(report["usage"]["llm_success_count"], 1);
  // The chat record outlives the process, and the report says where to find it.
  EXPECT_TRUE(FileExists(report["chat_save_path"]));
  struct stat st;
  ::stat(dir.Path("report.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the report holds the conversation
  // Keys in their order.
  EXPECT_LT(text.find("\"chat_id\""), text.find("\"chat_save_path\""));
  EXPECT_LT(text.find("\"chat_save_path\""), text.find("\"result\""));
  EXPECT_LT(text.find("\"result\""), text.find("\"events\""));
  EXPECT_LT(text.find("\"events\""), text.find("\"usage\""));
}

// The answer is rendered for the terminal: quotes nested a hundred thousand
// deep took a call per level there and overflowed the stack.
TEST_F(TaskMode, ADeeplyNestedAnswerIsShown) {
  std::string answer;
  for (int i = 0; i < 100000; ++i) answer += "> ";
  fake.Enqueue({.text = answer + "deepest"});
  RunResult r = Run({"--task", "nest"});
  EXPECT_EQ(r.status.code, 0) << r.out.substr(0, 300);
  EXPECT_NE(r.out.find("deepest"), std::string::npos);
}

// A streamed answer's counts come from the model: one written as a decimal
// past a 64-bit integer was cast to one, which is undefined (the sanitizer
// build's binary stops there).
TEST_F(TaskMode, AStreamedCountPastAnIntegerIsNoCount) {
  dir.Write("tarnwick.toml", "[llm]\nstream = true\n");
  fake.Enqueue({.raw_stream = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"streamed\"}}]}\n\n"
                              "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5.5e42,\"completion_tokens\":1e300,"
                              "\"total_tokens\":-1e19}}\n\n"
                              "data: [DONE]\n\n"});
  RunResult r = Run({"--task", "count", "--task-report-file", "r.json"});
  EXPECT_EQ(r.status.code, 0) << r.out.substr(0, 300);
  Json report = *ReadJsonFile(dir.Path("r.json"));
  EXPECT_EQ(report["result"], "streamed");
}

TEST_F(TaskMode, UnreachableModelFailsWithStatusOne) {
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without a model server.
  dir.Write("tarnwick.toml", "[llm]\nbase_url = \"http://127.0.0.1:1/v1\"\n");
  // The --task option wins over loose words: the user message recorded below is "hello" alone.
  RunResult r = Run({"--task", "hello", "--task-report-file", "r.json", "ignored", "words"});
  EXPECT_EQ(r.status.code, 1);
  Json report = *ReadJsonFile(dir.Path("r.json"));
  EXPECT_EQ(report["result"], "");
  // Calling rfind with position 0 tries only the start of the string, so this is a prefix test.
  EXPECT_EQ(report["error"].get<std::string>().rfind("OpenAI API error: ", 0), 0u);
  // There is no llm_response, yet the failed task still closes with done.
  EXPECT_EQ(Types(report), (std::vector<std::string>{"user_message", "llm_start", "done"}));
  EXPECT_EQ(report["events"][0]["data"]["text"], "hello");
  EXPECT_NE(r.out.find(" OpenAI API error: "), std::string::npos);
}

TEST_F(TaskMode, CommandTaskAndReportInAMissingDirectory) {
  dir.Write("tarnwick.toml", "");
  RunResult r = Run({"--task", "/newchat", "--task-report-file", "r.json"});
  EXPECT_EQ(r.status.code, 0);
  Json report = *ReadJsonFile(dir.Path("r.json"));
  EXPECT_EQ(report["result"].get<std::string>().rfind(" New chat started (chat_id: ", 0), 0u);
  // The command was carried out without a model request, so nothing had to be queued for it.
  EXPECT_EQ(fake.request_count(), 0u);

  fake.Enqueue({.text = "done"});
  // The missing directories are not created. The failed write is only printed.
  RunResult missing = Run({"--task", "go", "--task-report-file", "no/such/dir/r.json"});
  EXPECT_EQ(missing.status.code, 0);  // the task's own outcome decides
  EXPECT_NE(missing.out.find("Failed to write task report: "), std::string::npos);
}

TEST_F(TaskMode, SignalCancelsTheTaskAndStillReports) {
  dir.Write("tarnwick.toml", "");
  // The model server takes the request but does not answer, so the task is still waiting when the
  // signal comes.
  fake.Enqueue({.hang = true});
  Result<Child> child = Child::Spawn(Spawn({"--task", "wait", "--task-report-file", "r.json"}));
  ASSERT_TRUE(child.ok());
  // Waits up to 500 * 10 ms, or 5 seconds, for the model request, so that the signal interrupts a
  // running call and not the start-up.
  for (int i = 0; i < 500 && fake.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child->pid(), SIGTERM);
  Result<ExitStatus> status = child->Wait();
  // A cancelled task counts as failed, but its report is written before the process exits.
  EXPECT_EQ(status->code, 1);
  Json report = *ReadJsonFile(dir.Path("r.json"));
  EXPECT_EQ(report["error"], "context canceled");
  EXPECT_EQ(Types(report).back(), "done");
}

// A scripted model uses the git and memory toolkits through the real binary.
TEST_F(TaskMode, GitAndMemoryToolkitsEndToEnd) {
  std::string repo = dir.Write("work/app/README", "one\n");
  // Write gives back the file's path; cutting off the last component leaves the repository
  // directory.
  repo = repo.substr(0, repo.rfind('/'));
  // Runs git in the repository and returns its standard output. It uses EXPECT because ASSERT
  // cannot be used in a lambda that returns a value.
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    SpawnOptions spawn{.argv = args, .dir = repo};
    Result<RunResult> r = RunProcess(Context::Background(), spawn);
    EXPECT_TRUE(r.ok() && r->status.ok()) << r->err;
    return r.ok() ? r->out : "";
  };
  git({"init", "-q", "-b", "main"});
  // An identity in the repository itself lets the commits work on machines without a global git
  // configuration.
  git({"config", "user.name", "T"});
  git({"config", "user.email", "t@example.com"});
  git({"add", "README"});
  git({"commit", "-q", "-m", "first"});
  // This uncommitted second line is what git_diff has to show and git_commit has to record.
  dir.Write("work/app/README", "one\ntwo\n");
  // The repository app lies one level below work, within the discovery level given to the git
  // server.
  dir.Write("tarnwick.toml",
            "[agent]\nname = \"bot\"\n"
            "[[mcp.servers]]\nname = \"git\"\nendpoint = \"git -write-access -discover-level 1 work\"\n"
            "[[mcp.servers]]\nname = \"memory\"\nendpoint = \"memory\"\n");
  auto call = [](std::string id, std::string name, Json args) {
    // Tool arguments travel as a JSON string, hence the dump.
    return testing::ScriptedToolCall{std::move(id), std::move(name), args.dump()};
  };
  // Each Enqueue is one model reply, and its calls run before the next reply is requested. The
  // memory_update without an id creates an entry, which gets id 1 in the new notebook; c7 and c9
  // rely on that number.
  fake.Enqueue({.tool_calls = {call("c1", "git_list_repositories", Json::object()),
                               call("c2", "memory_update", {{"title", "Stack"}, {"content", "C++"}, {"path", "/app"}})}});
  fake.Enqueue({.tool_calls = {call("c3", "git_diff", Json::object()), call("c4", "memory_tree", Json::object())}});
  // The commit needs the file that git_add stages, so the calls of one reply must take effect in
  // the order given.
  fake.Enqueue({.tool_calls = {call("c5", "git_add", {{"repo_path", repo}, {"files", "README"}}),
                               call("c6", "git_commit", {{"repo_path", repo}, {"message", "second line"}})}});
  // Order matters here too: the entry moves to /app/decisions, is listed under the prefix /app,
  // and only then is deleted.
  fake.Enqueue({.tool_calls = {call("c7", "memory_update", {{"id", 1}, {"path", "/app/decisions"}}),
                               call("c8", "memory_tree", {{"prefix", "/app"}}), call("c9", "memory_delete", {{"id", 1}})}});
  fake.Enqueue({.text = "Committed and noted."});
  RunResult r = Run({"--task", "commit the change", "--task-report-file", "report.json"});
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  Json report = *ReadJsonFile(dir.Path("report.json"));
  EXPECT_EQ(report["result"], "Committed and noted.");
  // Collects the tool results by call id, so each can be checked without regard to its place among
  // the events.
  std::map<std::string, std::string> results;
  for (const Json& e : report["events"]) {
    if (e["type"] == "tool_result") results[e["data"]["id"]] = e["data"]["result"];
  }
  EXPECT_EQ(results["c1"], "Available repositories (1):\n\n1. app (" + repo + ")\n");
  EXPECT_EQ(results["c2"], "Memory entry created with id 1.");
  EXPECT_NE(results["c3"].find("+two"), std::string::npos) << results["c3"];
  EXPECT_NE(results["c4"].find("\"title\": \"Stack\""), std::string::npos) << results["c4"];
  EXPECT_NE(results["c6"].find("second line"), std::string::npos) << results["c6"];
  EXPECT_EQ(results["c7"], "Memory entry 1 updated.");
  EXPECT_NE(results["c8"].find("\"path\": \"/app/decisions\""), std::string::npos) << results["c8"];
  EXPECT_EQ(results["c9"], "Memory entry 1 deleted.");
  // Asks git itself, so the commit is proven by the repository and not just by the tool's answer.
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "second line\n");
  // The notebook lives beside the configuration, readable by its owner only.
  struct stat st;
  // The file name comes from the agent name "bot". The database remains even though its only entry
  // was deleted.
  ASSERT_EQ(::stat(dir.Path("memories/bot-memory.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tarnwick
