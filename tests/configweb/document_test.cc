/*
 * Checks how RecordOf turns a TOML config text into a JSON record and how SaveRecord merges a
 * changed record back into the text it came from. Most tests load a text, alter the record as a
 * page would, and save it against the same text. The outcome is then compared byte for byte where
 * spelling matters, or read with config::Parse where the resulting settings matter. The merge
 * relies on the "__index" marks that PageRecord puts on list elements, which tie an element to its
 * old place in the file even after others are removed.
 */
#include "configweb/document.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace tarnwick::configweb {
namespace {

// A file as people write them: comments everywhere, keys the editor does
// not show, dotted keys, inline tables, literal strings, a single exporter.
constexpr const char* kFullFile = R"(# tarnwick settings
[agent]
name = "assistant"      # names the state files
locale_name = '助手'

[llm]
base_url = "http://127.0.0.1:11434/v1"
api_key = "${OPENAI_API_KEY}"
model = "qwen3.5"
temperature = 0.7
max_iterations = 15
connect_timeout = 20    # not in the form
vision = true

[prompt]
system = """
You are helpful.\tReally.
A literal \\n stays.   
"""

# The terminals
[[terminals]]
type = "console"

[[terminals]]
type = "web"
host = "127.0.0.1"
port = 8088
allowed_hosts = ["chat.example.org"]   # behind the proxy

[[terminals]]
type = "qq"
app_id = "1024"
app_secret = "${QQ_SECRET}"

[[mcp.servers]]
name = "files"
endpoint = "filesystem"
args = ["~"]
disallow_agent_event = true
sandbox = "on"
sandbox_rw = ["/srv"]
[mcp.servers.env]
ROOT = "/srv"

[[mcp.servers]]
name = "clock"
endpoint = "time"
env = { TZ = "UTC" }

[log]
port = 8090
[log.prices."gpt-x"]
prompt = 1.5
completion = 2.0

[otel]
service_name = "tw"
max_attribute_bytes = 4096
traces.enabled = true
[otel.exporter]
type = "otlp"
otlp = { protocol = "grpc", endpoint = "127.0.0.1:4317" }
)";

// The record as the page sends it back: list elements name where they came from.
Json PageRecord(std::string_view text) {
  Json record = RecordOf(text).value();
  // The mark is set before a test edits the list, so it keeps naming the place in the file. After
  // terminals[0] is erased, the web terminal sits at position 0 but still carries "__index" 1.
  auto number = [](Json& list) {
    for (size_t i = 0; i < list.size(); ++i) list[i]["__index"] = i;
  };
  // The contains checks come first because operator[] on a missing key would add that key to the
  // record, and a later save would then see a section that the file does not have.
  if (record.contains("terminals")) number(record["terminals"]);
  if (record.contains("mcp") && record["mcp"].contains("servers")) number(record["mcp"]["servers"]);
  if (record.contains("otel") && record["otel"].contains("exporters")) number(record["otel"]["exporters"]);
  return record;
}

// Reads a saved text the way the program does. A refused text fails the test and is printed with
// the error; the default Config returned then stands in for the value that a failed Result does
// not hold.
config::Config Parsed(const std::string& text) {
  Result<config::Config> c = config::Parse(text, "test.toml");
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().ToString()) << "\n" << text;
  return c.ok() ? *c : config::Config{};
}

// The agent table holds just an empty name, so the whole table drops out. The groups traces,
// metrics, otlp and langfuse are the exception: they come back as empty objects although the text
// sets none of them. Text that is not TOML, here an unclosed table header, gives an error and no
// record.
TEST(ConfigDocument, TheRecordLeavesOutEmptyValuesButKeepsTheTelemetryGroups) {
  Json record = RecordOf("[agent]\nname = \"\"\n[llm]\nmodel = \"m\"\n[otel]\n[[otel.exporters]]\ntype = \"stdout\"\n").value();
  EXPECT_FALSE(record.contains("agent"));
  EXPECT_EQ(record["llm"], Json({{"model", "m"}}));
  EXPECT_EQ(record["otel"]["traces"], Json::object());
  EXPECT_EQ(record["otel"]["metrics"], Json::object());
  EXPECT_EQ(record["otel"]["exporters"][0], Json({{"type", "stdout"}, {"otlp", Json::object()}, {"langfuse", Json::object()}}));
  EXPECT_FALSE(RecordOf("[llm\nmodel = 1").ok());
}

// The marks alone must not count as a change. The text mixes comments, trailing blanks, a literal
// string, inline tables and dotted keys, so a save that wrote the file anew from the record would
// differ somewhere.
TEST(ConfigDocument, SavingTheLoadedRecordChangesNoByte) {
  EXPECT_EQ(SaveRecord(kFullFile, PageRecord(kFullFile)).value(), kFullFile);
}

TEST(ConfigDocument, EditsTouchOnlyWhatChanged) {
  Json record = PageRecord(kFullFile);
  record["llm"]["model"] = "other";
  record["llm"].erase("temperature");
  // The agent table still holds its name, so just this one line may go, not the section.
  record["agent"].erase("locale_name");
  // The console terminal goes; a Feishu one comes.
  record["terminals"].erase(0);
  // This element has no "__index", which marks it as new and not as an edit of a terminal in the
  // file. It is expected after the ones that were kept.
  record["terminals"].push_back({{"type", "feishu"}, {"app_id", "cli_1"}});
  // The file writes this env as an inline table, so the new key has to join TZ there without the
  // old entry being lost.
  record["mcp"]["servers"][1]["env"]["LANG"] = "C";
  // A new server with both a table and a plain list is the hard case for order: in TOML, a key
  // written after an [mcp.servers.env] header belongs to env.
  record["mcp"]["servers"].push_back({{"name", "git"}, {"description", ""}, {"endpoint", "git"},
                                      {"env", {{"A", "1"}}}, {"allowed_tools", {"status"}}});
  // The file sets traces.enabled as a dotted key under [otel]. TOML forbids opening the same table
  // again with an [otel.traces] header, so the new key has to be added in a way that fits the
  // dotted one.
  record["otel"]["traces"]["sample_ratio"] = 0.5;
  std::string text = SaveRecord(kFullFile, record).value();

  config::Config c = Parsed(text);
  EXPECT_EQ(c.llm.model, "other");
  EXPECT_FALSE(c.llm.temperature.has_value());
  EXPECT_EQ(c.llm.connect_timeout, 20);
  EXPECT_EQ(c.agent->name, "assistant");
  // An erased key reads back as the empty default, while the name beside it is kept.
  EXPECT_EQ(c.agent->locale_name, "");
  // Three terminals, less the console one, plus the new one make three again, so the types below
  // are checked one by one to tell the right three from the old ones.
  ASSERT_EQ(c.terminals.size(), 3u);
  EXPECT_EQ(c.terminals[0].type, "web");
  EXPECT_EQ(c.terminals[0].allowed_hosts, std::vector<std::string>{"chat.example.org"});
  EXPECT_EQ(c.terminals[1].type, "qq");
  EXPECT_EQ(c.terminals[2].type, "feishu");
  EXPECT_EQ(c.terminals[2].app_id, "cli_1");
  ASSERT_EQ(c.mcp->servers.size(), 3u);
  EXPECT_TRUE(c.mcp->servers[0].disallow_agent_event);
  EXPECT_EQ(c.mcp->servers[0].sandbox.mode, "on");
  EXPECT_EQ(c.mcp->servers[0].sandbox.read_write, std::vector<std::string>{"/srv"});
  EXPECT_EQ(c.mcp->servers[0].env, (config::StringMap{{"ROOT", "/srv"}}));
  EXPECT_EQ(c.mcp->servers[1].env, (config::StringMap{{"LANG", "C"}, {"TZ", "UTC"}}));
  EXPECT_EQ(c.mcp->servers[2].env, (config::StringMap{{"A", "1"}}));
  // Allowed tools belong to the server, not to its env table.
  EXPECT_EQ(c.mcp->servers[2].allowed_tools, std::vector<std::string>{"status"});
  EXPECT_EQ(c.log->prices.at("gpt-x").completion, 2.0);
  EXPECT_EQ(c.otel->max_attribute_bytes, 4096);
  EXPECT_DOUBLE_EQ(c.otel->traces.sample_ratio, 0.5);
  EXPECT_TRUE(c.otel->traces.enabled);
  // The file uses the single [otel.exporter] form, and an edit to traces must neither drop it nor
  // add a second one as a list.
  ASSERT_EQ(c.otel->AllExporters().size(), 1u);

  // Comments and the spelling of untouched values stay where they were.
  for (const char* kept : {"# tarnwick settings", "name = \"assistant\"      # names the state files",
                           "connect_timeout = 20    # not in the form", "# The terminals",
                           "allowed_hosts = [\"chat.example.org\"]   # behind the proxy", "api_key = \"${OPENAI_API_KEY}\""}) {
    EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
  }
  EXPECT_EQ(text.find("type = \"console\""), std::string::npos) << text;
  EXPECT_LT(text.find("type = \"qq\""), text.find("type = \"feishu\"")) << text;
}

TEST(ConfigDocument, SectionsTheFormClearsGoWithWhatOnlyTheyHeld) {
  Json record = PageRecord(kFullFile);
  record.erase("log");  // logs switched off: the section goes whole
  record.erase("agent");
  // The new exporter has no "__index", so nothing of the old one's otlp settings may be carried
  // over into it.
  record["otel"]["exporters"] = Json::array({{{"type", "stdout"}}});  // the page's list replaces the single exporter
  // Erasing a key that the record does not hold does nothing, so this works whether or not the
  // record names the single exporter.
  record["otel"].erase("exporter");
  std::string text = SaveRecord(kFullFile, record).value();
  config::Config c = Parsed(text);
  // The file also has a [log.prices."gpt-x"] header. Left behind, it would define log again by
  // itself, so an absent log shows that the nested table went too.
  EXPECT_FALSE(c.log.has_value());
  EXPECT_FALSE(c.agent.has_value());
  EXPECT_FALSE(c.otel->exporter.has_value());
  ASSERT_EQ(c.otel->exporters.size(), 1u);
  EXPECT_EQ(c.otel->exporters[0].type, "stdout");
  // The record still holds otel, so a setting beside the removed exporter keeps its value.
  EXPECT_EQ(c.otel->max_attribute_bytes, 4096);
}

// Compares the parsed value and not its spelling, since the writer may pick whichever TOML string
// form can hold the text.
TEST(ConfigDocument, TextsComeBackByteForByte) {
  // Several of these would break if copied between quotes unchanged: three quotes in a row end a
  // multi-line string, a final backslash escapes the closing quote, and control characters such as
  // \x01 must be escaped.
  const std::string texts[] = {
      "line one\nA literal \\n and a tab\there   \n",
      "no final line break, trailing blanks   ",
      "quotes \"\"\" and \"\"\"\" and a last \"",
      "\"\n",
      "carriage\r\nreturns\r\n",
      "back\\slash at the end\\",
      "control \x01 and \x7f chars\n",
      "中文\n✓",
  };
  for (const std::string& s : texts) {
    Json record = {{"prompt", {{"system", s}}}, {"agent", {{"description", s}}}};
    std::string fresh = SaveRecord("", record).value();
    EXPECT_EQ(Parsed(fresh).prompt->system, s) << fresh;
    // The second path replaces an existing literal string and adds an agent section that the file
    // lacks, while the comment at the top has to stay first.
    std::string edited = SaveRecord("# mine\n[prompt]\nsystem = 'old'\n", record).value();
    EXPECT_EQ(Parsed(edited).prompt->system, s) << edited;
    EXPECT_EQ(Parsed(edited).agent->description, s) << edited;
    EXPECT_TRUE(edited.starts_with("# mine\n")) << edited;
  }
}

// The record names otel first and agent last, yet the text runs agent, terminals, mcp, log, otel.
// Order inside a table is fixed too: name comes before endpoint. Plain keys such as service_name
// must precede [otel.traces], or they would land in that table.
TEST(ConfigDocument, ANewFileIsWrittenInTheFormsOrder) {
  Json record = {{"otel", {{"traces", {{"enabled", true}}}, {"service_name", "s"}}},
                 {"mcp", {{"servers", {{{"endpoint", "time"}, {"name", "clock"}, {"args", {"--with-timer"}}}}}}},
                 {"terminals", {{{"type", "web"}, {"port", 8088}}}},
                 {"log", {{"host", "127.0.0.1"}, {"port", 8090}}},
                 {"agent", {{"name", "a"}}}};
  EXPECT_EQ(SaveRecord("", record).value(),
            "[agent]\nname = \"a\"\n\n"
            "[[terminals]]\ntype = \"web\"\nport = 8088\n\n"
            "[[mcp.servers]]\nname = \"clock\"\nendpoint = \"time\"\nargs = [\"--with-timer\"]\n\n"
            "[log]\nhost = \"127.0.0.1\"\nport = 8090\n\n"
            "[otel]\nservice_name = \"s\"\n[otel.traces]\nenabled = true\n");
}

// Placeholders outside strings are valid settings once the environment fills
// them in: the editor shows them as they stand and a save keeps them bare.
TEST(ConfigDocument, BarePlaceholdersAreShownAndKeptAsTheyStand) {
  // Covers a placeholder inside a string, one in a comment and two bare ones. The bare ones are
  // not TOML until they are filled in, so a plain parse of this text would fail.
  const std::string file =
      "[llm]\nmodel = \"${MODEL}\"  # ${NOT_A_VALUE}\ntemperature = ${T}\n\n"
      "[[terminals]]\ntype = \"web\"\nport = ${WEB_PORT}\n";
  Result<Json> record = RecordOf(file);
  ASSERT_TRUE(record.ok()) << record.error().ToString();
  EXPECT_EQ((*record)["llm"]["temperature"], "${T}");
  EXPECT_EQ((*record)["llm"]["model"], "${MODEL}");
  EXPECT_EQ((*record)["terminals"][0]["port"], "${WEB_PORT}");
  // In the record "${T}" and "${MODEL}" are both strings. The save must still leave the first bare
  // and the second quoted, so the difference has to come from the file's text.
  EXPECT_EQ(SaveRecord(file, PageRecord(file)).value(), file);

  // An edit elsewhere keeps them; a placeholder the form replaced is gone.
  Json edited = PageRecord(file);
  edited["llm"]["temperature"] = 0.5;
  edited["llm"]["max_iterations"] = 9;
  std::string saved = SaveRecord(file, edited).value();
  EXPECT_NE(saved.find("temperature = 0.5\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("port = ${WEB_PORT}\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("model = \"${MODEL}\"  # ${NOT_A_VALUE}\n"), std::string::npos) << saved;
  // What the program reads from the saved file, with the environment set.
  setenv("WEB_PORT", "8123", 1);
  // The saved port is still the bare ${WEB_PORT}, which config::Parse cannot take. Expansion has
  // to run first and turns the line into port = 8123, a number.
  Result<std::string> expanded = config::ExpandPlaceholders(saved);
  ASSERT_TRUE(expanded.ok()) << expanded.error().ToString();
  Result<config::Config> read = config::Parse(*expanded, "t.toml");
  ASSERT_TRUE(read.ok()) << read.error().ToString();
  EXPECT_EQ(read->terminals.at(0).port, 8123);
  unsetenv("WEB_PORT");
}

TEST(ConfigDocument, RecordsOfTheWrongShapeAreRefused) {
  // Wrong shapes at several depths: the record itself, a section, a list, a list element and
  // single values. The number 18446744073709551615 is 2^64 - 1, beyond the signed 64-bit range
  // that TOML integers are sure to have.
  const char* bad[] = {
      R"([])",
      R"({"agent": "me"})",
      R"({"terminals": {"type": "web"}})",
      R"({"terminals": ["web"]})",
      R"({"mcp": {"servers": [{"name": {"deep": [1, {"x": true}]}, "args": 18446744073709551615}]}})",
      R"({"llm": {"model": "m", "temperature": [1, "mixed"]}})",
  };
  for (const char* json : bad) {
    Result<std::string> text = SaveRecord(kFullFile, ParseJson(json).value());
    // Either refused here, or a value the configuration reader then refuses.
    if (text.ok()) {
      EXPECT_FALSE(config::Parse(*text, "t").ok()) << json << "\n" << *text;
    }
  }
  // A section of the wrong type must be refused by SaveRecord itself, also when there is no old
  // text to merge with.
  EXPECT_FALSE(SaveRecord("", ParseJson(R"({"agent": "me"})").value()).ok());
}

}  // namespace
}  // namespace tarnwick::configweb
