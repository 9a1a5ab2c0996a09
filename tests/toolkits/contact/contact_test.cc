/*
 * Tests agents that find each other through a directory server and send messages over loopback
 * HTTP. RunningDirectory serves the directory on a thread, Agent builds a toolkit that opens its
 * own endpoint and registers while it is created, and an Inbox set as event handler records what
 * arrives. A message is taken only once a handler is set. The last test does the same with
 * separate processes, where a fake model drives the agents and the test follows them through their
 * output and the model's requests.
 */
#include "toolkits/contact/contact.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/file.h"
#include "base/line_reader.h"
#include "base/strings.h"
#include "config/paths.h"
#include "contact/directory.h"
#include "http/client.h"
#include "support/binary.h"
#include "support/scoped.h"
#include "support/tool_answer.h"
#include "toolkit/args.h"
#include "tools/listen.h"

namespace tarnwick::toolkits {
namespace {

using namespace std::chrono_literals;

// The token the agents and the directory of a test share.
const std::string kTeamToken = "team-token";

// A directory served on a port of its own for the test's lifetime.
class RunningDirectory {
 public:
  // Listening happens before the thread starts, so a client can connect as soon as the constructor
  // returns. Port 0 lets the system choose a free port, which is saved before the listener is
  // moved away.
  explicit RunningDirectory(std::string token = kTeamToken) : directory_(std::move(token)) {
    directory_.Install(server_);
    Result<tools::Listener> l = tools::ListenExactly("127.0.0.1", 0);
    port_ = l->port;
    thread_ = std::thread(
        [this, l = std::make_shared<tools::Listener>(std::move(*l))] { (void)server_.Serve(ctx_, std::move(*l)); });
  }
  // Cancelling makes Serve return, without which the join would wait forever. The join has to
  // finish before the members go, because the thread uses server_ and ctx_.
  ~RunningDirectory() {
    ctx_.Cancel();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  contact::Directory& directory() { return directory_; }

 private:
  contact::Directory directory_;
  http::Server server_;
  Context ctx_ = Context::WithCancel(Context::Background());
  std::thread thread_;
  int port_ = 0;
};

struct Inbox {
  std::mutex mu;
  std::vector<event::AgentEvent> events;
  event::AgentEventHandler Handler() {
    return [this](const event::AgentEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  // The number of events once n arrived or a few seconds passed (the
  // endpoint answers before it hands the message on).
  size_t size(size_t n = 1) {
    // At most 200 waits of 10 ms, about 2 s. The result is the whole count, not n, so a surplus
    // message that has already arrived is noticed as well.
    for (int i = 0; i < 200; ++i) {
      {
        // The lock ends with this block; held through the sleep, it would keep the handler from
        // adding the event.
        std::lock_guard lock(mu);
        if (events.size() >= n) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mu);
    return events.size();
  }
};

// Port 0 gives each agent a free port, read back with port(). An empty directory means that none
// is configured, and an empty token leaves the agent without an endpoint.
std::unique_ptr<ContactToolkit> Agent(const std::string& name, const std::string& directory,
                                      const std::string& token = kTeamToken,
                                      std::vector<std::string> token_hosts = {}) {
  return ContactToolkit::New(ContactClientConfig{"127.0.0.1", 0, directory, name, name + " agent", token, token_hosts});
}

using testing::TextOrError;

http::Response Post(int port, const std::string& body, http::Headers headers = {{"Content-Type", "application/json"}},
                    const std::string& method = "POST") {
  http::Client client;
  Result<http::Response> r =
      client.Do(Context::Background(), {.method = method,
                                        .url = "http://127.0.0.1:" + std::to_string(port) + "/message",
                                        .headers = std::move(headers),
                                        .body = body});
  return r.ok() ? *r : http::Response{};
}

TEST(ContactSettingsTest, FlagsThenEntryThenProcessThenDefaults) {
  testing::ScopedEnv env;
  testing::TempDir home;
  env.Set("HOME", home.path());
  for (const char* v :
       {"CONTACT_HOST", "CONTACT_PORT", "CONTACT_NAME", "CONTACT_DESCRIPTION", "CONTACT_DIRECTORY", "CONTACT_TOKEN"}) {
    env.Set(v, std::nullopt);
  }
  env.Set("CONTACT_PORT", " 9001 ");
  // abc is no port number, so the flag is passed over; the entry is empty, and the process value
  // 9001 is used with its blanks trimmed. The directory loses its trailing slash.
  Result<ContactClientConfig> c = ContactSettings({"--port=abc", "--contact_directory=http://dir:8000/"}, {}, "agent");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->port, 9001);
  EXPECT_EQ(c->host, "127.0.0.1");
  EXPECT_EQ(c->name, "agent");
  EXPECT_EQ(c->contact_directory, "http://dir:8000");
  EXPECT_EQ(c->token, config::AccessToken().value_or("?"));  // without CONTACT_TOKEN: the data directory's
  // An empty flag counts as not given, so the name comes from the entry. The port flag is usable
  // this time and beats the 9001 still set in the process.
  c = ContactSettings({"--name=", "--port=7000"}, {{"CONTACT_NAME", "from-entry"}, {"CONTACT_TOKEN", "t0k"}}, "agent");
  EXPECT_EQ(c->name, "from-entry");
  EXPECT_EQ(c->port, 7000);
  EXPECT_EQ(c->token, "t0k");
  env.Set("CONTACT_PORT", std::nullopt);
  EXPECT_EQ(ContactSettings({}, {}, "a")->port, 8001);
  EXPECT_EQ(ContactSettings({}, {}, "").error().ToString(),
            "contact client: agent name is required (--name, CONTACT_NAME env, or [agent].name in config)");
}

TEST(ContactTest, TwoAgentsFindEachOtherAndExchangeAMessage) {
  RunningDirectory dir;
  auto alice = Agent("alice", dir.url());
  auto bob = Agent("bob", dir.url());
  ASSERT_TRUE(alice->registered() && bob->registered());
  Inbox bob_inbox;
  bob->SetAgentEventHandler(bob_inbox.Handler());

  std::string listed = TextOrError(alice->CallTool(Context::Background(), "listContacts", Json::object()));
  Json list = ParseJson(listed).value_or(Json());
  ASSERT_EQ(list.size(), 2u) << listed;
  EXPECT_EQ(list[1]["name"], "bob");
  EXPECT_EQ(list[1]["description"], "bob agent");
  EXPECT_EQ(list[1]["port"], bob->port());

  EXPECT_EQ(TextOrError(alice->CallTool(Context::Background(), "sendMessage", {{"to", "bob"}, {"message", "lunch?"}})),
            "message sent to bob");
  // Stops the test here if nothing came, since events[0] is read next. Reading without the lock
  // relies on no second message being under way.
  ASSERT_EQ(bob_inbox.size(), 1u);
  EXPECT_EQ(bob_inbox.events[0].content, "lunch?");
  EXPECT_EQ(bob_inbox.events[0].reply_hint, "Contract message, you could use contact tools to reply");
  EXPECT_EQ(bob_inbox.events[0].payload, Json({{"from", "alice"}}));

  struct Case {
    Json args;
    std::string text;
  } cases[] = {
      {{{"to", "Bob"}, {"message", "x"}}, "contact 'Bob' not found in directory"},
      {{{"message", "x"}}, "'to' is required"},
      {{{"to", "bob"}}, "'message' is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(TextOrError(alice->CallTool(Context::Background(), "sendMessage", c.args)), c.text);
  // alice has no handler yet: the sender learns that the message was not taken.
  EXPECT_EQ(TextOrError(bob->CallTool(Context::Background(), "sendMessage", {{"to", "alice"}, {"message", "x"}})),
            "recipient alice returned status 503");

  bob->Close();
  EXPECT_EQ(dir.directory().List().size(), 1u);
  EXPECT_EQ(TextOrError(alice->CallTool(Context::Background(), "unknown", Json::object())), "unknown contact tool: unknown");
}

TEST(ContactTest, TheEndpointTakesOnlyJsonFromPeersWithTheToken) {
  RunningDirectory dir("shared-secret");
  auto bob = Agent("bob", dir.url(), "shared-secret");
  ASSERT_TRUE(bob->registered());
  Inbox inbox;
  bob->SetAgentEventHandler(inbox.Handler());
  http::Headers good = {{"Content-Type", "application/json"}, {"X-Contact-Token", "shared-secret"}};
  // The first case is the one that must get through; the others each carry something to be
  // refused. A right token does not make up for an Origin header, a foreign Host or a content type
  // other than JSON. The last body holds 2 << 20 = 2097152 bytes of x and is too large.
  struct Case {
    std::string method, body;
    http::Headers headers;
    int status;
  } cases[] = {
      {"POST", R"({"from":"x","message":"hi"})", good, 200},
      {"GET", "", good, 405},
      {"POST", "not json", good, 400},
      {"POST", R"({"from":"x","message":"hi"})", {{"Content-Type", "application/json"}}, 401},
      {"POST",
       R"({"from":"x","message":"hi"})",
       {{"Content-Type", "application/json"}, {"X-Contact-Token", "guess"}},
       401},
      {"POST",
       R"({"from":"x","message":"hi"})",
       {{"Content-Type", "text/plain"}, {"X-Contact-Token", "shared-secret"}},
       415},
      {"POST",
       R"({"from":"x","message":"hi"})",
       {{"Content-Type", "application/json"}, {"X-Contact-Token", "shared-secret"}, {"Origin", "http://127.0.0.1"}},
       403},
      {"POST",
       R"({"from":"x","message":"hi"})",
       {{"Content-Type", "application/json"}, {"X-Contact-Token", "shared-secret"}, {"Host", "evil.example"}},
       403},
      {"POST", R"({"message":")" + std::string(2 << 20, 'x') + "\"}", good, 413},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Post(bob->port(), c.body, c.headers, c.method).status, c.status)
        << c.method << " " << c.body.substr(0, 30);
  // Of the nine requests only the first reached the handler; a refused one that slipped through
  // would raise the count.
  EXPECT_EQ(inbox.size(), 1u);
  // A directory entry on another host never collects the token: it reaches
  // only the directory's own host and the hosts the configuration names.
  ASSERT_TRUE(contact::DirectoryClient(dir.url(), "shared-secret")
                  .Register(Context::Background(), contact::Contact{"elsewhere", "", "localhost", bob->port()})
                  .ok());
  auto alice = Agent("alice", dir.url(), "shared-secret");
  EXPECT_EQ(TextOrError(alice->CallTool(Context::Background(), "sendMessage", {{"to", "elsewhere"}, {"message", "x"}})),
            "recipient elsewhere returned status 401");
  // LocalHost in the configuration matches localhost in the entry: case does not count for hosts.
  auto trusting = Agent("trusting", dir.url(), "shared-secret", {"LocalHost"});
  EXPECT_EQ(TextOrError(trusting->CallTool(Context::Background(), "sendMessage", {{"to", "elsewhere"}, {"message", "x"}})),
            "message sent to elsewhere");
  EXPECT_EQ(inbox.size(2), 2u);
  // The directory wants the token too.
  auto stranger = Agent("stranger", dir.url(), "");
  EXPECT_FALSE(stranger->registered());
  EXPECT_EQ(stranger->port(), 0);  // no token: no endpoint
  EXPECT_TRUE(TextOrError(stranger->CallTool(Context::Background(), "listContacts", Json::object()))
                  .starts_with("failed to list contacts: directory returned status 401"));
}

TEST(ContactTest, ATakenPortIsNotRegisteredAndWithoutADirectoryThereAreNoTools) {
  RunningDirectory dir;
  auto first = Agent("first", dir.url());
  // Asks for the port that first already holds. Registering anyway would send messages meant for
  // second to first, so the directory must not list it.
  auto second =
      ContactToolkit::New(ContactClientConfig{"127.0.0.1", first->port(), dir.url(), "second", "", kTeamToken});
  EXPECT_EQ(second->port(), 0);
  EXPECT_FALSE(second->registered());
  ASSERT_EQ(dir.directory().List().size(), 1u);
  EXPECT_EQ(dir.directory().List()[0].name, "first");

  auto alone = Agent("alone", "");
  EXPECT_TRUE(alone->GetTools().empty());
  EXPECT_NE(alone->port(), 0);
  // The tool is not offered, but a call by name still gets an explanation.
  EXPECT_EQ(TextOrError(alone->CallTool(Context::Background(), "listContacts", Json::object())),
            "no contact_directory configured; cannot list contacts");
  // Shutting down (the root context) unregisters.
  Context root = Context::WithCancel(Context::Background());
  // StartReceiver returns once root is cancelled, even if the cancel comes before the thread gets
  // there. After the join the unregistering is done, so the list can be checked at once.
  std::thread receiver([&] { (void)first->StartReceiver(root); });
  root.Cancel();
  receiver.join();
  EXPECT_TRUE(dir.directory().List().empty());
}

// Reads the child's output until a line contains text; the line, or "".
std::string LineWith(LineReader& out, const std::string& text) {
  // One limit of 20 s for the whole search, not for each line.
  Context ctx = Context::WithTimeout(Context::Background(), 20s);
  for (;;) {
    Result<std::optional<std::string>> line = out.ReadLine(ctx);
    if (!line.ok() || !line->has_value()) return "";
    // Lines read on the way are gone, so successive calls must ask for texts in the order they are
    // printed.
    if ((*line)->find(text) != std::string::npos) return **line;
  }
}

using ContactProcesses = testing::BinaryTest;

TEST_F(ContactProcesses, TwoAgentProcessesTalkThroughTheDirectoryProgram) {
  // The directory and both agents share the home, so its access token.
  Result<Child> directory =
      Child::Spawn({.argv = {TW_DIRECTORY_BINARY, "-port", "0"}, .env = Env(), .err = Stdio::kInherit});
  ASSERT_TRUE(directory.ok());
  LineReader directory_out(directory->stdout_fd().get());
  std::string listening = LineWith(directory_out, "http://127.0.0.1:");
  std::string url = listening.substr(listening.find("http://"));
  url = std::string(TrimSpace(url));

  std::vector<Child> agents;
  std::vector<std::unique_ptr<LineReader>> outs;
  testing::TempDir alice_dir, bob_dir;
  // bob starts first and is waited for, so he is registered before alice can be asked to write to
  // him.
  for (auto [name, folder] : {std::pair{"bob", &bob_dir}, std::pair{"alice", &alice_dir}}) {
    folder->Write("tarnwick.toml", fmt::format("[agent]\nname = \"{}\"\n[[mcp.servers]]\nname = \"contact\"\n"
                                               "endpoint = \"contact --port=0 --contact_directory={}\"\n",
                                               name, url));
    SpawnOptions spawn = Spawn({}, folder->path());
    spawn.err = Stdio::kInherit;
    Result<Child> child = Child::Spawn(spawn);
    ASSERT_TRUE(child.ok());
    agents.push_back(std::move(*child));
    outs.push_back(std::make_unique<LineReader>(agents.back().stdout_fd().get()));
    ASSERT_NE(LineWith(*outs.back(), fmt::format("registered '{}'", name)), "");
    ASSERT_NE(LineWith(*outs.back(), "Starting 1 terminals"), "");
  }
  // alice is asked (by a third peer) to greet bob; her model does so with the tool.
  fake.Enqueue({.tool_calls = {{"c1", "sendMessage", R"({"to":"bob","message":"hello bob"})"}}});
  // Both agents ask the same fake model. It is filled while they are idle, so the first request,
  // alice's, gets the tool call; this text answers a later one.
  fake.Enqueue({.text = "done"});
  http::Client client;
  std::string token(TrimSpace(ReadFile(home.Path(".tarnwick/access-token")).value_or("")));
  http::Headers with_token = {{"X-Contact-Token", token}};
  Result<http::Response> list = client.Do(Context::Background(), {.url = url + "/listContacts", .headers = with_token});
  ASSERT_TRUE(list.ok());
  // The agents got their ports from the system, so alice's is looked up in the directory; 0 means
  // she was not listed.
  int alice_port = 0;
  Json listed = ParseJson(list->body).value_or(Json());
  for (const Json& c : listed["contacts"]) {
    if (c["name"] == "alice") alice_port = c["port"];
  }
  ASSERT_NE(alice_port, 0) << list->body;
  EXPECT_EQ(Post(alice_port, R"({"from":"carol","message":"please greet bob"})").status, 401);  // not one of us
  EXPECT_EQ(Post(alice_port, R"({"from":"carol","message":"please greet bob"})",
                 {{"Content-Type", "application/json"}, {"X-Contact-Token", token}})
                .status,
            200);

  // Once alice has called the tool, her requests hold the greeting too, but also the text that
  // asked her for it. A request with the greeting alone is bob's.
  auto bob_heard = [&] {
    for (const Json& r : fake.requests()) {
      if (r.dump().find("hello bob") != std::string::npos && r.dump().find("please greet bob") == std::string::npos) {
        return true;
      }
    }
    return false;
  };
  for (int i = 0; i < 300 && !bob_heard(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(bob_heard());

  for (Child& agent : agents) ::kill(agent.pid(), SIGTERM);
  for (Child& agent : agents) EXPECT_EQ(agent.Wait()->code, 0);
  // The directory is stopped last, so that it can still show both agents unregistered on their way
  // out.
  list = client.Do(Context::Background(), {.url = url + "/listContacts", .headers = with_token});
  EXPECT_EQ(ParseJson(list->body).value_or(Json())["contacts"], Json::array());
  ::kill(directory->pid(), SIGTERM);
  EXPECT_EQ(directory->Wait()->code, 0);
}

}  // namespace
}  // namespace tarnwick::toolkits
