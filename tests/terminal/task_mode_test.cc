// Task mode end to end: the binary against the scripted model server.
#include "base/file.h"
#include <sys/stat.h>
#include "base/json.h"
#include "support/binary.h"

#include <signal.h>

#include <thread>

namespace tarnwick {
namespace {

using TaskMode = testing::BinaryTest;

std::vector<std::string> Types(const Json& report) {
  std::vector<std::string> types;
  for (const Json& e : report["events"]) types.push_back(e["type"]);
  return types;
}

TEST_F(TaskMode, SuccessfulTaskWritesTheReport) {
  dir.Write("tarnwick.toml", "[agent]\nname = \"bot\"\n");
  fake.Enqueue({.text = "The build is fixed."});
  RunResult r = Run({"--task-report-file", "report.json", "fix", "the", "build"});
  EXPECT_EQ(r.status.code, 0) << r.out;
  EXPECT_NE(r.out.find("Task report saved to: report.json"), std::string::npos);
  EXPECT_EQ(fake.requests()[0]["messages"].back()["content"], "fix the build");
  std::string text = *ReadFile(dir.Path("report.json"));
  Json report = *ParseJson(text);
  EXPECT_EQ(report["result"], "The build is fixed.");
  EXPECT_FALSE(report.contains("error"));
  EXPECT_EQ(Types(report), (std::vector<std::string>{"user_message", "llm_start", "llm_response", "done"}));
  EXPECT_EQ(report["events"][0]["terminal_type"], "task");
  EXPECT_EQ(report["events"][0]["agent_name"], "bot");
  EXPECT_EQ(report["usage"]["llm_success_count"], 1);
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

TEST_F(TaskMode, UnreachableModelFailsWithStatusOne) {
  dir.Write("tarnwick.toml", "[llm]\nbase_url = \"http://127.0.0.1:1/v1\"\n");
  RunResult r = Run({"--task", "hello", "--task-report-file", "r.json", "ignored", "words"});
  EXPECT_EQ(r.status.code, 1);
  Json report = *ReadJsonFile(dir.Path("r.json"));
  EXPECT_EQ(report["result"], "");
  EXPECT_EQ(report["error"].get<std::string>().rfind("OpenAI API error: ", 0), 0u);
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
  EXPECT_EQ(fake.request_count(), 0u);

  fake.Enqueue({.text = "done"});
  RunResult missing = Run({"--task", "go", "--task-report-file", "no/such/dir/r.json"});
  EXPECT_EQ(missing.status.code, 0);  // the task's own outcome decides
  EXPECT_NE(missing.out.find("Failed to write task report: "), std::string::npos);
}

TEST_F(TaskMode, SignalCancelsTheTaskAndStillReports) {
  dir.Write("tarnwick.toml", "");
  fake.Enqueue({.hang = true});
  Result<Child> child = Child::Spawn(Spawn({"--task", "wait", "--task-report-file", "r.json"}));
  ASSERT_TRUE(child.ok());
  for (int i = 0; i < 500 && fake.request_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child->pid(), SIGTERM);
  Result<ExitStatus> status = child->Wait();
  EXPECT_EQ(status->code, 1);
  Json report = *ReadJsonFile(dir.Path("r.json"));
  EXPECT_EQ(report["error"], "context canceled");
  EXPECT_EQ(Types(report).back(), "done");
}

}  // namespace
}  // namespace tarnwick
