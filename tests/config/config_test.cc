/*
 * Checks how configuration text becomes a Config and how its files are found. The Parse tests feed
 * in TOML text and look at the fields, the accessors that fill in defaults and the wording of
 * errors. The placeholder tests run ExpandPlaceholders on raw text and then Parse on the result,
 * to see what a value does to the structure. The ConfigFiles tests go through real files; they
 * depend on the process's working directory and environment, which the fixture points at temporary
 * directories.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "config/paths.h"
#include "support/scoped.h"

namespace tarnwick::config {
namespace {

using testing::ScopedChdir;
using testing::ScopedEnv;
using testing::TempDir;

// A working directory and a home directory of the test's own.
class ConfigFiles : public ::testing::Test {
 protected:
  ConfigFiles() : chdir_(cwd.path()) {
    env.Set("HOME", home.path());
    // Cleared because a value from the shell that runs the tests would win over the .env files and
    // turn up in expanded placeholders.
    for (const char* name : {"OPENAI_MODEL", "AI_MODEL", "OPENAI_API_KEY", "TW_A", "TW_B", "TW_C"}) env.Set(name, std::nullopt);
  }
  TempDir cwd, home;
  ScopedEnv env;

 private:
  // Declared after cwd, so that the directory exists before it is entered; members are destroyed
  // in reverse, so this one ends while cwd is still there.
  ScopedChdir chdir_;
};

TEST(ParseTest, ReadsEverySection) {
  const char* text = R"(
[agent]
name = "bot"
locale_name = "Bot"
unknown_key = 1

[llm]
model = "m"
stream = true
temperature = 1
thinking = false
auto_compact_threshold = -1
retry_count = -1

[prompt]
system = "be brief"

[[terminals]]
type = "web"
port = 8088
auto_open = true

[[mcp.servers]]
endpoint = "time"
args = ["a", "b"]
env = { K = "v" }
disallow_agent_event = true

[log]
[log.prices."gpt-x"]
prompt = 2.5
completion = 10

[otel]
exporter = { type = "stdout" }
[[otel.exporters]]
type = "otlp"
otlp = { protocol = "http", headers = { x = "1" } }
[otel.traces]
enabled = true
)";
  Result<Config> parsed = Parse(text, "t.toml");
  ASSERT_TRUE(parsed.ok()) << parsed.error().ToString();
  const Config& c = *parsed;
  EXPECT_EQ(c.AgentName(), "bot");
  EXPECT_EQ(c.LocaleName(), "Bot");
  EXPECT_EQ(c.llm.model, "m");
  EXPECT_TRUE(c.llm.stream);
  EXPECT_EQ(c.llm.temperature, 1.0f);
  EXPECT_EQ(c.llm.thinking, false);
  // The file says -1, and the accessor answers with its default of 102400 (100 * 1024) instead.
  // The retry_count of -1 below is different: the field keeps it as read.
  EXPECT_EQ(c.llm.AutoCompactThreshold(), 102400);
  EXPECT_EQ(c.llm.MaxIterations(), 10);
  EXPECT_EQ(c.llm.retry_count, -1);
  ASSERT_EQ(c.terminals.size(), 1u);
  EXPECT_EQ(c.terminals[0].port, 8088);
  EXPECT_TRUE(c.terminals[0].auto_open);
  ASSERT_TRUE(c.log.has_value());  // an empty [log] still counts
  EXPECT_EQ(c.log->port, 0);
  EXPECT_EQ(c.log->prices.at("gpt-x").prompt, 2.5);
  EXPECT_EQ(c.log->prices.at("gpt-x").completion, 10.0);
  std::vector<MCPServerInfo> servers = c.GetMCPServers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(servers[0].name, "time");
  EXPECT_EQ(servers[0].args, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(servers[0].env.at("K"), "v");
  EXPECT_EQ(servers[0].agent_name, "bot");
  EXPECT_EQ(servers[0].locale_name, "Bot");
  EXPECT_TRUE(servers[0].disallow_agent_event);
  std::vector<OTelExporterConfig> exporters = c.otel->AllExporters();
  ASSERT_EQ(exporters.size(), 1u);  // the array wins over the single table
  EXPECT_EQ(exporters[0].type, "otlp");
  EXPECT_EQ(exporters[0].otlp.headers.at("x"), "1");
  EXPECT_TRUE(c.otel->traces.enabled);
}

TEST(ParseTest, EmptyTextGivesEmptySectionsAndDefaults) {
  Result<Config> c = Parse("", "empty.toml");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->agent.has_value());
  EXPECT_FALSE(c->log.has_value());
  EXPECT_FALSE(c->otel.has_value());
  EXPECT_TRUE(c->terminals.empty());
  EXPECT_TRUE(c->GetMCPServers().empty());
  EXPECT_EQ(c->AgentName(), "");
  Config with_exporter;
  // With the array empty, the single exporter table is what AllExporters returns. The test above
  // has both, and there the array wins.
  with_exporter.otel.emplace().exporter = OTelExporterConfig{.type = "stdout"};
  EXPECT_EQ(with_exporter.otel->AllExporters().size(), 1u);
}

// Fallbacks take the primary's model settings unless they set their own;
// the primary's key goes to the primary's URL only.
TEST(ParseTest, FallbackEndpointsOverThePrimary) {
  // The primary and three fallbacks give four endpoints, in the order of the file. The first
  // fallback has a URL but no key, the second no URL, the third a URL and a key but no model.
  Result<Config> c = Parse(
      "[llm]\nbase_url = \"https://main/v1\"\napi_key = \"sk-main\"\nmodel = \"big\"\ntemperature = 0.5\n"
      "context_window = 8000\n"
      "[[llm.fallbacks]]\nbase_url = \"https://other/v1\"\nmodel = \"small\"\n"
      "[[llm.fallbacks]]\nmodel = \"big-old\"\ntemperature = 0.1\n"
      "[[llm.fallbacks]]\nbase_url = \"https://third/v1\"\napi_key = \"sk-third\"\n",
      "t.toml");
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  std::vector<LLMConfig> e = c->llm.Endpoints();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_TRUE(e[0].fallbacks.empty());
  EXPECT_EQ(e[1].base_url, "https://other/v1");
  // Its URL is not the primary's, so the key stays empty rather than sending sk-main to another
  // host.
  EXPECT_EQ(e[1].api_key, "");
  EXPECT_EQ(e[1].model, "small");
  EXPECT_EQ(e[1].temperature, 0.5f);
  EXPECT_EQ(e[1].context_window, 8000);
  EXPECT_EQ(e[2].base_url, "https://main/v1");
  EXPECT_EQ(e[2].api_key, "sk-main");
  EXPECT_EQ(e[2].temperature, 0.1f);
  EXPECT_EQ(e[3].api_key, "sk-third");
  EXPECT_EQ(e[3].model, "big");
  EXPECT_EQ(c->llm.FallbackCooldown(), 60);
  EXPECT_EQ(c->llm.ContextHighMark(), 90);
}

// Each want is only a part of the message. Indexes in a key count from 0, so terminals[1] is the
// second table, while line numbers count from 1.
TEST(ParseTest, ErrorsNameTheKeyTheLineAndWhatWasExpected) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[llm]\nstream = \"yes\"\n", "line 2: key llm.stream: expected a boolean, found a string"},
      {"[llm]\n\ntemperature = \"hot\"", "line 3: key llm.temperature: expected a decimal number, found a string"},
      {"[[terminals]]\ntype = \"web\"\n[[terminals]]\nport = \"80\"",
       "line 4: key terminals[1].port: expected an integer"},
      {"[[mcp.servers]]\nargs = [\"a\", 2]", "key mcp.servers[0].args: expected an array of strings"},
      {"[[mcp.servers]]\nenv = { A = 1 }", "key mcp.servers[0].env.A: expected a string"},
      {"agent = 3", "key agent: expected a table, found an integer"},
      {"[llm\nmodel = 1", "line 1, column"},
      {"[log.prices]\nm = 1", "key log.prices.m: expected a table, found an integer"},
      {"[log.prices.m]\nprompt = \"cheap\"", "key log.prices.m.prompt: expected a decimal number"},
      {"[log.prices.m]\ncompletion = -1", "key log.prices.m.completion: a price cannot be negative"},
      {"[[llm.fallbacks]]\nmodel = 2", "key llm.fallbacks[0].model: expected a string"},
      {"[[llm.fallbacks]]\napi_key = \"k\"", "key llm.fallbacks[0].base_url: a fallback needs a base_url or a model"},
  };
  for (const Case& c : cases) {
    Result<Config> r = Parse(c.text, "bad.toml");
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_NE(r.error().ToString().find(c.want), std::string::npos) << r.error().ToString();
  }
}

TEST(PlaceholderTest, Expansion) {
  ScopedEnv env;
  env.Set("TW_A", "alpha").Set("TW_EMPTY", "").Set("OPENAI_MODEL", std::nullopt).Set("AI_MODEL", "m3");
  EXPECT_EQ(*ExpandPlaceholders("k = \"${TW_A}\" # ${TW_A}"), "k = \"alpha\" # alpha");
  // Unset and set-but-empty both give an empty text. What is not a complete ${NAME} stays as
  // written: $TW_A without braces, ${} without a name and the unclosed ${TW_A.
  EXPECT_EQ(*ExpandPlaceholders("${TW_UNSET_X}|${TW_EMPTY}|$TW_A|${}|${TW_A"), "||$TW_A|${}|${TW_A");
  EXPECT_EQ(*ExpandPlaceholders("model = \"${OPENAI_MODEL}\""), "model = \"m3\"");
  env.Set("OPENAI_MODEL", "m2");
  EXPECT_EQ(*ExpandPlaceholders("${OPENAI_MODEL}"), "m2");
}

// A value must never be able to end its string and add keys of its own.
TEST(PlaceholderTest, ValuesCannotChangeTheStructure) {
  ScopedEnv env;
  // Closes a string with its quote, opens a server table on a new line and hides the rest of the
  // original line behind a #. Put in unescaped, it would give the parsed result an mcp section.
  std::string hostile = "x\"\n[[mcp.servers]]\nname = \"evil\"\nendpoint = \"command\"\n#";
  env.Set("TW_HOSTILE", hostile).Set("TW_PORT", "8080").Set("TW_QUOTE", "it's");
  struct Case {
    std::string text;
    std::string want_key;  // the api_key after parsing, or "" for a refused expansion
  } cases[] = {
      {"[llm]\napi_key = \"${TW_HOSTILE}\"\n", hostile},
      {"[llm]\napi_key = \"\"\"${TW_HOSTILE}\"\"\"\n", hostile},
      {"[llm]\napi_key = \"a\\\"b${TW_HOSTILE}\"\n", "a\"b" + hostile},  // after an escaped quote, still inside
      {"[llm]\napi_key = 'x'  # ${TW_HOSTILE}\n", "x"},                   // a comment stays a comment
      {"[llm]\napi_key = '${TW_QUOTE}'\n", ""},
      {"[llm]\napi_key = '''${TW_QUOTE}'''\n", "it's"},
      {"[llm]\nmax_iterations = ${TW_HOSTILE}\n", ""},
  };
  // An empty want_key means the expansion itself must fail, with the placeholder named in the
  // error. A one-line literal string has no escapes, so it's cannot stand in single quotes; the
  // ''' form can hold it. Outside strings there is nothing to escape the hostile value in, so it
  // is refused too.
  for (const Case& c : cases) {
    Result<std::string> text = ExpandPlaceholders(c.text);
    if (c.want_key.empty()) {
      EXPECT_FALSE(text.ok()) << c.text;
      if (!text.ok()) {
        EXPECT_NE(text.error().ToString().find("${TW_"), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(text.ok()) << text.error().ToString();
    Result<Config> cfg = Parse(*text, "t.toml");
    ASSERT_TRUE(cfg.ok()) << cfg.error().ToString() << "\n" << *text;
    EXPECT_EQ(cfg->llm.api_key, c.want_key) << c.text;
    EXPECT_FALSE(cfg->mcp.has_value()) << c.text;
  }
  Result<Config> port = Parse(*ExpandPlaceholders("[[terminals]]\ntype = \"web\"\nport = ${TW_PORT}\n"), "t.toml");
  ASSERT_TRUE(port.ok());
  EXPECT_EQ(port->terminals[0].port, 8080);
}

// Works upward from the lowest priority: first nothing exists, then a file in the home directory,
// then .tarnwick/ in the working directory, then tarnwick.toml directly in it. Each file added
// must win over those already there.
TEST_F(ConfigFiles, SearchOrderAndCreation) {
  // Nothing anywhere: ./tarnwick.toml is created from the example.
  cwd.Write("tarnwick.example.toml", "[agent]\nname = \"from-example\"\n");
  Result<std::string> created = ResolveConfigPath("");
  ASSERT_TRUE(created.ok()) << created.error().ToString();
  EXPECT_EQ(*created, cwd.Path("tarnwick.toml"));
  EXPECT_EQ(*ReadFile(*created), "[agent]\nname = \"from-example\"\n");
  struct stat st;
  ::stat(created->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it will hold keys
  ::unlink(created->c_str());

  home.Write(".tarnwick/tarnwick.toml", "");
  EXPECT_EQ(*ResolveConfigPath(""), home.Path(".tarnwick/tarnwick.toml"));
  // Write makes the missing parent directories, so tarnwick.toml itself becomes a directory here.
  cwd.Write(".tarnwick/tarnwick.toml/placeholder", "");  // a directory by that name is skipped
  EXPECT_EQ(*ResolveConfigPath(""), home.Path(".tarnwick/tarnwick.toml"));
  TempDir other;
  {
    ScopedChdir in(other.path());
    other.Write(".tarnwick/tarnwick.toml", "");
    EXPECT_EQ(*ResolveConfigPath(""), other.Path(".tarnwick/tarnwick.toml"));
    other.Write("tarnwick.toml", "");
    EXPECT_EQ(*ResolveConfigPath(""), other.Path("tarnwick.toml"));
  }
  // An explicit path is returned expanded, whether or not it exists.
  EXPECT_EQ(*ResolveConfigPath("~/custom.toml"), home.Path("custom.toml"));
  EXPECT_FALSE(FileExists(home.Path("custom.toml")));
}

TEST_F(ConfigFiles, EmptyCreatedFileWithoutExample) {
  Result<std::string> created = ResolveConfigPath("");
  ASSERT_TRUE(created.ok());
  Result<Config> cfg = Load(*created);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->config_dir, cwd.path());
  EXPECT_EQ(cfg->llm.model, "");
}

TEST_F(ConfigFiles, DotEnvNeverOverridesAndEarlierFilesWin) {
  // TW_A stays process because the environment already has it. TW_B is home-b because the home
  // file goes before ./.env. TW_C is set only in ./.env, where the quotes keep the #. The model
  // therefore expands to "process-home-b-quoted # kept".
  env.Set("TW_A", "process");
  home.Write(".tarnwick/.env", "TW_A=home-a\nTW_B=home-b\n");
  cwd.Write(".env", "# comment\nexport TW_B=local-b\nTW_C=\"quoted # kept\"\nTW_D='single' \nTW_E=bare # note\n");
  // Load puts .env values into the process environment, where getenv finds them below. They must
  // be unset first, or a value already there would win.
  env.Set("TW_D", std::nullopt).Set("TW_E", std::nullopt);
  cwd.Write("tarnwick.toml", "[llm]\nmodel = \"${TW_A}-${TW_B}-${TW_C}\"\napi_key = \"${TW_UNSET_KEY}\"\n");
  Result<Config> cfg = Load("tarnwick.toml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().ToString();
  EXPECT_EQ(cfg->llm.model, "process-home-b-quoted # kept");
  EXPECT_EQ(cfg->llm.api_key, "");
  EXPECT_STREQ(std::getenv("TW_D"), "single");
  EXPECT_STREQ(std::getenv("TW_E"), "bare");
}

// LoadIfExists answers an absent file with success and no value, while Load treats it as an error.
// A file that exists but does not parse is an error for LoadIfExists too.
TEST_F(ConfigFiles, LoadErrorsAndMissingFiles) {
  Result<std::optional<Config>> missing = LoadIfExists("nothing.toml");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  cwd.Write("bad.toml", "[llm]\nmax_iterations = \"ten\"\n");
  Result<std::optional<Config>> bad = LoadIfExists("bad.toml");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().ToString(), "failed to parse config file " + cwd.Path("bad.toml") +
                                        ": line 2: key llm.max_iterations: expected an integer, found a string");
  EXPECT_NE(Load("nothing.toml").error().ToString().find("failed to read config file " + cwd.Path("nothing.toml")),
            std::string::npos);
}

TEST_F(ConfigFiles, SystemPromptSources) {
  cwd.Write("conf/PROMPT.md", "from prompt md");
  cwd.Write("p.txt", "from file");
  Config c;
  c.config_dir = cwd.Path("conf");
  EXPECT_EQ(*c.GetSystemPrompt(), "from prompt md");
  c.prompt = PromptConfig{.system = "", .file = "p.txt"};
  EXPECT_EQ(*c.GetSystemPrompt(), "from file");
  c.prompt->system = "inline";
  EXPECT_EQ(*c.GetSystemPrompt(), "inline");
  // A named file that cannot be read is an error; it does not fall back to conf/PROMPT.md, which
  // is still there.
  c.prompt = PromptConfig{.system = "", .file = "missing.txt"};
  Result<std::string> err = c.GetSystemPrompt();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().ToString().rfind("failed to read prompt file " + cwd.Path("missing.txt") + ": ", 0), 0u);
  Config bare;
  EXPECT_EQ(*bare.GetSystemPrompt(), "");
}

TEST_F(ConfigFiles, DataDirectoriesAndWorkDirs) {
  EXPECT_EQ(*BaseDataDir(), home.Path(".tarnwick"));
  cwd.Write(".tarnwick/x", "");
  EXPECT_EQ(*BaseDataDir(), cwd.Path(".tarnwick"));
  cwd.Write("conf/sessions/x", "");
  // sessions exists beside the configuration and is used; chats does not, so it goes under the
  // base directory. With an empty config_dir the base directory is used as well.
  EXPECT_EQ(*DefaultDataDir(cwd.Path("conf"), "sessions"), cwd.Path("conf/sessions"));
  EXPECT_EQ(*DefaultDataDir(cwd.Path("conf"), "chats"), cwd.Path(".tarnwick/chats"));
  EXPECT_EQ(*DefaultDataDir("", "sessions"), cwd.Path(".tarnwick/sessions"));

  Config c;
  c.config_dir = "/etc/agent";
  EXPECT_EQ(c.ResolveWorkDir(""), "");
  EXPECT_EQ(c.ResolveWorkDir("~/w"), home.Path("w"));
  EXPECT_EQ(c.ResolveWorkDir("rel"), cwd.Path("rel"));  // expansion makes it absolute first
}

}  // namespace
}  // namespace tarnwick::config
