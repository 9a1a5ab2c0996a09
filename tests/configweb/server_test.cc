/*
 * Runs the configuration editor's server inside the test process and talks to it over HTTP. The
 * fixture starts it on a thread of its own with a fresh directory, waits for its port, and cancels
 * its context at the end. Tests send requests through Do and then look at both the answer and the
 * file on disk, because a refused request must leave the file as it was. The file is the state
 * that requests within one test share, so their order matters.
 */
#include "configweb/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "http/client.h"
#include "support/scoped.h"

namespace tarnwick::configweb {
namespace {

using namespace std::chrono_literals;

// Fixed so that Do can send it by default, and so that a test can build near misses from it, such
// as a changed last digit or one digit too many.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Holds one running server per test. The server thread uses these members through this, so
// TearDown has to join it before they are destroyed.
class ConfigServerTest : public ::testing::Test {
 protected:
  // Sets every server option before the thread starts, since Start reads them on that thread. Port
  // 0 lets the system choose a free port, which Start reports through the callback.
  void SetUp() override {
    path = dir.path() + "/tarnwick.toml";
    server.config_path = path;
    server.port = 0;
    server.access_token = kToken;
    server.open_browser = false;
    // Start runs until this context is canceled, so it has to be one that TearDown can cancel.
    ctx = Context::WithCancel(Context::Background());
    thread = std::thread([this] { result = server.Start(ctx, [this](int p) { port = p; }); });
    // Waits at most 300 times 10 ms, about 3 seconds. The port stays 0 if Start fails, and the
    // assertion below then stops the test before it sends anything.
    for (int i = 0; i < 300 && port == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(port, 0);
  }
  // The order matters: canceling makes Start return, joining waits for it to store its result, and
  // only then may result be read without a race. A canceled server is expected to end with an ok
  // status.
  void TearDown() override {
    ctx.Cancel();
    thread.join();
    EXPECT_TRUE(result.ok()) << result.error().ToString();
  }
  // Sends one request with the right token unless the caller passes other headers; an empty list
  // sends none. If there is no answer at all, the test fails here and gets a default Response
  // back.
  http::Response Do(const std::string& method, const std::string& target, const std::string& body = "",
                    http::Headers headers = {{kTokenHeader, kToken}}) {
    http::Request req{.method = method,
                      .url = "http://127.0.0.1:" + std::to_string(port) + target,
                      .headers = std::move(headers),
                      .body = body};
    // Turns a server that hangs into a failed test instead of one that does not end.
    req.total_timeout = 10s;
    Result<http::Response> r = http::Client().Do(Context::Background(), req);
    EXPECT_TRUE(r.ok()) << r.error().ToString();
    return r.ok() ? *r : http::Response{};
  }
  mode_t Mode() {
    struct stat st{};
    ::stat(path.c_str(), &st);
    // Keeps the permission bits and drops the file type that st_mode also holds.
    return st.st_mode & 0777;
  }

  // Declared first, so it is destroyed last, after the members that refer to paths inside it.
  tarnwick::testing::TempDir dir;
  std::string path;
  Server server;
  Context ctx;
  std::thread thread;
  Status result = Ok();
  // Written by the server thread while SetUp polls it, hence atomic.
  std::atomic<int> port = 0;
};

// The rows run in order against one file that does not exist at first. The refused posts come
// before the one good save, so the final GET and the check of the file would show any bytes a
// refused request had written. The bodies of 5 << 20 bytes, 5 MiB, are there to exceed the
// server's body limit.
TEST_F(ConfigServerTest, RoutesAndTheirAnswers) {
  const std::string valid = "[llm]\nmodel = \"m\"\n";
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // the start of the body
  } cases[] = {
      {"GET", "/api/config", "", 200, R"({"path":")" + path + R"(","raw":"","cfg":{}})"},
      {"GET", "/api/config/raw", "", 200, ""},
      {"POST", "/api/config", "{}", 400, "body must contain either 'raw' or 'cfg'\n"},
      {"POST", "/api/config", "not json", 400, "invalid JSON body: "},
      {"POST", "/api/config", R"({"raw": 7})", 400, "invalid JSON body: raw must be a string\n"},
      {"POST", "/api/config", R"({"raw": "[llm\nmodel = [1,"})", 400, R"({"error":"invalid TOML: )"},
      {"POST", "/api/config", R"({"raw": "[llm]\nmodel = 1"})", 400, R"({"error":"invalid TOML: )"},
      {"POST", "/api/config", R"({"cfg": {"agent": "x"}})", 400, "invalid JSON body: cfg.agent must be a table\n"},
      {"POST", "/api/config", R"({"cfg": {"terminals": [{"type": "web", "port": "x"}]}})", 400,
       R"({"error":"invalid TOML: )"},
      {"POST", "/api/config/raw", "[llm]\nmodel = [", 400, R"({"error":"invalid TOML: )"},
      {"POST", "/api/config/raw", std::string(5 << 20, '#'), 400, "failed to read body: "},
      {"POST", "/api/config", std::string(5 << 20, ' '), 400, "failed to read body: "},
      {"PUT", "/api/config", "", 405, "method not allowed\n"},
      {"DELETE", "/api/config/raw", "", 405, "method not allowed\n"},
      {"GET", "/api/config/preview", "", 405, "method not allowed\n"},
      {"GET", "/api/other", "", 404, "404 page not found\n"},
      {"GET", "/public/i18n.js", "", 200, "// Page translations"},
      {"GET", "/nothing-here", "", 404, "404 page not found\n"},
      {"POST", "/api/config/raw", valid, 200, R"({"ok":true,"path":")" + path + R"(","bytes":)" + std::to_string(valid.size()) + "}\n"},
      {"GET", "/api/config/raw", "", 200, valid},
  };
  for (const Case& c : cases) {
    http::Response r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body.substr(0, 40) << ": " << r.body;
    // Some answers end in a parser's message, so just the fixed start is compared.
    EXPECT_TRUE(r.body.starts_with(c.answer)) << c.method << " " << c.target << ": " << r.body;
    if (c.status == 405) {
      // A 405 answer has to name the methods that the route does take; the preview takes POST
      // alone.
      EXPECT_EQ(r.Header("Allow"), c.target == "/api/config/preview" ? "POST" : "GET, POST");
    }
    if (c.target == "/api/config" && c.status == 200) {  // the JSON answers' headers
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
    }
  }
  // Nothing refused above reached the file; the last save did, byte for byte.
  EXPECT_EQ(ReadFile(path).value(), valid);
  EXPECT_EQ(Mode(), 0600u);  // a new file holds keys

  // Sent without a token: a browser opening the address cannot add the header, so the page itself
  // must load without it.
  http::Response page = Do("GET", "/", "", {});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>MCP Agent Configuration</title>"), std::string::npos);
}

// A file the program accepts opens in the editor and saves with its
// placeholders as they stand.
TEST_F(ConfigServerTest, FilesWithBarePlaceholdersOpenAndSave) {
  // The server runs in this process, so a variable set here is in its environment too.
  setenv("TW_EDITOR_PORT", "8123", 1);
  const std::string file = "[[terminals]]\ntype = \"web\"\nport = ${TW_EDITOR_PORT}\n";
  ASSERT_TRUE(WriteFileAtomic(path, file, 0600).ok());
  http::Response got = Do("GET", "/api/config");
  ASSERT_EQ(got.status, 200) << got.body;
  Json cfg = ParseJson(got.body).value()["cfg"];
  EXPECT_EQ(cfg["terminals"][0]["port"], "${TW_EDITOR_PORT}");
  // Done by hand as the page would do it, so that the save edits the terminal in the file instead
  // of adding a new one.
  cfg["terminals"][0]["__index"] = 0;
  cfg["terminals"][0]["host"] = "127.0.0.1";
  http::Response saved = Do("POST", "/api/config", Json{{"cfg", cfg}}.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;
  // The port traveled as a JSON string but stays bare in the file, and the new key follows the
  // existing ones.
  EXPECT_EQ(ReadFile(path).value(),
            "[[terminals]]\ntype = \"web\"\nport = ${TW_EDITOR_PORT}\nhost = \"127.0.0.1\"\n");
  unsetenv("TW_EDITOR_PORT");
}

TEST_F(ConfigServerTest, TheApiNeedsThisRunsTokenAndChangesNeedTheSameOrigin) {
  // Mode 0640 differs from the 0600 that a new file gets, so the last check can tell kept bits
  // from default ones.
  ASSERT_TRUE(WriteFileAtomic(path, "[llm]\napi_key = \"sk-secret\"\n", 0640).ok());
  // Covers a token that is missing, empty, wrong in its last digit or one digit too long. PUT
  // without a token gives 403 and not 405, so the token is checked before the method. An origin on
  // localhost with another port counts as foreign even with the right token.
  struct Case {
    std::string method, target, body;
    http::Headers headers;
    int status;
  } cases[] = {
      {"GET", "/api/config", "", {}, 403},
      {"GET", "/api/config/raw", "", {{kTokenHeader, "0123456789abcdef0123456789abcdee"}}, 403},
      {"GET", "/api/config/raw", "", {{kTokenHeader, kToken + std::string("0")}}, 403},
      {"POST", "/api/config/raw", "[llm]\n", {}, 403},
      {"POST", "/api/config", R"({"raw": "[llm]\n"})", {{kTokenHeader, ""}}, 403},
      {"PUT", "/api/config", "", {}, 403},
      // Another site's page, even one on this machine, may not change the file.
      {"POST", "/api/config/raw", "[llm]\n", {{kTokenHeader, kToken}, {"Origin", "http://localhost:9"}}, 403},
      {"POST", "/api/config", R"({"raw": "[llm]\n"})", {{kTokenHeader, kToken}, {"Origin", "http://evil.example"}}, 403},
      {"GET", "/api/config", "", {{kTokenHeader, kToken}, {"Host", "evil.example"}}, 403},
      {"GET", "/api/config/raw", "", {{kTokenHeader, kToken}}, 200},
  };
  for (const Case& c : cases) {
    http::Response r = Do(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (r.status == 403) {
      // A refusal must not carry the file's key in its body either.
      EXPECT_EQ(r.body.find("sk-secret"), std::string::npos);
    }
  }
  EXPECT_EQ(ReadFile(path).value(), "[llm]\napi_key = \"sk-secret\"\n");

  // A save keeps the file's permission bits.
  http::Response saved = Do("POST", "/api/config/raw", "[llm]\nmodel = \"x\"\n",
                            {{kTokenHeader, kToken}, {"Origin", "http://127.0.0.1:" + std::to_string(port)}});
  // Here the Origin names the server's own address and port, so the same kind of request is
  // accepted.
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Mode(), 0640u);
}

TEST_F(ConfigServerTest, TheFormsRecordIsSavedIntoTheFile) {
  const std::string original = "# mine\n[llm]\nmodel = \"m\"   # the model\nconnect_timeout = 9\n\n[[mcp.servers]]\n"
                               "name = \"files\"\nendpoint = \"filesystem\"\ndisallow_agent_event = true\n";
  ASSERT_TRUE(WriteFileAtomic(path, original).ok());
  http::Response loaded = Do("GET", "/api/config");
  ASSERT_EQ(loaded.status, 200);
  Json answer = ParseJson(loaded.body).value();
  EXPECT_EQ(answer["raw"], original);
  Json cfg = answer["cfg"];
  EXPECT_EQ(cfg["mcp"]["servers"][0]["disallow_agent_event"], true);

  // Unchanged: the preview and the save leave the file as it is.
  cfg["mcp"]["servers"][0]["__index"] = 0;
  http::Response preview = Do("POST", "/api/config/preview", EncodeJson(Json{{"cfg", cfg}}));
  ASSERT_EQ(preview.status, 200) << preview.body;
  // The preview answers with the text that a save would produce, which for an unchanged record is
  // the original.
  EXPECT_EQ(ParseJson(preview.body).value()["raw"], original);

  cfg["llm"]["model"] = "n";
  cfg["mcp"]["servers"][0]["args"] = {"/srv"};
  http::Response saved = Do("POST", "/api/config", EncodeJson(Json{{"cfg", cfg}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  std::string text = ReadFile(path).value();
  // Just the value of model changes; the spacing and the comment after it stay, as does
  // connect_timeout. The new args key goes to the end of its server's table.
  EXPECT_EQ(text, "# mine\n[llm]\nmodel = \"n\"   # the model\nconnect_timeout = 9\n\n[[mcp.servers]]\n"
                  "name = \"files\"\nendpoint = \"filesystem\"\ndisallow_agent_event = true\nargs = [\"/srv\"]\n");
  EXPECT_EQ(ParseJson(saved.body).value()["bytes"], text.size());

  // A file that no longer parses is not overwritten by a form save.
  ASSERT_TRUE(WriteFileAtomic(path, "[llm\n").ok());
  http::Response refused = Do("POST", "/api/config", EncodeJson(Json{{"cfg", cfg}}));
  // The fault lies in the file and not in the request, so the answer is 500 where a bad body gets
  // 400.
  EXPECT_EQ(refused.status, 500);
  EXPECT_TRUE(refused.body.starts_with("failed to parse config file: ")) << refused.body;
  EXPECT_EQ(Do("GET", "/api/config").status, 500);
  EXPECT_EQ(ReadFile(path).value(), "[llm\n");
}

// Eight threads save five times each. Saver i writes 20000 * (i + 1) filler characters, so the
// lengths run from 20000 to 160000 and a file mixed from two saves would not match the length its
// name calls for.
TEST_F(ConfigServerTest, ConcurrentSavesEachLeaveAWholeFile) {
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([this, i] {
      for (int j = 0; j < 5; ++j) {
        std::string text = "[agent]\nname = \"saver-" + std::to_string(i) + "\"\n" + std::string(20000 * (i + 1), '#') + "\n";
        http::Response r = Do("POST", "/api/config/raw", text);
        EXPECT_EQ(r.status, 200) << r.body;
      }
    });
  }
  for (std::thread& t : savers) t.join();
  std::string text = ReadFile(path).value();
  Result<config::Config> c = config::Parse(text, path);
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  // The last character of the name is the saver's number; one digit is enough for 0 to 7.
  int n = c->agent->name.back() - '0';
  // The head is 25 bytes for any saver, and the final line break adds one. For saver 2 that gives
  // 25 + 60000 + 1 = 60026.
  EXPECT_EQ(text.size(), std::string("[agent]\nname = \"saver-0\"\n").size() + 20000 * (n + 1) + 1);
}

TEST(ConfigServer, ListensOnLoopbackOnly) {
  Server server{.host = "0.0.0.0", .port = 0, .config_path = "/tmp/none.toml", .open_browser = false};
  Status s = server.Start(Context::Background());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().ToString().find("loopback"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::configweb
