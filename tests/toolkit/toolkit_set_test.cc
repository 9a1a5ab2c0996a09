/*
 * Checks how several toolkits are merged into one set that the model sees as a single list of
 * tools. A factory turns each server entry into a fake toolkit; the set filters its tools, renames
 * those that clash and routes a call back to the owner under the tool's own name. Agent events and
 * receivers pass through the set as well, and a server still waiting for a sign-in can join after
 * the start. Closing the set ends whatever is waiting or receiving. The last cases cover the
 * prompt text and the argument helpers.
 */
#include "toolkit/toolkit_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/fake_toolkit.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "toolkits/builtin.h"

namespace tarnwick::toolkit {
namespace {

using testing::FakeToolkit;

// An empty `allowed` sets no limit. A name in `denied` is dropped even if it is also allowed.
config::MCPServerInfo Entry(std::string name, std::string endpoint, std::vector<std::string> allowed = {},
                            std::vector<std::string> denied = {}) {
  config::MCPServerInfo s;
  s.name = std::move(name);
  s.endpoint = std::move(endpoint);
  s.allowed_tools = std::move(allowed);
  s.denied_tools = std::move(denied);
  return s;
}

// Builds toolkits by endpoint from a table the test fills; others fail.
struct Toolkits {
  // Plain pointers into toolkits that the set owns, so they are good only while that set lives.
  // Building a second set from the same endpoint replaces the entry.
  std::map<std::string, FakeToolkit*> made;
  std::map<std::string, std::function<void(FakeToolkit&)>> recipes;

  ToolkitFactory Factory() {
    return [this](const ToolkitOptions& o) -> Result<std::unique_ptr<Toolkit>> {
      auto it = recipes.find(o.endpoint);
      // An endpoint without a recipe goes to the real built-in factory, which has the last word on
      // it.
      if (it == recipes.end()) return toolkits::BuiltinFactory()(o);
      auto kit = std::make_unique<FakeToolkit>();
      it->second(*kit);
      // The pointer is noted before the toolkit is moved out to the caller.
      made[o.endpoint] = kit.get();
      return std::unique_ptr<Toolkit>(std::move(kit));
    };
  }
};

std::vector<std::string> Names(Toolkit& c) {
  std::vector<std::string> names;
  for (const mcp::Tool& t : c.GetTools()) names.push_back(t.name);
  return names;
}

TEST(NewClientTest, EndpointWordsAndArguments) {
  ToolkitOptions o;
  // Runs of spaces separate words and do not make empty ones. The first word selects the toolkit,
  // the rest are its arguments, and the extra ones are added at the end.
  o.endpoint = "  filesystem /a   /b ";
  o.extra_args = {"/c"};
  EXPECT_EQ(splitEndpoint(o.endpoint).first, "filesystem");
  EXPECT_EQ(ToolkitArguments(o), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_TRUE(IsBuiltinWord("filesystem"));
  EXPECT_FALSE(IsBuiltinWord("Filesystem"));  // case-sensitive: an external command
  EXPECT_EQ(splitEndpoint("").first, "");
  o.endpoint = "";
  EXPECT_EQ(toolkits::BuiltinFactory()(o).error().ToString(), "invalid empty command");
}

TEST(MultiTest, FiltersBeforeCountingAndRenamesCollisions) {
  Toolkits kits;
  kits.recipes["a"] = [](FakeToolkit& k) { k.Tool("search").Tool("read").Tool("hidden"); };
  kits.recipes["b"] = [](FakeToolkit& k) { k.Tool("search").Tool("hidden").Tool("write"); };
  kits.recipes["c"] = [](FakeToolkit& k) { k.Tool("search").Tool("write"); };
  kits.recipes["d"] = [](FakeToolkit& k) { k.Tool("search__1docs"); };  // the name a rename would pick
  auto multi =
      NewToolkitSet({Entry("Docs-1", "a", {}, {"hidden"}), Entry("Docs 2", "b", {"search", "hidden"}, {"hidden"}),
                     Entry("", "", {}, {}), Entry("Docs 3", "c", {"write"}), Entry("plain", "d")},
                    kits.Factory());
  // After filtering, "search" is left in a and b, so both are renamed. "Docs-1" and "Docs 2" both
  // give the suffix "docs"; search__1docs is taken by the last server, so they get 2 and 3. The
  // search of c is filtered out and takes no number. The write of b is not allowed, so c keeps the
  // plain name.
  EXPECT_EQ(Names(*multi),
            (std::vector<std::string>{"search__2docs", "read", "search__3docs", "write", "search__1docs"}));
  EXPECT_EQ(multi->GetServerToolsInfo().size(), 4u);  // the empty endpoint was skipped
  EXPECT_EQ(multi->GetServerToolsInfo()[1].name, "Docs 2");

  ASSERT_TRUE(multi->CallTool(Context::Background(), "search__3docs", Json::object()).ok());
  EXPECT_EQ(kits.made["b"]->calls().at(0).name, "search");  // routed under its own name
  ASSERT_TRUE(multi->CallTool(Context::Background(), "search__1docs", Json::object()).ok());
  EXPECT_EQ(kits.made["d"]->calls().size(), 1u);
  // Once renamed, the tool no longer answers to its plain name.
  EXPECT_EQ(multi->CallTool(Context::Background(), "search", Json::object()).error().ToString(),
            "tool 'search' not found in any MCP server");
  EXPECT_EQ(multi->ConvertToOpenAITools()[1].name, "read");
  multi->Close();
  // The set still holds its toolkits after Close, so the pointer can be read.
  EXPECT_TRUE(kits.made["a"]->closed);
}

TEST(MultiTest, SuffixesFollowDisplayNames) {
  Toolkits kits;
  kits.recipes["x"] = [](FakeToolkit& k) { k.Tool("search"); };
  kits.recipes["y"] = [](FakeToolkit& k) { k.Tool("search"); };
  auto multi = NewToolkitSet({Entry("alpha", "x"), Entry("beta", "y")}, kits.Factory());
  // Numbers start again for each suffix, so different names both get 1 and equal names count up.
  EXPECT_EQ(Names(*multi), (std::vector<std::string>{"search__1alpha", "search__1beta"}));
  auto same = NewToolkitSet({Entry("docs", "x"), Entry("docs", "y")}, kits.Factory());
  EXPECT_EQ(Names(*same), (std::vector<std::string>{"search__1docs", "search__2docs"}));
}

TEST(MultiTest, NamesTheModelApiWouldRejectAreSanitised) {
  Toolkits kits;
  // One name has a character that is not accepted and the other is too long: the dot becomes an
  // underscore, and 70 letters are cut to 64.
  kits.recipes["x"] = [](FakeToolkit& k) { k.Tool("files.read").Tool(std::string(70, 'n')); };
  auto multi = NewToolkitSet({Entry("x", "x")}, kits.Factory());
  std::vector<std::string> names = Names(*multi);
  EXPECT_EQ(names[0], "files_read");
  EXPECT_EQ(names[1], std::string(64, 'n'));
  for (const std::string& n : names) EXPECT_TRUE(IsValidToolName(n));
  ASSERT_TRUE(multi->CallTool(Context::Background(), "files_read", Json::object()).ok());
  // The toolkit is still called by its original name, dot included.
  EXPECT_EQ(kits.made["x"]->calls().at(0).name, "files.read");
}

// A server that waits for a person to sign in holds up neither the start
// nor the other servers: its tools join when it connects, a name offered
// already staying with its owner; closing the set ends the wait.
TEST(MultiTest, AServerWaitingForItsSignInJoinsLater) {
  std::mutex mu;
  std::condition_variable cv;
  bool signed_in = false;
  FakeToolkit* late = nullptr;
  ToolkitFactory factory = [&](const ToolkitOptions& o) -> Result<std::unique_ptr<Toolkit>> {
    auto kit = std::make_unique<FakeToolkit>();
    if (o.endpoint.find("later") == std::string::npos) {
      kit->Tool("search");
      return std::unique_ptr<Toolkit>(std::move(kit));
    }
    // Has to come before the wait below: it is what tells the set to go on without this server.
    o.on_sign_in_wait();
    // Cancelling must wake the wait below. The hook takes `mu`, so its notification cannot fall
    // between the check and the sleep, and it is registered before this thread locks `mu` itself.
    CancelHook wake = o.ctx.OnCancel([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return signed_in || o.ctx.Done(); });
    // The wake came from the cancel, so the factory fails and `late` stays null.
    if (!signed_in) return Error("the sign-in was cancelled");
    kit->Tool("search").Tool("fetch");
    late = kit.get();
    return std::unique_ptr<Toolkit>(std::move(kit));
  };
  auto multi =
      NewToolkitSet({Entry("later", "https://later.example/mcp"), Entry("now", "https://now.example/mcp")}, factory);
  EXPECT_EQ(Names(*multi), (std::vector<std::string>{"search"}));
  std::vector<event::AgentEvent> seen;
  multi->SetAgentEventHandler([&](const event::AgentEvent& e) { seen.push_back(e); });
  multi->WaitForSignIns(std::chrono::milliseconds(20));  // gives up at its limit
  EXPECT_EQ(multi->CallTool(Context::Background(), "fetch", Json::object()).error().ToString(),
            "tool 'fetch' not found in any MCP server");

  {
    std::lock_guard lock(mu);
    signed_in = true;
    cv.notify_all();
  }
  multi->WaitForSignIns(std::chrono::seconds(10));
  // "later" is first in the list, but "now" was already offering search and keeps the plain name.
  // The newcomer's is renamed, and its tools are added at the end.
  EXPECT_EQ(Names(*multi), (std::vector<std::string>{"search", "search__1later", "fetch"}));
  EXPECT_EQ(multi->ConvertToOpenAITools().size(), 3u);
  ASSERT_TRUE(multi->CallTool(Context::Background(), "search__1later", Json::object()).ok());
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->calls().at(0).name, "search");
  // The handler was set before this toolkit had joined, and it still gets the toolkit's events.
  late->Raise({.content = "joined"});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].source, "later");
  EXPECT_EQ(multi->GetServerToolsInfo().size(), 2u);

  // Back to the unsigned state, so that the second set waits in the factory until it is closed.
  signed_in = false;
  late = nullptr;
  auto waiting = NewToolkitSet({Entry("later", "https://later.example/mcp")}, factory);
  EXPECT_EQ(waiting->tool_count(), 0u);
  waiting->Close();  // returns: the wait was ended
  EXPECT_EQ(late, nullptr);
}

TEST(MultiTest, AgentEventsGetTheirSourceAndReceiversRun) {
  Toolkits kits;
  std::atomic<int> receiver_runs{0};
  kits.recipes["x"] = [&](FakeToolkit& k) {
    // Runs until its context ends, so Close has something to stop. The receiver of z would count
    // itself at once if it were started.
    k.receiver = [&](const Context& ctx) {
      ++receiver_runs;
      ctx.Wait();
      return Ok();
    };
  };
  kits.recipes["y"] = [](FakeToolkit& k) { k.Tool("t"); };
  kits.recipes["z"] = [&](FakeToolkit& k) {
    k.receiver = [&](const Context&) {
      ++receiver_runs;
      return Ok();
    };
  };
  config::MCPServerInfo quiet = Entry("quiet", "z");
  // Cuts the toolkit off in both ways: it gets no event handler, and its receiver is not started.
  quiet.disallow_agent_event = true;
  auto multi = NewToolkitSet({Entry("", "x"), Entry("named", "y"), quiet}, kits.Factory());
  std::vector<event::AgentEvent> seen;
  multi->SetAgentEventHandler([&](const event::AgentEvent& e) { seen.push_back(e); });
  kits.made["x"]->Raise({.content = "one"});
  // An event that already names a source keeps it; the set fills in only an empty one.
  kits.made["y"]->Raise({.source = "peer", .content = "two"});
  EXPECT_FALSE(kits.made["z"]->has_handler());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].source, "x");  // the endpoint serves as display name
  EXPECT_EQ(seen[1].source, "peer");

  Context root = Context::WithCancel(Context::Background());
  multi->StartReceivers(root);
  // The receiver starts on another thread, so it is given up to 200 x 5 ms, one second, to count
  // itself.
  for (int i = 0; i < 200 && receiver_runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // `root` is not cancelled here, so it is Close alone that ends the waiting receiver.
  multi->Close();               // stops the receiver and joins it
  EXPECT_EQ(receiver_runs, 1);  // the disallowed toolkit's receiver never started
}

TEST(MultiTest, BriefAndDetails) {
  auto none = NewToolkitSet({}, toolkits::BuiltinFactory());
  EXPECT_EQ(ToolkitsBriefPrompt({}, *none), "\n\nAvailable Toolkits:\n[]\n");
  Toolkits kits;
  kits.recipes["x"] = [](FakeToolkit& k) { k.Tool("a").Tool("b"); };
  kits.recipes["y"] = [](FakeToolkit&) {};
  config::MCPServerInfo described = Entry("files", "x");
  described.description = "File access";
  std::vector<config::MCPServerInfo> servers = {described, Entry("", "y")};
  auto multi = NewToolkitSet(servers, kits.Factory());
  // The missing description is left out of the entry, while a toolkit without tools still shows an
  // empty list.
  EXPECT_EQ(ToolkitsBriefPrompt(servers, *multi),
            "\n\nAvailable Toolkits:\n[\n  {\n    \"name\": \"files\",\n    \"description\": \"File access\",\n"
            "    \"tools\": [\n      \"a\",\n      \"b\"\n    ]\n  },\n  {\n    \"name\": \"y\",\n    \"tools\": []\n  "
            "}\n]\n");
  FakeToolkit single;
  single.Tool("only");
  // A toolkit that is not a set gives one entry, named after the first server, though two are
  // listed.
  std::vector<ToolkitDetail> details = ToolkitDetails(servers, single);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].name, "files");
  EXPECT_EQ(details[0].tools[0].name, "only");
}

TEST(HelpersTest, ArgumentsAndResults) {
  Json args = Json::parse(R"({"s":"x","i":3,"f":2.9,"neg":-2.5,"b":true,"list":["a",1,"b"],"text":"5"})");
  EXPECT_EQ(getString(args, "s"), "x");
  // A value of another type is not converted: the number 3 reads as an empty text.
  EXPECT_EQ(getString(args, "i"), "");
  EXPECT_EQ(getInt(args, "f"), 2);
  // Fractions are cut towards zero, so 2.9 gives 2 and -2.5 gives -2, where rounding down would
  // give -3.
  EXPECT_EQ(getInt(args, "neg"), -2);
  EXPECT_EQ(intArgOk(args, "text"), std::nullopt);  // a number in text is not a number
  EXPECT_EQ(intArgOk(args, "missing"), std::nullopt);
  EXPECT_TRUE(getBool(args, "b"));
  EXPECT_FALSE(getBool(args, "s"));
  // The number in the list is dropped and the texts around it keep their order.
  EXPECT_EQ(toStringSlice(args["list"]), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(errorResult("bad").is_error);
  EXPECT_EQ(jsonResult(Json{{"k", 1}}).content[0].text, "{\n  \"k\": 1\n}");
  // Keys come out in alphabetical order, so the text can be compared exactly. "required" is
  // written even when it is empty.
  EXPECT_EQ(
      EncodeJson(objSchema(Json{{"p", strArrayProp("d")}}, {})),
      R"({"additionalProperties":false,"properties":{"p":{"description":"d","items":{"type":"string"},"type":"array"}},"required":[],"type":"object"})");
}

}  // namespace
}  // namespace tarnwick::toolkit
