/*
 * Drives the Feishu toolkit against a fake Feishu service and checks both ends of a call: the HTTP
 * request that arrives there and the text the model would read. The tool tests first fill the fake
 * with users, chats, documents, tables or calendars, then feed a list of cases to one routine that
 * compares request, body, error flag and result. The fake keeps its state and request log for a
 * whole test, so the order of cases matters: later ones use what earlier ones created. Other tests
 * cover settings, paging limits, batching and the event receiver.
 */
#include "terminal/feishu.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/strings.h"
#include "support/fake_feishu.h"
#include "support/scoped.h"
#include "terminal/host.h"
#include "toolkit/args.h"
#include "toolkits/builtin.h"
#include "toolkits/feishu/toolkit.h"

namespace tarnwick::toolkits {
namespace {

using namespace std::chrono_literals;
using testing::FakeFeishu;

// True when `actual` holds everything `expected` names: objects may have
// more members, arrays and scalars must match.
bool Holds(const Json& actual, const Json& expected) {
  // The check runs from the expected side, so members that only the actual object has are passed
  // over. For example {"user":{"name":"Amy"}} is met by a user with ten more members, while an
  // expected key that is missing fails at once. The contains test has to come first, because
  // indexing a const object by an absent key is not allowed.
  if (expected.is_object()) {
    if (!actual.is_object()) return false;
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key) || !Holds(actual[key], value)) return false;
    }
    return true;
  }
  // Length and order must agree, but the elements go through Holds again and may carry more
  // members than expected. So [{},{},{}] asks for exactly three objects and says nothing about
  // what is in them, which is how a case can check a count alone.
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return false;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!Holds(actual[i], expected[i])) return false;
    }
    return true;
  }
  // Numbers, strings, booleans and null end the recursion here and need full equality. An expected
  // null is met by a null that is present, not by an absent member, since the contains check above
  // has already failed in that case.
  return actual == expected;
}

// One tool call and what it must do: the last request it makes ("" when it
// must make none) with its body (null: not checked), and the text the model
// reads (a JSON text is matched with Holds, any other exactly).
struct Case {
  std::string tool;
  Json args;
  // Method, a space, then the target with its query string, compared as one string. The order of
  // the query parameters and their percent-encoding are therefore part of what a case fixes.
  std::string request;
  // Unlike the result, a body is compared for full equality, so an extra member in the request
  // fails the case. Json::object() is not null and so is checked: it demands a body of exactly {}.
  Json body;
  // The first character picks the comparison: a text that begins with a brace is parsed and
  // matched loosely, and anything else, such as "message sent" or an error message, must be equal
  // to the last byte.
  std::string result;
  // The expected is_error flag of the tool's result. A refusal of this kind is still a successful
  // CallTool; a failed Result, as for an unknown tool, is checked outside the case lists.
  bool error = false;
};

// Shares one fake service between the toolkits of a test. Make builds a toolkit that talks to it,
// Call runs one tool, Calls reads back what arrived, and Run ties these together for a list of
// cases. GoogleTest constructs a new fixture for each test, so neither stored data nor logged
// requests carry over from one test to the next.
class FeishuToolkitTest : public ::testing::Test {
 protected:
  // Passing a list replaces the default flag, so Make({}) gives a toolkit with no tool group
  // switched on, while Make() switches on every group. The host matters to the receiver test,
  // where it tells the toolkit which terminals exist.
  std::unique_ptr<FeishuToolkit> Make(std::vector<std::string> args = {"--with-all-tools"},
                                      const toolkit::ToolkitHost& host = {}) {
    // The credentials and the fake's address come before the test's own flags. Passing them as
    // flags keeps FEISHU_ variables in the caller's environment from steering these toolkits
    // elsewhere, since flags win over the environment.
    std::vector<std::string> all = {"--app-id", "cli_t", "--app-secret", "s3cret", "--base-url", fake.url()};
    all.insert(all.end(), args.begin(), args.end());
    Result<std::unique_ptr<FeishuToolkit>> c = FeishuToolkit::New(all, {}, host);
    EXPECT_TRUE(c.ok()) << c.error().ToString();
    return std::move(c).value();
  }

  // The API requests so far, without the token's.
  std::vector<testing::FakeFeishuRequest> Calls() {
    // Token requests are left out because their number depends on when a toolkit needs a token,
    // not on the tool under test. With them in the list, a case that expects one request more than
    // before could be upset by a token fetched on the way.
    std::vector<testing::FakeFeishuRequest> out;
    for (auto& r : fake.requests("/open-apis/")) {
      if (!r.path.starts_with("/open-apis/auth/")) out.push_back(std::move(r));
    }
    return out;
  }

  mcp::CallToolResult Call(FeishuToolkit& c, const std::string& tool, const Json& args) {
    Result<mcp::CallToolResult> r = c.CallTool(Context::Background(), tool, args);
    EXPECT_TRUE(r.ok()) << tool << ": " << r.error().ToString();
    return r.ok() ? *r : toolkit::errorResult("no result");
  }

  // Runs the cases in order against one toolkit and one fake, without resetting anything between
  // them. A case may therefore rely on what an earlier one created or deleted, and moving or
  // removing a case can change the results of those after it.
  void Run(FeishuToolkit& c, const std::vector<Case>& cases) {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.tool + " " + k.args.dump());
      // The log grows through the whole test, so a call is recognised by the count rising above
      // this number. Without it, the last request of an earlier case could be mistaken for one
      // made by this case.
      size_t before = Calls().size();
      mcp::CallToolResult r = Call(c, k.tool, k.args);
      std::vector<testing::FakeFeishuRequest> calls = Calls();
      if (k.request.empty()) {
        // The message reads calls.back(), which needs a request in the list. GoogleTest evaluates
        // the streamed part only when the check fails, and it can fail here only when the list has
        // grown, so an empty list is not touched.
        EXPECT_EQ(calls.size(), before) << "a call was made: " << calls.back().target;
      } else if (calls.size() <= before) {
        ADD_FAILURE() << "no call was made";
      } else {
        // Only the last request is compared. For a tool that makes several, this shows where it
        // stopped: fetching all pages ends on the request for the last page, and a lookup that
        // fails ends on the lookup, with no write after it.
        EXPECT_EQ(calls.back().method + " " + calls.back().target, k.request);
        if (!k.body.is_null()) {
          EXPECT_EQ(calls.back().Json(), k.body);
        }
      }
      EXPECT_EQ(r.is_error, k.error) << toolkit::ResultText(r);
      std::string text = toolkit::ResultText(r);
      if (k.result.starts_with("{")) {
        Result<Json> got = ParseJson(text);
        // ASSERT_TRUE returns from Run, not from the test that called it. A result that is not
        // JSON therefore skips the remaining cases of this list, while the test body carries on
        // with the checks after Run.
        ASSERT_TRUE(got.ok()) << text;
        EXPECT_TRUE(Holds(*got, ParseJson(k.result).value())) << text;
        // Parsing the text and encoding it again must give the same bytes back. This fixes the
        // layout that the loose match above cannot see, including the spacing and the order of
        // keys.
        EXPECT_EQ(text, EncodeJsonIndent(*got));  // indented by two spaces
      } else {
        EXPECT_EQ(text, k.result);
      }
    }
  }

  // Declared in the fixture, it outlives the toolkits, which are locals of the test bodies. They
  // can still reach its address while they are being destroyed.
  FakeFeishu fake;
};

// Name, description, properties in order, required ones.
struct ToolRow {
  // One row of the expected tool list. The last two columns hold property names separated by
  // spaces, which the test splits with Fields; a tool with no required property has nothing in the
  // last column.
  const char* name;
  const char* description;
  const char* properties;
  const char* required;
};

// The row order is part of the contract, since the tool list is compared with it index by index.
// The test below also picks schemas by position: 5 is send_p2p_message, 24 list_bitable_records,
// 25 batch_create_bitable_records and 30 add_bitable_collaborators. A row inserted before any of
// these moves the numbers, and they must be changed with it.
const ToolRow kToolTable[] = {
    {"get_user_open_id", "Look up a Feishu user's open_id by email.", "email", "email"},
    {"find_user", "Find Feishu users by email and/or mobile number, returning their open_id/user_id/union_id.",
     "emails mobiles", ""},
    {"get_user", "Get a Feishu user's profile (name, email, mobile, etc.) by open_id.", "open_id", "open_id"},
    {"get_chat_info", "Get detailed information about a Feishu group chat.", "chat_id", "chat_id"},
    {"list_chat_members", "List members of a Feishu group chat. Fetches all pages by default.",
     "chat_id member_id_type page_size page_token fetch_all", "chat_id"},
    {"send_p2p_message", "Send a P2P (direct) markdown Feishu message to a user by open_id.", "open_id content",
     "open_id content"},
    {"send_group_message", "Send a markdown Feishu message to a group chat, optionally @mentioning members by open_id.",
     "chat_id content mention_open_ids", "chat_id content"},
    {"add_message_reaction", "Add an emoji reaction to a Feishu message.", "message_id emoji_type",
     "message_id emoji_type"},
    {"get_wiki_node", "Get metadata for a Feishu Wiki node by node/object token.", "node_token obj_type", "node_token"},
    {"grant_permission",
     "Grant a user (by open_id) read/edit/full_access permission on a cloud doc/sheet/bitable/file/folder.",
     "token type member_open_id perm need_notification", "token type member_open_id perm"},
    {"create_folder", "Create a new folder in the user's cloud space.", "name folder_token", "name"},
    {"list_files", "List files/folders/docs under a cloud space folder.", "folder_token page_size page_token", ""},
    {"delete_file", "Delete a file, doc, or folder from the cloud space (moves to trash).", "file_token type",
     "file_token type"},
    {"list_comments", "List comments on a cloud document.", "file_token file_type page_size page_token",
     "file_token file_type"},
    {"add_comment", "Add a whole-document text comment to a cloud document.", "file_token file_type text",
     "file_token file_type text"},
    {"create_document", "Create a new Feishu docx (new-version document).", "title folder_token", ""},
    {"get_document_content", "Fetch the plain-text raw content of a Feishu docx document.", "document_id",
     "document_id"},
    {"append_document_text",
     "Append plain-text paragraphs to the end of a docx document's body. Use '\\n' to separate multiple paragraphs.",
     "document_id text", "document_id text"},
    {"create_bitable", "Create a new Feishu Bitable (multi-dimensional table) app.", "name folder_token", "name"},
    {"copy_checklist_template",
     "Resolve a Wiki node that points to a Bitable, then copy that Bitable under a new name.", "node_token name",
     "node_token name"},
    {"create_bitable_table", "Create a new table inside an existing Bitable app.", "app_token name", "app_token name"},
    {"list_bitable_tables", "List tables in a Bitable app. Fetches all pages by default.",
     "app_token page_size page_token fetch_all", "app_token"},
    {"list_bitable_fields", "List field definitions in a Bitable table. Fetches all pages by default.",
     "app_token table_id view_id page_size page_token fetch_all", "app_token table_id"},
    {"create_bitable_record", "Create a record in a Bitable table.", "app_token table_id fields",
     "app_token table_id fields"},
    {"list_bitable_records",
     "List records in a Bitable table with filtering, sorting, field selection, and automatic pagination.",
     "app_token table_id view_id filter sort field_names page_size page_token fetch_all", "app_token table_id"},
    {"batch_create_bitable_records", "Create multiple records in a Bitable table in one request (up to 500).",
     "app_token table_id records", "app_token table_id records"},
    {"update_bitable_record", "Update fields of an existing Bitable record.", "app_token table_id record_id fields",
     "app_token table_id record_id fields"},
    {"delete_bitable_record", "Delete a record from a Bitable table.", "app_token table_id record_id",
     "app_token table_id record_id"},
    {"copy_bitable", "Copy a Feishu Bitable app, optionally into a target folder.",
     "app_token name folder_token without_content time_zone", "app_token name"},
    {"update_bitable_name", "Update the name of a Feishu Bitable app.", "app_token name", "app_token name"},
    {"add_bitable_collaborators", "Add multiple collaborators to a Bitable. Results are returned per collaborator.",
     "app_token collaborators", "app_token collaborators"},
    {"list_calendars", "List the calendars accessible to the current identity.", "page_size page_token", ""},
    {"list_calendar_events", "List events on a calendar within an optional time range.",
     "calendar_id start_timestamp end_timestamp page_size page_token", "calendar_id"},
    {"create_calendar_event", "Create an event on a calendar.",
     "calendar_id summary description start_timestamp end_timestamp timezone",
     "calendar_id summary start_timestamp end_timestamp"},
    {"update_calendar_event", "Update an existing calendar event's fields.",
     "calendar_id event_id summary description start_timestamp end_timestamp timezone", "calendar_id event_id"},
    {"delete_calendar_event", "Delete an event from a calendar.", "calendar_id event_id", "calendar_id event_id"},
};

// Compares the full list with the table, then a few schemas in depth, then what a smaller choice
// of groups offers. The last part shows that switching a group off does more than hide its tools:
// calling one by name is refused as unknown before anything is sent.
TEST_F(FeishuToolkitTest, TheToolListIsTheTableAndOnlySwitchedOnGroupsRun) {
  std::vector<mcp::Tool> tools = Make()->GetTools();
  // The loop indexes the table by the tool's position, so a longer list would read past its end.
  // ASSERT stops the test here when the sizes differ.
  ASSERT_EQ(tools.size(), std::size(kToolTable));
  for (size_t i = 0; i < tools.size(); ++i) {
    const ToolRow& row = kToolTable[i];
    const Json& schema = tools[i].input_schema;
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tools[i].name, row.name);
    EXPECT_EQ(tools[i].description, row.description);
    EXPECT_EQ(schema["type"], "object");
    // A closed schema: a property that is not listed is not allowed by it. This is why the name
    // lists in the table can be compared for equality and not just for inclusion.
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["required"], Json(Fields(row.required)));
    std::vector<std::string> names;
    for (const auto& [name, prop] : schema["properties"].items()) {
      names.push_back(name);
      EXPECT_TRUE(prop.contains("description")) << name;
      // "sort" is a string or a list: "oneOf" stands in for its type.
      EXPECT_TRUE(prop.contains(name == "sort" ? "oneOf" : "type")) << name;
      // Both sides are booleans, so an array needs "items" and any other property must not have
      // it. For "sort" there is no "type", the default makes the left side false, and "items" must
      // be absent at this level; it sits inside one of the "oneOf" branches.
      EXPECT_EQ(prop.value("type", "") == "array", prop.contains("items")) << name;
    }
    std::vector<std::string> want = Fields(row.properties);
    std::sort(want.begin(), want.end());  // JSON objects keep no order
    EXPECT_EQ(names, want);
  }
  // Nested schemas are outside the table, so the ones that describe objects or alternatives are
  // checked by hand. Entry 25 takes a list of records, and each must itself have "fields".
  const Json& records = tools[25].input_schema["properties"]["records"]["items"];
  EXPECT_EQ(records, Json::parse(R"({"type":"object","additionalProperties":false,"required":["fields"],
      "properties":{"fields":{"type":"object","description":"Field name -> value map."}}})"));
  const Json& sort = tools[24].input_schema["properties"]["sort"];
  EXPECT_EQ(sort["description"],
            "Optional sort expression, either a JSON string or an array such as [\"Priority DESC\"].");
  EXPECT_EQ(sort["oneOf"], Json::parse(R"([{"type":"string"},{"type":"array","items":{"type":"string"}}])"));
  EXPECT_EQ(tools[30].input_schema["properties"]["collaborators"]["items"]["required"],
            Json::array({"member_id", "member_type", "permission"}));
  // Without a default recipient the description stops after the first words. The toolkit built
  // with --user-open-id below adds the default to the same text, and there the tool has index 2
  // because fewer groups are on.
  EXPECT_EQ(tools[5].input_schema["properties"]["open_id"]["description"], "Recipient's open_id.");

  // Groups are offered in the table's order, whatever the order of the flags.
  std::vector<std::string> names;
  for (const mcp::Tool& t :
       Make({"--with-calendar-tools", "--with-im-tools", "--user-open-id", "ou_boss"})->GetTools()) {
    names.push_back(t.name);
  }
  // The calendar flag is given first, yet the chat tools lead. Ten names are expected: five for
  // messaging and five for calendars, with none of the contact, drive, document or Bitable tools.
  EXPECT_EQ(Join(names, " "),
            "get_chat_info list_chat_members send_p2p_message send_group_message add_message_reaction list_calendars "
            "list_calendar_events create_calendar_event update_calendar_event delete_calendar_event");

  // A group that is off cannot be reached by name: no request is made.
  auto bare = Make({});
  EXPECT_TRUE(bare->GetTools().empty());
  auto im_only = Make({"--with-im-tools", "--user-open-id", "ou_boss"});
  // The messaging group alone begins with get_chat_info and list_chat_members, which puts
  // send_p2p_message at index 2. The default recipient can be seen in the tool's description, so
  // the model learns of it without a call.
  EXPECT_EQ(im_only->GetTools()[2].input_schema["properties"]["open_id"]["description"],
            "Recipient's open_id (default: ou_boss).");
  for (const char* tool : {"delete_file", "grant_permission", "get_user"}) {
    // The arguments suit delete_file, and the other two names get the same ones. The answer is the
    // unknown tool error in each case, so the name is judged before the arguments are.
    Result<mcp::CallToolResult> r =
        im_only->CallTool(Context::Background(), tool, {{"file_token", "f"}, {"type", "file"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().ToString(), std::string("unknown feishu tool: ") + tool);
  }
  EXPECT_EQ(bare->CallTool(Context::Background(), "get_user", {{"open_id", "ou_a"}}).error().ToString(),
            "unknown feishu tool: get_user");
  // The fake is shared by the three toolkits built so far, and its log starts with the test. An
  // empty list therefore covers every call above, those on the toolkit with no groups and those on
  // the messaging one.
  EXPECT_TRUE(Calls().empty());
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  // A cancelled context makes CallTool itself fail. It does not come back as a tool result with
  // the error flag, so the caller can tell an abandoned call from one the service refused.
  EXPECT_FALSE(Make()->CallTool(cancelled, "list_calendars", Json::object()).ok());
}

// Shows the order in which a setting is looked up by giving the same one in several places. The
// app id is read from the token request that reaches the fake, and the default recipient from a
// tool's description, since neither is exposed directly.
TEST_F(FeishuToolkitTest, SettingsComeFromFlagsThenTheEntrysEnvThenTheProcess) {
  testing::ScopedEnv process;
  // The user id is removed from the process so that a value set in the shell running the tests
  // cannot show up as a default in the third case, which expects none.
  process.Set("FEISHU_APP_ID", "from-process")
      .Set("FEISHU_APP_SECRET", "p-secret")
      .Set("FEISHU_USER_OPEN_ID", std::nullopt);
  // These toolkits are built with New and not with Make, so no --base-url flag is passed. The
  // process variable is what directs them to the fake, and it also shows that the address can come
  // from there.
  process.Set("FEISHU_BASE_URL", fake.url());
  // Each row names the flags, the entry's own variables and the two values that must win. In the
  // first row the flag beats the entry, in the second the entry beats the process, and in the
  // third the app id falls through to from-process although the entry names that key.
  struct Setting {
    std::vector<std::string> flags;
    config::StringMap env;
    std::string app_id, user_open_id;
  } cases[] = {
      {{"--app-id", "from-flag", "--user-open-id", "ou_flag"},
       {{"FEISHU_APP_ID", "from-map"}, {"FEISHU_USER_OPEN_ID", "ou_map"}},
       "from-flag",
       "ou_flag"},
      {{}, {{"FEISHU_APP_ID", "from-map"}, {"FEISHU_USER_OPEN_ID", "ou_map"}}, "from-map", "ou_map"},
      {{}, {{"FEISHU_APP_ID", ""}}, "from-process", ""},
  };
  for (Setting& s : cases) {
    // The messaging group supplies both probes used below: send_p2p_message at index 2, whose
    // description shows the recipient, and get_chat_info, whose call needs a token.
    s.flags.push_back("--with-im-tools");
    auto c = std::move(FeishuToolkit::New(s.flags, s.env).value());
    std::string description = c->GetTools()[2].input_schema["properties"]["open_id"]["description"];
    EXPECT_EQ(description, s.user_open_id.empty() ? "Recipient's open_id."
                                                  : "Recipient's open_id (default: " + s.user_open_id + ").");
    // The chat oc_x was not put into the fake, and the answer only has to contain something. The
    // call is made for its side effect: the toolkit has to ask for a token first, and that request
    // carries the app id.
    EXPECT_FALSE(Call(*c, "get_chat_info", {{"chat_id", "oc_x"}}).content.empty());
    // The log holds the token requests of the earlier rows too, so the newest one belongs to the
    // toolkit just built.
    EXPECT_EQ(fake.requests("/open-apis/auth/").back().Json()["app_id"], s.app_id);
  }
  process.Set("FEISHU_APP_SECRET", std::nullopt);
  // The flag gives an app id but the secret is now in none of the three places. One message names
  // both settings and both ways to give them, whichever of the two is absent.
  Result<std::unique_ptr<FeishuToolkit>> missing = FeishuToolkit::New({"--app-id", "a"}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ToString(),
            "feishu client: app-id and app-secret are required (--app-id/--app-secret or "
            "FEISHU_APP_ID/FEISHU_APP_SECRET env)");
  EXPECT_TRUE(
      FeishuToolkit::New({"--nope"}, {}).error().ToString().starts_with("feishu client: failed to parse args: "));
  // The secret comes from the flag and the app id still comes from the process, so credentials are
  // complete and the page limit of 0 is what makes this fail.
  EXPECT_FALSE(FeishuToolkit::New({"--app-secret", "s", "--max-pages", "0"}, {}).ok());
}

// Goes through the factory that turns configured servers into toolkits. The first word of the
// endpoint chooses this toolkit and the rest of the line are its flags; extra_args are passed as
// flags too, and the credentials come from the entry's env.
TEST_F(FeishuToolkitTest, AConfiguredServerWithTheWordFeishuIsThisToolkit) {
  fake.workspace().PutCalendar("primary", "Mine");
  Result<std::unique_ptr<toolkit::Toolkit>> c =
      BuiltinFactory()({.endpoint = "feishu --with-calendar-tools",
                        .env = {{"FEISHU_APP_ID", "cli_cfg"}, {"FEISHU_APP_SECRET", "s"}},
                        .extra_args = {"--base-url", fake.url()}});
  ASSERT_TRUE(c.ok()) << c.error().ToString();
  // The calendar group has five tools, so the flag written inside the endpoint string took effect
  // and no other group came with it.
  EXPECT_EQ((*c)->GetTools().size(), 5u);
  Result<mcp::CallToolResult> listed = (*c)->CallTool(Context::Background(), "list_calendars", Json::object());
  ASSERT_TRUE(listed.ok());
  // The search text has a space after the colon, which relies on the indented layout of results.
  // Compact JSON would not match it.
  EXPECT_NE(toolkit::ResultText(*listed).find("\"summary\": \"Mine\""), std::string::npos)
      << toolkit::ResultText(*listed);
  EXPECT_FALSE(BuiltinFactory()({.endpoint = "feishu"}).ok());  // no app id and secret
}

TEST_F(FeishuToolkitTest, ContactAndMessagingTools) {
  // The two registrations serve different lookups. The workspace's entry has the email and mobile
  // number that the batch lookup searches; the one made on the fake itself has the name that
  // get_user returns.
  fake.workspace().PutUser("ou_amy", "amy@example.com", "+8613800000000");
  // Three members and a page size of 2 make two pages, so a full listing ends with a request for
  // page_token=p2. Given that token without fetch_all, the tool returns one page and passes on
  // has_more; with fetch_all true it goes on from the token and returns the collected form with
  // "total".
  fake.workspace().PutChat("oc_1", "Team", {"ou_a", "ou_b", "ou_c"});
  fake.PutUser("ou_amy", "Amy");
  auto c = Make();
  // Finding one user by email and finding several by email or mobile go to the same endpoint and
  // differ in the body. Entries that are not strings, like the number 5 among the mobiles, are
  // dropped from the list, and a lookup left with no entries is refused before a request.
  const std::string batch = "POST /open-apis/contact/v3/users/batch_get_id?user_id_type=open_id";
  // The page size cases share this target. A fraction is cut down, so 2.9 is sent as 2; 0 falls
  // back to the default of 100; 101 and -1 are refused without a request, since the range is 1 to
  // 100.
  const std::string members = "GET /open-apis/im/v1/chats/oc_1/members?member_id_type=open_id";
  // Besides the plain successes, the cases fix how arguments are read. Ids and emails are trimmed
  // before use, a required value of the wrong type counts as missing, and a missing one is
  // reported in a message that names the required arguments together. An unknown email is a
  // special case: the service answers with success but no user id, and the tool must turn that
  // into an error.
  Run(*c,
      {
          {"get_user_open_id",
           {{"email", " amy@example.com "}},
           batch,
           {{"emails", {"amy@example.com"}}, {"include_resigned", true}},
           R"({"open_id":"ou_amy","user":{"email":"amy@example.com","user_id":"ou_amy"}})"},
          {"get_user_open_id",
           {{"email", "nobody@example.com"}},
           batch,
           nullptr,
           "get_user_open_id failed: response is missing user_id",
           true},
          {"get_user_open_id", {{"email", 7}}, "", nullptr, "\"email\" is required", true},
          {"find_user",
           {{"emails", {"", "amy@example.com"}}, {"mobiles", {5, "+8613800000000"}}},
           batch,
           {{"emails", {"amy@example.com"}}, {"mobiles", {"+8613800000000"}}, {"include_resigned", true}},
           R"({"user_list":[{"email":"amy@example.com","user_id":"ou_amy"},{"mobile":"+8613800000000","user_id":"ou_amy"}]})"},
          {"find_user", {{"emails", {""}}}, "", nullptr, "at least one of \"emails\" or \"mobiles\" is required", true},
          {"get_user",
           {{"open_id", "ou_amy"}},
           "GET /open-apis/contact/v3/users/ou_amy?user_id_type=open_id",
           nullptr,
           R"({"user":{"name":"Amy"}})"},
          // An id is one path segment: it cannot climb to another API.
          {"get_user",
           {{"open_id", "x/../../../im/v1/chats/oc_1"}},
           "GET /open-apis/contact/v3/users/x%2F..%2F..%2F..%2Fim%2Fv1%2Fchats%2Foc_1?user_id_type=open_id",
           nullptr,
           "get_user failed: code=41050, msg=no user authority error",
           true},
          {"get_chat_info",
           {{"chat_id", " oc_1 "}},
           "GET /open-apis/im/v1/chats/oc_1?user_id_type=open_id",
           nullptr,
           R"({"name":"Team"})"},
          {"get_chat_info",
           {{"chat_id", "oc_gone"}},
           "GET /open-apis/im/v1/chats/oc_gone?user_id_type=open_id",
           nullptr,
           "get_chat_info failed: code=232011, msg=chat not found",
           true},
          {"get_chat_info", {}, "", nullptr, "\"chat_id\" is required", true},
          // Every page by default; one page when a token is given.
          {"list_chat_members",
           {{"chat_id", "oc_1"}, {"page_size", 2}},
           members + "&page_size=2&page_token=p2",
           nullptr,
           R"({"items":[{"member_id":"ou_a"},{"member_id":"ou_b"},{"member_id":"ou_c"}],"total":3})"},
          {"list_chat_members",
           {{"chat_id", "oc_1"}, {"page_size", 2.9}, {"page_token", "p2"}},
           members + "&page_size=2&page_token=p2",
           nullptr,
           R"({"items":[{"member_id":"ou_c"}],"has_more":false,"member_total":3})"},
          {"list_chat_members",
           {{"chat_id", "oc_1"}, {"page_size", 2}, {"page_token", "p2"}, {"fetch_all", true}},
           members + "&page_size=2&page_token=p2",
           nullptr,
           R"({"items":[{"member_id":"ou_c"}],"total":3})"},
          {"list_chat_members",
           {{"chat_id", "oc_1"}, {"page_size", 0}, {"member_id_type", " user_id "}},
           "GET /open-apis/im/v1/chats/oc_1/members?member_id_type=user_id&page_size=100",
           nullptr,
           R"({"items":[{},{},{}],"total":3})"},
          {"list_chat_members",
           {{"chat_id", "oc_1"}, {"page_size", 101}},
           "",
           nullptr,
           "\"page_size\" must be between 1 and 100",
           true},
          {"list_chat_members",
           {{"chat_id", "oc_1"}, {"page_size", -1}},
           "",
           nullptr,
           "\"page_size\" must be between 1 and 100",
           true},
          {"send_p2p_message",
           {{"open_id", "ou_amy"}, {"content", "**hi**"}},
           "POST /open-apis/im/v1/messages?receive_id_type=open_id",
           nullptr,
           "message sent"},
          {"send_group_message",
           {{"chat_id", "oc_1"}, {"content", "hello"}, {"mention_open_ids", {"ou_a", "", "ou_b"}}},
           "POST /open-apis/im/v1/messages?receive_id_type=chat_id",
           nullptr,
           "message sent"},
          {"send_p2p_message", {{"open_id", "ou_amy"}}, "", nullptr, "\"open_id\" and \"content\" are required", true},
          {"send_group_message", {{"content", "x"}}, "", nullptr, "\"chat_id\" and \"content\" are required", true},
          {"add_message_reaction",
           {{"message_id", "om_1"}, {"emoji_type", "OK"}},
           "POST /open-apis/im/v1/messages/om_1/reactions",
           {{"reaction_type", {{"emoji_type", "OK"}}}},
           "reaction added"},
          {"add_message_reaction",
           {{"message_id", "om_1"}},
           "",
           nullptr,
           "\"message_id\" and \"emoji_type\" are required",
           true},
      });
  // Two cards for two accepted sends; the refused ones left none. The mentions come out in
  // reverse, ou_b before ou_a, ahead of the text, and the blank entry in the list of three ids
  // produces no tag.
  EXPECT_EQ(fake.cards(), (std::vector<std::string>{"**hi**", "<at id=ou_b></at> <at id=ou_a></at> hello"}));

  // From here the message endpoint answers with HTTP status 200 and a non-zero code. The service
  // reports failures in the body, so the status alone must not be taken as success.
  fake.Answer("POST", "/open-apis/im/v1/messages", 200, R"({"code":230002,"msg":"Bot is not in the chat."})");
  mcp::CallToolResult refused = Call(*c, "send_group_message", {{"chat_id", "oc_9"}, {"content", "x"}});
  EXPECT_TRUE(refused.is_error);
  // The start and the code are checked separately, which leaves the wording between them open. The
  // other failure cases in this test fix the whole text.
  EXPECT_TRUE(toolkit::ResultText(refused).starts_with("send_group_message failed: ")) << toolkit::ResultText(refused);
  EXPECT_NE(toolkit::ResultText(refused).find("code=230002"), std::string::npos);
}

// Follows files through their life in one list of cases: a folder is created, listed, shared and
// deleted, and a document is commented on, read and extended. The second delete_file repeats the
// first word for word and must fail, because the folder is already gone.
TEST_F(FeishuToolkitTest, DriveAndDocumentTools) {
  // The node points to a Bitable. Looking it up returns that type and the token of the object
  // behind it, which is what the template copy in the Bitable test builds on.
  fake.workspace().PutWikiNode("wik_1", "bitable", "bas_src");
  // The two paragraphs decide where appended text goes: children are counted from 0, so the first
  // new one gets index 2. The title is separate and does not count, though raw_content returns it
  // as the first line.
  fake.workspace().PutDocument("doc_1", "Notes", {"one", "two"});
  auto c = Make({"--with-drive-tools", "--with-docx-tools"});
  // The comment text sits inside a reply list, a reply, its content and a text run. The caller
  // passes one plain string, and the tool has to build all of this around it.
  const std::string comment_body =
      R"({"reply_list":{"replies":[{"content":{"elements":[{"type":"text_run","text_run":{"text":"Looks good"}}]}}]}})";
  // The fake numbers what it creates in one sequence across kinds: the folder is fld1, the comment
  // c2 and the document doxcn3. A new creating case in the middle shifts the ids expected later.
  // Among the arguments, need_notification counts only as a JSON true, so the string "true" is
  // sent as false. Appending first reads the document's root block, which is why a missing
  // document fails on a GET and no POST follows.
  Run(*c, {
              {"get_wiki_node",
               {{"node_token", " wik_1 "}},
               "GET /open-apis/wiki/v2/spaces/get_node?token=wik_1&obj_type=wiki",
               nullptr,
               R"({"node":{"node_token":"wik_1","obj_type":"bitable","obj_token":"bas_src"}})"},
              {"get_wiki_node",
               {{"node_token", "wik/2"}, {"obj_type", "docx"}},
               "GET /open-apis/wiki/v2/spaces/get_node?token=wik%2F2&obj_type=docx",
               nullptr,
               "get_wiki_node failed: code=131005, msg=not found: document is deleted",
               true},
              {"create_folder",
               {{"name", "Plans"}},
               "POST /open-apis/drive/v1/files/create_folder",
               {{"name", "Plans"}, {"folder_token", ""}},
               R"({"token":"fld1"})"},
              {"create_folder", {{"folder_token", "fld1"}}, "", nullptr, "\"name\" is required", true},
              {"list_files",
               {},
               "GET /open-apis/drive/v1/files?folder_token=",
               nullptr,
               R"({"files":[{"name":"Plans","token":"fld1","type":"folder"}],"has_more":false})"},
              {"list_files",
               {{"folder_token", "fld1"}, {"page_size", 500}, {"page_token", "p0"}},
               "GET /open-apis/drive/v1/files?folder_token=fld1&page_size=500&page_token=p0",
               nullptr,
               R"({"files":[],"has_more":false})"},
              {"grant_permission",
               {{"token", "fld1"},
                {"type", "folder"},
                {"member_open_id", "ou_amy"},
                {"perm", "edit"},
                {"need_notification", "true"}},
               "POST /open-apis/drive/v1/permissions/fld1/members?type=folder&need_notification=false",
               {{"member_type", "openid"}, {"member_id", "ou_amy"}, {"perm", "edit"}},
               R"({"member":{"perm":"edit"}})"},
              {"grant_permission",
               {{"token", "fld1"},
                {"type", "folder"},
                {"member_open_id", "ou_amy"},
                {"perm", "view"},
                {"need_notification", true}},
               "POST /open-apis/drive/v1/permissions/fld1/members?type=folder&need_notification=true",
               nullptr,
               R"({"member":{"perm":"view"}})"},
              {"grant_permission",
               {{"token", "fld1"}, {"type", "folder"}, {"member_open_id", "ou_amy"}},
               "",
               nullptr,
               "\"token\", \"type\", \"member_open_id\", and \"perm\" are required",
               true},
              {"add_comment",
               {{"file_token", "doc_1"}, {"file_type", "docx"}, {"text", "Looks good"}},
               "POST /open-apis/drive/v1/files/doc_1/comments?file_type=docx",
               Json::parse(comment_body),
               R"({"comment_id":"c2","is_whole":true})"},
              {"add_comment",
               {{"file_token", "doc_1"}, {"file_type", "docx"}},
               "",
               nullptr,
               "\"file_token\", \"file_type\", and \"text\" are required",
               true},
              {"list_comments",
               {{"file_token", "doc_1"}, {"file_type", "docx"}, {"page_size", 5}},
               "GET /open-apis/drive/v1/files/doc_1/comments?file_type=docx&page_size=5",
               nullptr,
               R"({"items":[{"comment_id":"c2"}],"has_more":false})"},
              {"list_comments",
               {{"file_token", "doc_1"}},
               "",
               nullptr,
               "\"file_token\" and \"file_type\" are required",
               true},
              {"delete_file", {{"file_token", "fld1"}}, "", nullptr, "\"file_token\" and \"type\" are required", true},
              {"delete_file",
               {{"file_token", "fld1"}, {"type", "folder"}},
               "DELETE /open-apis/drive/v1/files/fld1?type=folder",
               nullptr,
               "file deleted"},
              {"delete_file",
               {{"file_token", "fld1"}, {"type", "folder"}},
               "DELETE /open-apis/drive/v1/files/fld1?type=folder",
               nullptr,
               "delete_file failed: code=1061003, msg=not found",
               true},
              {"create_document",
               {{"title", "Draft"}},
               "POST /open-apis/docx/v1/documents",
               {{"folder_token", ""}, {"title", "Draft"}},
               R"({"document":{"document_id":"doxcn3","title":"Draft"}})"},
              {"get_document_content",
               {{"document_id", "doc_1"}},
               "GET /open-apis/docx/v1/documents/doc_1/raw_content",
               nullptr,
               "Notes\none\ntwo\n"},
              {"get_document_content",
               {{"document_id", "doc_9"}},
               "GET /open-apis/docx/v1/documents/doc_9/raw_content",
               nullptr,
               "get_document_content failed: code=1770002, msg=not found",
               true},
              {"get_document_content", {}, "", nullptr, "\"document_id\" is required", true},
              // Two lines and a final line feed: three paragraphs after the two there.
              {"append_document_text",
               {{"document_id", "doc_1"}, {"text", "three\nfour\n"}},
               "POST /open-apis/docx/v1/documents/doc_1/blocks/doc_1/children",
               Json::parse(R"({"index":2,"children":[
          {"block_type":2,"text":{"elements":[{"text_run":{"content":"three"}}]}},
          {"block_type":2,"text":{"elements":[{"text_run":{"content":"four"}}]}},
          {"block_type":2,"text":{"elements":[{"text_run":{"content":""}}]}}]})"),
               R"({"children":[{"block_type":2},{"block_type":2},{"block_type":2}]})"},
              {"append_document_text",
               {{"document_id", "doc_9"}, {"text", "x"}},
               "GET /open-apis/docx/v1/documents/doc_9/blocks/doc_9",
               nullptr,
               "append_document_text failed: code=1770002, msg=not found",
               true},
              {"append_document_text",
               {{"document_id", "doc_1"}},
               "",
               nullptr,
               "\"document_id\" and \"text\" are required",
               true},
          });
  // The stored paragraphs confirm the position as well as the text: the new ones follow the old
  // two. "three\nfour\n" splits into three pieces, so the final line feed leaves an empty
  // paragraph at the end.
  EXPECT_EQ(fake.workspace().Paragraphs("doc_1"), (std::vector<std::string>{"one", "two", "three", "four", ""}));
  // The answer has code 0 but no content member. The tool must treat this as a document without
  // text and not as a failure, unlike the user lookup, where an absent id is an error.
  fake.Answer("GET", "/open-apis/docx/v1/documents/doc_e/raw_content", 200, R"({"code":0,"data":{}})");
  mcp::CallToolResult empty = Call(*c, "get_document_content", {{"document_id", "doc_e"}});
  EXPECT_FALSE(empty.is_error);
  EXPECT_EQ(toolkit::ResultText(empty), "");
}

// Covers the table tools, where much of the work is checking arguments before anything is sent.
// Lists of records and collaborators are checked completely first, so one bad entry stops the
// whole call and no part of it is carried out.
TEST_F(FeishuToolkitTest, BitableTools) {
  // Creates three tables with three records each, under ids such as tbl_a_rec0 to tbl_a_rec2. The
  // cases below name these ids directly.
  fake.workspace().PutBitable("bas_src", "Checklist", {"tbl_a", "tbl_b", "tbl_c"}, 3);
  fake.workspace().PutWikiNode("wik_1", "bitable", "bas_src");
  // This node exists but leads to a document. copy_checklist_template resolves it, sees the type
  // and stops, so its last request is the lookup and no copy is made.
  fake.workspace().PutWikiNode("wik_doc", "docx", "doc_1");
  auto c = Make({"--with-bitable-tools"});
  const std::string app = "/open-apis/bitable/v1/apps/bas_src";
  Json too_many = Json::array();
  // 501 is one more than a batch may hold. The records are well formed, so the refusal can come
  // from their number alone.
  for (int i = 0; i < 501; ++i) too_many.push_back({{"fields", {{"Name", i}}}});
  // Order matters in three places. The template is copied before the source is changed; the table
  // added next makes the source's total 4; and the updated record must exist. A listing with page
  // size 2 then ends on page_token=p2. For sorting, an array is sent as JSON text and a string as
  // it is, both encoded, with a space becoming a plus sign. An id like ../../tables/tbl_b has its
  // slashes encoded, so it stays one path segment and is simply not found.
  Run(*c,
      {
          {"create_bitable",
           {{"name", "Tracker"}},
           "POST /open-apis/bitable/v1/apps",
           {{"name", "Tracker"}, {"folder_token", ""}},
           R"({"app":{"app_token":"bascn1","name":"Tracker"}})"},
          {"create_bitable", {}, "", nullptr, "\"name\" is required", true},
          {"copy_checklist_template",
           {{"node_token", "wik_1"}, {"name", " Sprint 1 "}},
           "POST " + app + "/copy",
           {{"name", "Sprint 1"}},
           R"({"app":{"app_token":"bascn2","name":"Sprint 1"},"source_node_token":"wik_1","source_app_token":"bas_src"})"},
          {"copy_checklist_template",
           {{"node_token", "wik_doc"}, {"name", "x"}},
           "GET /open-apis/wiki/v2/spaces/get_node?token=wik_doc&obj_type=wiki",
           nullptr,
           "copy_checklist_template failed: Wiki node is not a Bitable",
           true},
          {"copy_checklist_template",
           {{"node_token", "wik_none"}, {"name", "x"}},
           "GET /open-apis/wiki/v2/spaces/get_node?token=wik_none&obj_type=wiki",
           nullptr,
           "copy_checklist_template failed to resolve Wiki node: code=131005, msg=not found: document is deleted",
           true},
          {"copy_checklist_template",
           {{"node_token", " "}, {"name", "x"}},
           "",
           nullptr,
           "\"node_token\" and \"name\" are required",
           true},
          {"create_bitable_table",
           {{"app_token", "bas_src"}, {"name", "Bugs"}},
           "POST " + app + "/tables",
           {{"table", {{"name", "Bugs"}}}},
           R"({"table_id":"tbl3"})"},
          {"create_bitable_table",
           {{"app_token", "bas_src"}},
           "",
           nullptr,
           "\"app_token\" and \"name\" are required",
           true},
          {"list_bitable_tables",
           {{"app_token", " bas_src "}, {"page_size", 2}},
           "GET " + app + "/tables?page_size=2&page_token=p2",
           nullptr,
           R"({"items":[{"table_id":"tbl_a"},{"table_id":"tbl_b"},{"table_id":"tbl_c"},{"table_id":"tbl3"}],"total":4})"},
          {"list_bitable_tables",
           {{"app_token", "bas_src"}, {"page_size", 2}, {"fetch_all", false}},
           "GET " + app + "/tables?page_size=2",
           nullptr,
           R"({"items":[{"table_id":"tbl_a"},{"table_id":"tbl_b"}],"has_more":true,"page_token":"p2","total":4})"},
          {"list_bitable_tables", {}, "", nullptr, "\"app_token\" is required", true},
          {"list_bitable_fields",
           {{"app_token", "bas_src"}, {"table_id", "tbl_a"}, {"view_id", "vew1"}},
           "GET " + app + "/tables/tbl_a/fields?view_id=vew1&page_size=100",
           nullptr,
           R"({"items":[{"field_name":"Name","type":1}],"total":1})"},
          {"list_bitable_fields",
           {{"app_token", "bas_src"}},
           "",
           nullptr,
           "\"app_token\" and \"table_id\" are required",
           true},
          {"create_bitable_record",
           {{"app_token", "bas_src"}, {"table_id", "tbl_a"}, {"fields", {{"Name", "new"}}}},
           "POST " + app + "/tables/tbl_a/records",
           {{"fields", {{"Name", "new"}}}},
           R"({"record":{"fields":{"Name":"new"}}})"},
          {"create_bitable_record",
           {{"app_token", "bas_src"}, {"table_id", "tbl_a"}, {"fields", Json::object()}},
           "",
           nullptr,
           "\"fields\" must be a non-empty object",
           true},
          {"list_bitable_records",
           {{"app_token", "bas_src"},
            {"table_id", "tbl_b"},
            {"view_id", "v1"},
            {"filter", "CurrentValue.[Name]=\"x\""},
            {"sort", {"Priority DESC"}},
            {"field_names", {"Name", ""}}},
           "GET " + app +
               "/tables/tbl_b/records?view_id=v1&filter=CurrentValue.%5BName%5D%3D%22x%22"
               "&sort=%5B%22Priority+DESC%22%5D&field_names=%5B%22Name%22%5D&page_size=100",
           nullptr,
           R"({"items":[{"record_id":"tbl_b_rec0"},{"record_id":"tbl_b_rec1"},{"record_id":"tbl_b_rec2"}],"total":3})"},
          {"list_bitable_records",
           {{"app_token", "bas_src"}, {"table_id", "tbl_b"}, {"sort", "Priority DESC"}},
           "GET " + app + "/tables/tbl_b/records?sort=Priority+DESC&page_size=100",
           nullptr,
           R"({"total":3})"},
          {"list_bitable_records",
           {{"app_token", "bas_src"}, {"table_id", "tbl_b"}, {"sort", 5}},
           "",
           nullptr,
           "invalid \"sort\": value must be a string or an array of strings",
           true},
          {"list_bitable_records",
           {{"app_token", "bas_src"}, {"table_id", "tbl_b"}, {"field_names", {""}}},
           "",
           nullptr,
           "invalid \"field_names\": value must be a string or an array of strings",
           true},
          {"batch_create_bitable_records",
           {{"app_token", "bas_src"},
            {"table_id", "tbl_c"},
            {"records", {{{"fields", {{"Name", "a"}}}}, {{"fields", {{"Name", "b"}}}}}}},
           "POST " + app + "/tables/tbl_c/records/batch_create",
           {{"records", {{{"fields", {{"Name", "a"}}}}, {{"fields", {{"Name", "b"}}}}}}},
           R"({"records":[{"fields":{"Name":"a"}},{"fields":{"Name":"b"}}]})"},
          {"batch_create_bitable_records",
           {{"app_token", "bas_src"}, {"table_id", "tbl_c"}, {"records", too_many}},
           "",
           nullptr,
           "\"records\" cannot contain more than 500 items",
           true},
          {"batch_create_bitable_records",
           {{"app_token", "bas_src"},
            {"table_id", "tbl_c"},
            {"records", {{{"fields", {{"Name", "a"}}}}, {{"fields", Json::object()}}}}},
           "",
           nullptr,
           "records[1].fields must be a non-empty object",
           true},
          {"batch_create_bitable_records",
           {{"app_token", "bas_src"}, {"table_id", "tbl_c"}, {"records", {"x"}}},
           "",
           nullptr,
           "records[0] must be an object",
           true},
          {"batch_create_bitable_records",
           {{"app_token", "bas_src"}, {"table_id", "tbl_c"}, {"records", Json::array()}},
           "",
           nullptr,
           "\"records\" must be a non-empty array",
           true},
          {"update_bitable_record",
           {{"app_token", "bas_src"},
            {"table_id", "tbl_a"},
            {"record_id", "tbl_a_rec0"},
            {"fields", {{"Name", "renamed"}}}},
           "PUT " + app + "/tables/tbl_a/records/tbl_a_rec0",
           {{"fields", {{"Name", "renamed"}}}},
           R"({"record":{"record_id":"tbl_a_rec0","fields":{"Name":"renamed"}}})"},
          {"update_bitable_record",
           {{"app_token", "bas_src"}, {"table_id", "tbl_a"}, {"fields", {{"Name", "x"}}}},
           "",
           nullptr,
           "\"app_token\", \"table_id\", and \"record_id\" are required",
           true},
          {"delete_bitable_record",
           {{"app_token", "bas_src"}, {"table_id", "tbl_a"}, {"record_id", "tbl_a_rec1"}},
           "DELETE " + app + "/tables/tbl_a/records/tbl_a_rec1",
           nullptr,
           R"({"deleted":true,"record_id":"tbl_a_rec1"})"},
          {"delete_bitable_record",
           {{"app_token", "bas_src"}, {"table_id", "tbl_a"}, {"record_id", "../../tables/tbl_b"}},
           "DELETE " + app + "/tables/tbl_a/records/..%2F..%2Ftables%2Ftbl_b",
           nullptr,
           "delete_bitable_record failed: code=1254043, msg=RecordIdNotFound",
           true},
          {"copy_bitable",
           {{"app_token", "bas_src"},
            {"name", "Copy"},
            {"without_content", true},
            {"time_zone", " Asia/Tokyo "},
            {"folder_token", ""}},
           "POST " + app + "/copy",
           {{"name", "Copy"}, {"without_content", true}, {"time_zone", "Asia/Tokyo"}},
           R"({"app":{"name":"Copy","time_zone":"Asia/Tokyo"}})"},
          {"copy_bitable",
           {{"app_token", "bas_none"}, {"name", "Copy"}, {"without_content", "yes"}},
           "POST /open-apis/bitable/v1/apps/bas_none/copy",
           {{"name", "Copy"}},
           "copy_bitable failed: code=1254040, msg=app not found",
           true},
          {"update_bitable_name",
           {{"app_token", " bas_src "}, {"name", " Renamed "}},
           "PUT " + app,
           {{"name", "Renamed"}},
           R"({"app":{"name":"Renamed"}})"},
          {"add_bitable_collaborators",
           {{"app_token", "bas_src"},
            {"collaborators",
             {{{"member_id", "ou_a"}, {"member_type", " Open_Id "}, {"permission", "edit"}},
              {{"member_id", "oc_1"}, {"member_type", "chat_id"}, {"permission", "view"}}}}},
           "POST /open-apis/drive/v1/permissions/bas_src/members?type=bitable&need_notification=false",
           {{"member_type", "openchat"}, {"member_id", "oc_1"}, {"perm", "view"}, {"type", "chat"}},
           R"({"results":[{"member":{"member_type":"openid","perm_type":"container","type":"user"}},
                      {"member":{"member_type":"openchat"}}]})"},
          {"add_bitable_collaborators",
           {{"app_token", "bas_src"},
            {"collaborators",
             {{{"member_id", "ou_a"}, {"member_type", "openid"}, {"permission", "edit"}},
              {{"member_id", "a@b.c"}, {"member_type", "Email"}, {"permission", "view"}}}}},
           "",
           nullptr,
           "unsupported member_type \"email\"",
           true},
          {"add_bitable_collaborators",
           {{"app_token", "bas_src"}, {"collaborators", {{{"member_id", "ou_a"}}}}},
           "",
           nullptr,
           "collaborators[0] requires member_id, member_type, and permission",
           true},
          {"add_bitable_collaborators",
           {{"app_token", "bas_src"}, {"collaborators", {7}}},
           "",
           nullptr,
           "collaborators[0] must be an object",
           true},
          {"add_bitable_collaborators",
           {{"app_token", "bas_src"}},
           "",
           nullptr,
           "\"collaborators\" must be a non-empty array",
           true},
      });
  // bascn2 is the copy made by copy_checklist_template, the second app created in this test after
  // bascn1. Reading it from the fake shows what was stored, not just what the answer claimed.
  Json copy = fake.workspace().Bitable("bascn2");
  ASSERT_TRUE(copy.is_object());
  EXPECT_EQ(copy["tables"][0]["records"].size(), 3u);  // copied with its content
  // Both entries come from the one accepted collaborators case, which sends a request per member.
  // The list with an unsupported member type began with a valid member; had that one been granted
  // before the second was checked, there would be three.
  EXPECT_EQ(fake.workspace().Permissions().size(), 2u);
}

// Creates, changes, lists and deletes events on one calendar. Creating fills in defaults for what
// is not given, while updating sends only what the caller named, so that the other values of the
// event stay as they are.
TEST_F(FeishuToolkitTest, CalendarTools) {
  // The slash in the id is deliberate input for the path: it must arrive as cal%2F1, or the
  // service would see a different route.
  fake.workspace().PutCalendar("cal/1", "Team");
  auto c = Make({"--with-calendar-tools"});
  const std::string events = "/open-apis/calendar/v4/calendars/cal%2F1/events";
  // Timestamps are passed on as the strings they are, so "soon" reaches the service unchanged. A
  // time zone has no place of its own in the body: it goes into start_time and end_time and
  // defaults to Asia/Shanghai. An update that names a zone but no time therefore sends the summary
  // alone, and an update with only the two ids sends {} and still counts as a call. The events are
  // numbered ev1 and ev2 in the order of creation.
  Run(*c, {
              {"list_calendars",
               {},
               "GET /open-apis/calendar/v4/calendars",
               nullptr,
               R"({"calendar_list":[{"calendar_id":"cal/1","summary":"Team"}],"has_more":false})"},
              {"list_calendars",
               {{"page_size", 10}, {"page_token", ""}},
               "GET /open-apis/calendar/v4/calendars?page_size=10",
               nullptr,
               R"({"has_more":false})"},
              {"create_calendar_event",
               {{"calendar_id", "cal/1"},
                {"summary", "Standup"},
                {"start_timestamp", "1700000000"},
                {"end_timestamp", "1700001800"}},
               "POST " + events,
               {{"summary", "Standup"},
                {"description", ""},
                {"start_time", {{"timestamp", "1700000000"}, {"timezone", "Asia/Shanghai"}}},
                {"end_time", {{"timestamp", "1700001800"}, {"timezone", "Asia/Shanghai"}}}},
               R"({"event":{"event_id":"ev1","summary":"Standup"}})"},
              {"create_calendar_event",
               {{"calendar_id", "cal/1"},
                {"summary", "Retro"},
                {"description", "d"},
                {"start_timestamp", "soon"},
                {"end_timestamp", "later"},
                {"timezone", "Europe/Berlin"}},
               "POST " + events,
               {{"summary", "Retro"},
                {"description", "d"},
                {"start_time", {{"timestamp", "soon"}, {"timezone", "Europe/Berlin"}}},
                {"end_time", {{"timestamp", "later"}, {"timezone", "Europe/Berlin"}}}},
               R"({"event":{"event_id":"ev2"}})"},
              {"create_calendar_event",
               {{"calendar_id", "cal/1"}, {"summary", "x"}, {"start_timestamp", "1"}},
               "",
               nullptr,
               "\"calendar_id\", \"summary\", \"start_timestamp\", and \"end_timestamp\" are required",
               true},
              {"update_calendar_event",
               {{"calendar_id", "cal/1"}, {"event_id", "ev1"}, {"summary", "Daily"}, {"timezone", "UTC"}},
               "PATCH " + events + "/ev1",
               {{"summary", "Daily"}},
               R"({"event":{"summary":"Daily","start_time":{"timestamp":"1700000000","timezone":"Asia/Shanghai"}}})"},
              {"update_calendar_event",
               {{"calendar_id", "cal/1"}, {"event_id", "ev1"}, {"end_timestamp", "1700003600"}},
               "PATCH " + events + "/ev1",
               {{"end_time", {{"timestamp", "1700003600"}, {"timezone", "Asia/Shanghai"}}}},
               R"({"event":{"end_time":{"timestamp":"1700003600"}}})"},
              {"update_calendar_event",
               {{"calendar_id", "cal/1"}, {"event_id", "ev1"}},
               "PATCH " + events + "/ev1",
               Json::object(),
               R"({"event":{"summary":"Daily"}})"},
              {"update_calendar_event",
               {{"calendar_id", "cal/1"}},
               "",
               nullptr,
               "\"calendar_id\" and \"event_id\" are required",
               true},
              {"list_calendar_events",
               {{"calendar_id", "cal/1"}, {"start_timestamp", "1700000000"}},
               "GET " + events + "?start_time=1700000000",
               nullptr,
               R"({"query":{"start_time":"1700000000"}})"},
              {"list_calendar_events",
               {{"calendar_id", "cal/1"}, {"end_timestamp", "9"}, {"page_size", 5}, {"page_token", "p0"}},
               "GET " + events + "?end_time=9&page_size=5&page_token=p0",
               nullptr,
               R"({"has_more":false})"},
              {"list_calendar_events", {}, "", nullptr, "\"calendar_id\" is required", true},
              {"delete_calendar_event",
               {{"calendar_id", "cal/1"}, {"event_id", "ev2"}},
               "DELETE " + events + "/ev2",
               nullptr,
               "event deleted"},
              {"delete_calendar_event",
               {{"calendar_id", "cal/1"}, {"event_id", "ev2"}},
               "DELETE " + events + "/ev2",
               nullptr,
               "delete_calendar_event failed: code=193002, msg=event not found",
               true},
              {"delete_calendar_event",
               {{"event_id", "ev2"}},
               "",
               nullptr,
               "\"calendar_id\" and \"event_id\" are required",
               true},
          });
  // Two events were created and ev2 was deleted, so ev1 remains. The failed create and the second
  // delete changed nothing. ASSERT guards the index on the next line.
  ASSERT_EQ(fake.workspace().Events("cal/1").size(), 1u);
  // The summary was set by the first update, and two more followed: one with only an end time, one
  // with an empty body. The value is still there, which shows that a partial update does not clear
  // other fields.
  EXPECT_EQ(fake.workspace().Events("cal/1")[0]["summary"], "Daily");
}

// Checks the ways a listing that fetches all pages can end early: a token that comes back, the
// page limit, the byte limit inside a page and the byte limit between pages. The first is an
// error; the others return what was read with a note on how to continue.
TEST_F(FeishuToolkitTest, FetchAllStopsOnARepeatedTokenAndAtItsBounds) {
  // Tokens A, B, then A again: the list would go round for ever.
  const std::string loop = "/open-apis/im/v1/chats/oc_loop/members";
  for (const char* token : {"A", "B", "A"}) {
    // The last argument limits each answer to one use, so the three are served one after another
    // and the pages carry the tokens A, B and A.
    fake.Answer(
        "GET", loop, 200,
        Json{{"code", 0}, {"data", {{"items", {{{"member_id", "m"}}}}, {"has_more", true}, {"page_token", token}}}}
            .dump(),
        1);
  }
  // This answer has no use limit and would end the list normally on a fourth request. The count of
  // three below shows that it is not reached.
  fake.Answer("GET", loop, 200, R"({"code":0,"data":{"items":[],"has_more":false}})");
  // The page limit of 3 serves both halves of the test. In the first, the third page reaches the
  // limit and repeats token A at the same time, and the repeated token decides: the result is an
  // error and not a partial list whose token would lead back into the circle.
  auto c = Make({"--with-im-tools", "--with-bitable-tools", "--max-pages", "3"});
  mcp::CallToolResult looped = Call(*c, "list_chat_members", {{"chat_id", "oc_loop"}});
  EXPECT_TRUE(looped.is_error);
  EXPECT_EQ(toolkit::ResultText(looped), "list_chat_members failed: response is missing a valid next page_token");
  EXPECT_EQ(fake.requests(loop).size(), 3u);

  // At most --max-pages pages, then the token to go on with.
  fake.workspace().PutChat("oc_big", "Big", {"m0", "m1", "m2", "m3", "m4", "m5", "m6"});
  // Seven members at two a page need four pages. Three are allowed, so six members come back, and
  // the token p6 points at the seventh.
  mcp::CallToolResult paged = Call(*c, "list_chat_members", {{"chat_id", "oc_big"}, {"page_size", 2}});
  // The slash after the chat id limits the count to this chat's own requests; the log still holds
  // those of the first part.
  EXPECT_EQ(fake.requests("/open-apis/im/v1/chats/oc_big/").size(), 3u);
  // Compared with == and not with Holds, so any extra member would fail. The total is 7, the
  // number the service reports, and not the 6 items returned. That difference, with has_more,
  // tells the model that the list is incomplete.
  EXPECT_EQ(
      ParseJson(toolkit::ResultText(paged)).value(),
      Json::parse(
          R"({"items":[{"member_id":"m0","member_id_type":"open_id"},{"member_id":"m1","member_id_type":"open_id"},
              {"member_id":"m2","member_id_type":"open_id"},{"member_id":"m3","member_id_type":"open_id"},
              {"member_id":"m4","member_id_type":"open_id"},{"member_id":"m5","member_id_type":"open_id"}],
              "total":7,"has_more":true,"page_token":"p6",
              "note":"Stopped after 3 pages; call again with this page_token to continue."})"));
  // Follows the note: the same call with the token it was given. fetch_all has to be set, because
  // a token on its own asks for a single page. One member, m6, is left, so the two calls together
  // give all seven without a repeat.
  mcp::CallToolResult rest = Call(*c, "list_chat_members",
                                  {{"chat_id", "oc_big"}, {"page_size", 2}, {"page_token", "p6"}, {"fetch_all", true}});
  EXPECT_EQ(ParseJson(toolkit::ResultText(rest)).value()["items"].size(), 1u);

  // At most --max-result-bytes of items: the page that does not fit is cut,
  // and the note says how to read the rest.
  fake.workspace().PutBitable("bas_big", "Big", {"tbl"}, 9);
  // At about 50 bytes a record, two fit into 120 bytes and a third does not. With three records to
  // a page the limit falls inside the first page; with one to a page it falls between pages.
  auto small = Make({"--with-bitable-tools", "--max-result-bytes", "120"});
  Json first = ParseJson(toolkit::ResultText(Call(*small, "list_bitable_records",
                                                  {{"app_token", "bas_big"}, {"table_id", "tbl"}, {"page_size", 3}})))
                   .value();
  EXPECT_EQ(first["items"].size(), 2u);  // each record is about 50 bytes
  EXPECT_EQ(first["total"], 9);
  // No token can be given here. The next page's token would skip the third record of this page,
  // and the service has no token that points into the middle of one. The note asks for smaller
  // pages instead.
  EXPECT_FALSE(first.contains("page_token"));
  EXPECT_EQ(first["note"],
            "The result reached its limit of 120 bytes inside a page: 2 of its 3 items are included. Call again with "
            "fetch_all false and a smaller page_size to read that page in parts.");
  // The same limit with pages of one record, starting at p4. Records 4 and 5 fit, and record 6 is
  // fetched but does not, so its page is left out as a whole.
  Json later = ParseJson(toolkit::ResultText(Call(*small, "list_bitable_records",
                                                  {{"app_token", "bas_big"},
                                                   {"table_id", "tbl"},
                                                   {"page_size", 1},
                                                   {"page_token", "p4"},
                                                   {"fetch_all", true}})))
                   .value();
  EXPECT_EQ(later["items"].size(), 2u);
  EXPECT_EQ(later["items"][0]["record_id"], "tbl_rec4");
  // The token is that of the page left out, not of the one after it. A call that continues from p6
  // begins with record 6, and no record is lost.
  EXPECT_EQ(later["page_token"], "p6");  // two pages fitted; the third is where to go on
  EXPECT_EQ(later["has_more"], true);
  EXPECT_EQ(later["note"], "Stopped at the limit of 120 bytes; call again with this page_token to continue.");
}

// A long text crosses two limits: paragraphs are written at most 50 to a request, and a document
// is read back up to --max-result-bytes. The test checks both, and what is reported when a batch
// in the middle fails.
TEST_F(FeishuToolkitTest, LongTextsAreAppendedInBatchesAndReadBackCut) {
  fake.workspace().PutDocument("doc_1", "Notes", {"one", "two"});
  auto c = Make({"--with-docx-tools", "--max-result-bytes", "600"});
  std::vector<std::string> lines;
  // Joined without a final line feed, the 120 lines make 120 paragraphs, which need batches of 50,
  // 50 and 20.
  for (int i = 0; i < 120; ++i) lines.push_back("line " + std::to_string(i));
  mcp::CallToolResult appended =
      Call(*c, "append_document_text", {{"document_id", "doc_1"}, {"text", Join(lines, "\n")}});
  ASSERT_FALSE(appended.is_error) << toolkit::ResultText(appended);
  // The children of the three answers are joined into one result, so the caller does not see the
  // batches.
  EXPECT_EQ(ParseJson(toolkit::ResultText(appended)).value()["children"].size(), 120u);
  std::vector<testing::FakeFeishuRequest> posts;
  for (auto& r : fake.requests("/open-apis/docx/")) {
    // The tool also reads the document to find where to append. Only the POST requests write
    // paragraphs, so only they are counted.
    if (r.method == "POST") posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 3u);
  // Starts behind the two existing paragraphs and grows with each batch, giving 2, 52 and 102. A
  // batch sent with the old index would land in front of the previous one and reverse the blocks
  // of text.
  size_t index = 2;
  for (size_t i = 0; i < posts.size(); ++i) {
    Json body = posts[i].Json();
    EXPECT_EQ(body["index"], index);
    EXPECT_EQ(body["children"].size(), i < 2 ? 50u : 20u);
    index += body["children"].size();
  }
  std::vector<std::string> want = {"one", "two"};
  want.insert(want.end(), lines.begin(), lines.end());
  EXPECT_EQ(fake.workspace().Paragraphs("doc_1"), want);

  // A failed batch says how much of the text is already in the document.
  fake.Answer("POST", "/open-apis/docx/v1/documents/doc_1/blocks", 200, R"({"code":1770001,"msg":"invalid param"})", 1,
              1);
  // The scripted answer skips one matching request and then serves once, so the first batch goes
  // through and the second is refused. The tool must stop there: the third batch would leave a gap
  // in the text.
  mcp::CallToolResult failed =
      Call(*c, "append_document_text", {{"document_id", "doc_1"}, {"text", Join(lines, "\n")}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(toolkit::ResultText(failed),
            "append_document_text failed: code=1770001, msg=invalid param (50 of 120 paragraphs were appended before "
            "this failure)");
  // The document held 122 paragraphs and has gained the 50 of the first batch, 172 in all. They
  // are not taken back, which is why the message gives the number: a caller that sent the whole
  // text again would double them.
  EXPECT_EQ(fake.workspace().Paragraphs("doc_1").size(), want.size() + 50);

  // A long document comes back cut at the limit, on a character boundary.
  std::string wide;
  // The character takes three bytes in UTF-8, so the line is 900 bytes long. With the title, its
  // line feed and the final one, the document's text comes to 903.
  for (int i = 0; i < 300; ++i) wide += "长";
  fake.workspace().PutDocument("doc_2", "T", {wide});
  std::string text = toolkit::ResultText(Call(*c, "get_document_content", {{"document_id", "doc_2"}}));
  // The limit is 600 bytes. After "T\n" there is room for 598, but 199 whole characters take 597
  // and the next would be split, so the text is cut at 599. The notice comes on top of the limit
  // and counts the bytes of the text alone.
  EXPECT_EQ(text,
            "T\n" + wide.substr(0, 597) + "\n\n[The document's text was cut here: 599 of its 903 bytes are shown.]");
}

// The first half receives one message over the fake's event connection and checks the event made
// from it. The second half starts a receiver while a terminal for the same app is on the host, and
// expects a refusal.
TEST_F(FeishuToolkitTest, TheReceiverRaisesEventsAndNeverCompetesWithATerminal) {
  fake.set_client_config({{"PingInterval", 30}, {"ReconnectNonce", 0}, {"ReconnectInterval", 1}});
  fake.PutUser("ou_boss", "Boss");
  auto c = Make({"--with-receiver", "--with-im-tools"});
  ASSERT_TRUE(c->HasReceiver());
  // Without a handler, events would have nowhere to go, so StartReceiver returns with an error at
  // once. The call can be made on the test's own thread for that reason; once a handler is set, it
  // needs another.
  EXPECT_EQ(c->StartReceiver(Context::Background()).error().ToString(),
            "feishu receiver: agent event handler is not configured");
  // Guards the list of events, which the handler fills while the test's thread looks at it in the
  // wait below.
  std::mutex mu;
  std::vector<event::AgentEvent> events;
  c->SetAgentEventHandler([&](const event::AgentEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  Context ctx = Context::WithCancel(Context::Background());
  // StartReceiver stays in its loop until the context is cancelled, so it gets its own thread. The
  // lambda uses the same context that the test cancels later.
  std::thread running([&] { (void)c->StartReceiver(ctx); });
  // The message must not be pushed before the receiver has connected, or there would be no
  // connection to carry it.
  ASSERT_TRUE(fake.WaitFor([&] { return fake.connections() == 1; }));
  // The content member is JSON inside a string, hence the inner dump. The receiver has to decode
  // it a second time to get at the text, and the event below holds the bare sentence.
  Json message = {{"schema", "2.0"},
                  {"header", {{"event_id", "ev-1"}, {"event_type", "im.message.receive_v1"}}},
                  {"event",
                   {{"sender", {{"sender_id", {{"open_id", "ou_boss"}}}}},
                    {"message",
                     {{"message_id", "om_1"},
                      {"chat_id", "oc_p"},
                      {"chat_type", "p2p"},
                      {"message_type", "text"},
                      {"content", Json{{"text", "what is on today?"}}.dump()}}}}}};
  fake.PushEvent(message);
  // Delivery happens on another thread, so the test waits for the list to fill. The condition
  // takes the lock each time it looks and releases it in between, which lets the handler in.
  ASSERT_TRUE(fake.WaitFor([&] {
    std::lock_guard lock(mu);
    return !events.empty();
  }));
  // Cancelling must come before the join, since the receiver returns only then. After the join no
  // other thread touches the list, and the checks below read it without the lock.
  ctx.Cancel();
  running.join();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].reply_hint, "Feishu user sent a message, you MUST use Feishu tool to reply");
  EXPECT_EQ(events[0].content, "what is on today?");
  // In a direct chat the reply goes to the sender's open_id and not to the chat oc_p. The message
  // does not contain the name; Boss comes from the user registered with the fake above.
  EXPECT_EQ(events[0].payload, Json::parse(R"({"chat_type":"p2p","sender_id":"ou_boss","sender_name":"Boss",
      "reply_target":"ou_boss","reply_type":"open_id","message_id":"om_1","group_history":""})"));
  EXPECT_FALSE(fake.requests("/open-apis/im/v1/messages/om_1/reactions").empty());  // the processing reaction

  // A terminal on the same app already takes its events.
  testing::TempDir home;
  // The terminal is created but not run. Being on the host with the app id cli_t, the one Make
  // passes, is enough for the receiver to step back.
  terminal::TerminalOptions options{nullptr, std::make_shared<const config::LLMConfig>(), {}, home.path(), "bot"};
  auto t = terminal::FeishuTerminal::New(options, {.app_id = "cli_t", .app_secret = "s", .base_url = fake.url()});
  terminal::Inbox inbox;
  // The host asks for its terminals through a function, which here returns the one built above.
  // Without a host like this the toolkit could not know of the terminal.
  auto shared = Make({"--with-receiver"},
                     terminal::HostOver([&] { return std::vector<std::shared_ptr<terminal::Terminal>>{t}; }, inbox));
  // An empty handler gets past the check for a missing one, so the refusal below can only be about
  // the terminal.
  shared->SetAgentEventHandler([](const event::AgentEvent&) {});
  // The background context is not cancelled by anyone, so this line relies on the refusal coming
  // before the receive loop. The message names the app, which tells the user which of several is
  // taken.
  Status refused = shared->StartReceiver(Context::Background());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().ToString().find("app cli_t is already served by the Feishu terminal"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::toolkits
