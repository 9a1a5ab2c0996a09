// Signing in to an MCP server that requires it, through the binary: a person
// against the official SDK's authorization server (peers/mcp_auth_server.mjs;
// the test's BROWSER follows the authorization address the way a browser
// would, redirect included), a machine against oidc-provider
// (peers/mcp_oidc_server.mjs), both behind the SDK's bearer middleware.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/strings.h"
#include "http/client.h"
#include "support/binary.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

const std::string kTestsDir = TARNWICK_TESTS_DIR;

// Follows the address like a browser and notes each use in browser.log.
constexpr const char* kBrowser = R"(#!/usr/bin/env python3
import sys, urllib.request
with open(sys.argv[0] + ".log", "a") as log:
    log.write(sys.argv[1] + "\n")
urllib.request.urlopen(sys.argv[1], timeout=20).read()
)";

// Notes the address and leaves it for the test to follow later.
constexpr const char* kPatientBrowser = R"(#!/bin/sh
echo "$1" > "$0.url"
)";

// StartPeer must come first in a test, as it sets the addresses and writes the configuration the
// binary reads. Each WhoAmI is a separate run of the binary, while the peer with its counters and
// the home directory with the kept token last for the whole test. That is how one run can be
// checked against the one before.
class McpSignIn : public testing::BinaryTest {
 protected:
  // Starts the peer; its MCP endpoint and issuer.
  void StartPeer(std::vector<std::pair<std::string, std::string>> env = {}, std::string entry = "",
                 std::string script = "mcp_auth_server.mjs") {
    // stdout is left alone because the peer reports its addresses there; stderr is dropped.
    SpawnOptions o{.argv = {"node", kTestsDir + "/peers/" + script}, .dir = kTestsDir, .err = Stdio::kNull};
    o.env = EnvironWith(env);
    peer.emplace(std::move(Child::Spawn(o).value()));
    // The peer's first line is a JSON object with its addresses, so reading it both waits for the
    // start and tells where to connect. A peer silent for 20 seconds fails the test.
    LineReader lines(peer->stdout_fd().get());
    Context ctx = Context::WithTimeout(Context::Background(), 20s);
    Result<std::optional<std::string>> line = lines.ReadLine(ctx);
    ASSERT_TRUE(line.ok() && line->has_value());
    Json urls = ParseJson(**line).value();
    mcp_url = urls["mcp"];
    issuer = urls["issuer"];
    // The entry follows straight after the endpoint line, so bare keys in it belong to this
    // server. An entry that opens with a table header of its own, as the console test's does, ends
    // the server's table.
    dir.Write("tarnwick.toml", "[[mcp.servers]]\nname = \"signed\"\nendpoint = \"" + mcp_url + "\"\n" + entry);
    dir.Write("browser", kBrowser);
    ::chmod(dir.Path("browser").c_str(), 0700);
  }

  // Asks the peer how many registrations, authorizations, refreshes and calls it has seen. The
  // issuer ends in a slash, so "stats" is simply appended. A failed request gives a null Json,
  // which equals no expected count.
  Json Stats() {
    http::Client client;
    Result<http::Response> r = client.Do(Context::Background(), {.url = issuer + "stats"});
    return r.ok() ? ParseJson(r->body).value_or(Json()) : Json();
  }

  // A task that calls the server's whoami tool; the tool's answer as the model saw it.
  std::string WhoAmI(RunResult* out = nullptr, std::vector<std::string> env = {}) {
    // The scripted model first asks for the tool and then, once it has been sent the tool's
    // result, ends the task with "done".
    fake.Enqueue({.tool_calls = {{"c1", "whoami", "{}"}}});
    fake.Enqueue({.text = "done"});
    // The fake model keeps the requests of earlier runs in the same test. On a second run before
    // is 2, and the request with the tool's result is at index 3.
    size_t before = fake.request_count();
    SpawnOptions spawn = Spawn({"--task", "who am I"});
    spawn.env->push_back("BROWSER=" + dir.Path("browser"));
    spawn.env->insert(spawn.env->end(), env.begin(), env.end());
    RunOptions run;
    run.timeout = 60s;
    Result<RunResult> r = RunProcess(Context::Background(), spawn, run);
    EXPECT_TRUE(r.ok());
    // Copied before the exit code is checked, so the caller can print the output of a failed run
    // too.
    if (out != nullptr && r.ok()) *out = *r;
    EXPECT_EQ(r->status.code, 0) << r->out << r->err;
    // Without a second request no tool result was sent back, and the index below would run past
    // the end.
    if (fake.request_count() < before + 2) return "";
    // The run's second request repeats the conversation so far, with the tool's result as its last
    // message.
    Json messages = fake.requests()[before + 1]["messages"];
    return messages.back().value("content", "");
  }

  // The browser script adds one line for each use, so newlines are uses. No log file means it was
  // never started.
  int BrowserUses() {
    std::string log = ReadFile(dir.Path("browser.log")).value_or("");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  // Returns whichever entry the directory gives first, which is enough while one server's token is
  // kept. The result is "" when the folder is absent or empty.
  std::string TokenFile() {
    std::string folder = home.Path(".tarnwick/mcp-auth");
    if (!std::filesystem::is_directory(folder)) return "";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) return entry.path().string();
    return "";
  }

  // Kept in the fixture so that the peer outlives StartPeer and serves each run of the binary in
  // the test.
  std::optional<Child> peer;
  std::string mcp_url, issuer;
};

TEST_F(McpSignIn, SignsInOnceThenReusesTheKeptToken) {
  StartPeer();
  RunResult first;
  EXPECT_EQ(WhoAmI(&first).rfind("client ", 0), 0u) << first.out;
  // This is a new process that knows the token only from the file the first run left.
  EXPECT_NE(WhoAmI().find("with mcp:tools"), std::string::npos);  // the scope the resource names
  Json stats = Stats();
  // One registration and one authorization against two calls: the second run went through on the
  // kept token, without asking the person again.
  EXPECT_EQ(stats["registrations"], 1);
  EXPECT_EQ(stats["authorizations"], 1);
  EXPECT_EQ(stats["calls"], 2);
  EXPECT_EQ(BrowserUses(), 1);
  EXPECT_NE(first.out.find("waits for you to sign in at " + issuer + "authorize?"), std::string::npos) << first.out;

  // Kept privately, and never shown.
  std::string file = TokenFile();
  ASSERT_FALSE(file.empty());
  struct stat st;
  ::stat(file.c_str(), &st);
  // The mask removes the file type bits from st_mode and leaves the permissions: read and write
  // for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(home.Path(".tarnwick/mcp-auth").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  Json kept = ReadJsonFile(file).value();
  std::string token = kept["access_token"];
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(kept["resource"], mcp_url);
  EXPECT_EQ(first.out.find(token), std::string::npos);
  EXPECT_EQ(first.err.find(token), std::string::npos);
  EXPECT_EQ(first.out.find(kept["refresh_token"].get<std::string>()), std::string::npos);
}

// The console starts while the server waits for the person; its tools join
// when the sign-in completes, and the next turn can call them.
TEST_F(McpSignIn, AServerWaitingForItsSignInJoinsAfterTheStart) {
  // The configured console terminal lets the test type turns into the agent while it runs.
  StartPeer({}, "\n[[terminals]]\ntype = \"console\"\n");
  // This script just stores the address, so the sign-in stays open until the test follows it
  // further down.
  dir.Write("patient", kPatientBrowser);
  ::chmod(dir.Path("patient").c_str(), 0700);
  SpawnOptions spawn = Spawn({});
  spawn.env->push_back("BROWSER=" + dir.Path("patient"));
  spawn.in = Stdio::kPipe;
  spawn.err = Stdio::kNull;
  Child agent = std::move(Child::Spawn(spawn).value());
  LineReader lines(agent.stdout_fd().get());
  // Holds what has been read since the start and is never cleared. So until() also finds text that
  // came earlier, and the positions of two messages can be compared.
  std::string out;
  auto type = [&](const std::string& text) {
    return ::write(agent.stdin_fd().get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  // Reads lines until the text has been seen. The 20 seconds cover the whole wait, not each line;
  // running out of time or output gives false.
  auto until = [&](const std::string& text) {
    Context ctx = Context::WithTimeout(Context::Background(), 20s);
    while (out.find(text) == std::string::npos) {
      Result<std::optional<std::string>> line = lines.ReadLine(ctx);
      if (!line.ok() || !line->has_value()) return false;
      out += **line + "\n";
    }
    return true;
  };
  ASSERT_TRUE(until("Starting Console terminal")) << out;
  // The smaller position shows that the notice came before the terminal started, so the start did
  // not wait for the sign-in.
  EXPECT_LT(out.find("waits for you to sign in at " + issuer + "authorize?"), out.find("Starting Console terminal"))
      << out;
  EXPECT_EQ(Stats()["calls"], 0);
  // The browser runs as a process of its own and may be slower than the console, so its file gets
  // up to 5 seconds (100 times 50 ms) to appear.
  for (int i = 0; i < 100 && !std::filesystem::exists(dir.Path("patient.url")); ++i) std::this_thread::sleep_for(50ms);

  std::string url = std::string(TrimSpace(ReadFile(dir.Path("patient.url")).value_or("")));
  ASSERT_FALSE(url.empty());
  // Plays the person who signs in late: the ordinary browser script opens the stored address and
  // follows the redirect that completes the sign-in.
  ASSERT_TRUE(RunProcess(Context::Background(), {.argv = {dir.Path("browser"), url}}).value().status.ok());
  // The turn must not begin before this message, or it could start without the whoami tool.
  ASSERT_TRUE(until("they join the agent's tools")) << out;

  // Queued before the line is typed, because the agent may ask the model as soon as it reads it.
  fake.Enqueue({.tool_calls = {{"c1", "whoami", "{}"}}});
  fake.Enqueue({.text = "done"});
  ASSERT_TRUE(type("who am I\n"));
  ASSERT_TRUE(until("done")) << out;
  ASSERT_EQ(fake.request_count(), 2u);
  EXPECT_EQ(fake.requests()[1]["messages"].back().value("content", "").rfind("client ", 0), 0u);
  ASSERT_TRUE(type("/exit\n"));
  EXPECT_EQ(agent.Wait().value().code, 0);
  EXPECT_EQ(Stats()["authorizations"], 1);
}

TEST_F(McpSignIn, AnExpiredTokenIsRefreshedWithoutSigningInAgain) {
  StartPeer({{"TOKEN_SECONDS", "2"}});
  EXPECT_EQ(WhoAmI().rfind("client ", 0), 0u);
  std::this_thread::sleep_for(2500ms);  // the kept token is out of date now
  EXPECT_EQ(WhoAmI().rfind("client ", 0), 0u);
  Json stats = Stats();
  EXPECT_EQ(stats["authorizations"], 1);
  // At least one rather than exactly one: tokens that last 2 seconds may need another refresh when
  // a run is slow.
  EXPECT_GE(stats["refreshes"], 1);
  EXPECT_EQ(BrowserUses(), 1);
}

TEST_F(McpSignIn, MetadataForAnotherResourceIsRefusedBeforeAnyRequest) {
  StartPeer({{"WRONG_RESOURCE", "1"}});
  RunResult r;
  // The tool's answer doesn't matter here, but WhoAmI still expects exit code 0: a server that is
  // refused must not make the task fail.
  WhoAmI(&r);
  EXPECT_NE(r.out.find("not signing in"), std::string::npos) << r.out;
  Json stats = Stats();
  EXPECT_EQ(stats["registrations"], 0);
  EXPECT_EQ(stats["authorizations"], 0);
  EXPECT_EQ(BrowserUses(), 0);
}

TEST_F(McpSignIn, AMachineClientGetsItsTokenWithoutABrowser) {
  const std::string secret = "machine-basic-secret-0123456789abcdef";
  // The file holds the text ${MACHINE_SECRET} as it stands; the value comes from the environment
  // given to WhoAmI below.
  StartPeer({},
            "oauth_grant = \"client_credentials\"\noauth_client_id = \"machine-basic\"\n"
            "oauth_client_secret = \"${MACHINE_SECRET}\"\n",
            "mcp_oidc_server.mjs");
  RunResult r;
  EXPECT_EQ(WhoAmI(&r, {"MACHINE_SECRET=" + secret}), "client machine-basic with mcp:tools") << r.out;
  EXPECT_EQ(BrowserUses(), 0);
  Json kept = ReadJsonFile(TokenFile()).value();
  EXPECT_EQ(kept["auth_method"], "client_secret_basic");
  EXPECT_EQ(kept["client_secret"], "");  // the configuration's secret stays there
  for (const std::string& secret_text : {secret, kept["access_token"].get<std::string>()}) {
    EXPECT_EQ(r.out.find(secret_text), std::string::npos);
    EXPECT_EQ(r.err.find(secret_text), std::string::npos);
  }
}

// Without a shared secret: the client signs its assertion with its own key.
TEST_F(McpSignIn, AMachineClientSignsItsAssertionWithItsKey) {
  struct Key {
    std::string client, generate;
  } keys[] = {{"machine-es", "openssl ecparam -name prime256v1 -genkey -noout -out es.pem"},
              {"machine-rs", "openssl genrsa -out rs.pem 2048"}};
  for (const Key& k : keys) {
    // "machine-" is 8 characters long, so "machine-es" gives "es" and "machine-rs" gives "rs", the
    // names of the key files.
    std::string name = k.client.substr(8, 2);
    RunResult made =
        RunProcess(
            Context::Background(),
            {.argv = {"sh", "-c", k.generate + " && openssl pkey -in " + name + ".pem -pubout -out " + name + ".pub"},
             .dir = dir.path()})
            .value();
    ASSERT_TRUE(made.status.ok()) << made.err;
  }
  // Started after the keys are made, because the peer is given the paths of both public halves.
  // One peer serves both clients.
  StartPeer({{"JWT_EC_PUBLIC", dir.Path("es.pub")}, {"JWT_RSA_PUBLIC", dir.Path("rs.pub")}}, "", "mcp_oidc_server.mjs");
  for (const Key& k : keys) {
    SCOPED_TRACE(k.client);
    // Drops the token of the previous client, so that this one has to get its own and TokenFile
    // finds a single file.
    std::filesystem::remove_all(home.Path(".tarnwick/mcp-auth"));
    // Replaces the configuration StartPeer wrote, since each client has its own id and key. The
    // key is named relative to the test's directory, as in "es.pem".
    dir.Write("tarnwick.toml", "[[mcp.servers]]\nname = \"signed\"\nendpoint = \"" + mcp_url +
                                   "\"\noauth_grant = \"client_credentials\"\noauth_client_id = \"" + k.client +
                                   "\"\noauth_private_key = \"" + k.client.substr(8, 2) + ".pem\"\n");
    RunResult r;
    EXPECT_EQ(WhoAmI(&r), "client " + k.client + " with mcp:tools") << r.out;
    EXPECT_EQ(ReadJsonFile(TokenFile()).value()["auth_method"], "private_key_jwt");
  }
  EXPECT_EQ(BrowserUses(), 0);
}

}  // namespace
}  // namespace tarnwick
