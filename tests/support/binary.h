// Runs the tarnwick binary as a child process in a directory and home of its
// own, with the model settings pointing at a scripted model server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/subprocess.h"
#include "support/fake_openai.h"
#include "support/scoped.h"

namespace tarnwick::testing {

// Env builds the child's environment, Spawn adds the command line and directory, and Run starts it
// and waits. As gtest makes a fresh fixture object for each test, no test shares its directories
// or fake server with another.
class BinaryTest : public ::testing::Test {
 protected:
  std::vector<std::string> Env() const {
    std::vector<std::pair<std::string, std::string>> vars = {{"HOME", home.path()},
                                                             {"OPENAI_MODEL", ""},
                                                             {"AI_MODEL", ""},
                                                             {"OPENAI_API_KEY", "sk-test"},
                                                             {"OPENAI_BASE_URL", fake.base_url()},
                                                             {"TERM_PROGRAM", "test"}};
    return EnvironWith(vars);
  }

  SpawnOptions Spawn(std::vector<std::string> args, std::string cwd = "") const {
    SpawnOptions spawn;
    spawn.argv = {TARNWICK_BINARY};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    // An empty cwd means the fixture's own directory, not the directory the test process runs in.
    spawn.dir = cwd.empty() ? dir.path() : cwd;
    spawn.env = Env();
    return spawn;
  }

  RunResult Run(std::vector<std::string> args, const std::string& input = "", std::string cwd = "") {
    RunOptions run;
    run.input = input;
    run.timeout = std::chrono::seconds(20);
    Result<RunResult> r = RunProcess(Context::Background(), Spawn(std::move(args), std::move(cwd)), run);
    // EXPECT_TRUE and not ASSERT_TRUE, because the latter returns without a value and can't
    // compile here. A run that fails to start marks the test failed and yields a default
    // RunResult.
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : RunResult{};
  }

  TempDir dir, home;
  FakeOpenAI fake;
};

}  // namespace tarnwick::testing
