// The Bitable group: apps (created, copied, renamed, shared), their tables,
// fields and records.
#include "base/encoding.h"
#include "base/strings.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "toolkits/feishu/tools.h"

namespace tarnwick::toolkits::feishu {

namespace {

using platform::feishu::ApiCall;

// The error text in recordsFromArg and the description of batch_create_bitable_records spell out
// the number 500, so all three have to change together.
constexpr size_t kMaxRecordsPerCall = 500;

// The token comes from the tool's arguments. Escaping keeps it a single path segment, so a slash
// or question mark in it cannot change which endpoint is called.
std::string AppPath(const std::string& app_token) { return "/open-apis/bitable/v1/apps/" + PathEscape(app_token); }
std::string TablePath(const std::string& app_token, const std::string& table_id) {
  return AppPath(app_token) + "/tables/" + PathEscape(table_id);
}

// The copy's data, which must name the new app's token.
Result<Json> CopyApp(Toolbox& box, const Context& ctx, const std::string& app_token, Json body) {
  // A failed request returns to the caller unchanged, and both callers put their own prefix in
  // front of it, which is how one copy helper yields messages fitting two tools.
  Json data =
      TRY(Request(box, ctx, ApiCall{.method = "POST", .path = AppPath(app_token) + "/copy", .body = std::move(body)}));
  // A reply without the new token counts as a failure even though the request went through,
  // because without it nobody could address the copy. The copy may exist by then, so trying again
  // can create a second one.
  if (StringField(ObjectField(data, "app"), "app_token").empty()) return Error("response is missing app.app_token");
  return data;
}

// A non-empty "fields" object, else none.
const Json* FieldsArg(const Json& args) {
  // Returns a pointer into args, not a copy, so args must outlive its use. A missing key, a value
  // of another type and an empty object all give null, which lets callers report them with one
  // message.
  const Json* fields = FindField(args, "fields");
  return fields != nullptr && fields->is_object() && !fields->empty() ? fields : nullptr;
}

// Checks the whole list before anything is sent and returns a fresh array. A single bad entry
// refuses the batch, so no record is created from a list that is partly wrong.
Result<Json> recordsFromArg(const Json* value) {
  if (value == nullptr || !value->is_array() || value->empty()) return Error("\"records\" must be a non-empty array");
  // Exactly 500 records are accepted; 501 are refused here without a request.
  if (value->size() > kMaxRecordsPerCall) return Error("\"records\" cannot contain more than 500 items");
  Json records = Json::array();
  for (size_t i = 0; i < value->size(); ++i) {
    const Json& entry = (*value)[i];
    // The index in the message counts from zero, as in JSON: a bad second entry is reported as
    // records[1].
    if (!entry.is_object()) return Error(fmt::format("records[{}] must be an object", i));
    const Json* fields = FindField(entry, "fields");
    if (fields == nullptr || !fields->is_object() || fields->empty()) {
      return Error(fmt::format("records[{}].fields must be a non-empty object", i));
    }
    // Only "fields" is carried over, so any other key in an entry is dropped and never reaches the
    // server.
    records.push_back({{"fields", *fields}});
  }
  return records;
}

// The permission call's body for one collaborator entry.
Result<Json> collaboratorMember(const Json& entry, size_t i) {
  if (!entry.is_object()) return Error(fmt::format("collaborators[{}] must be an object", i));
  // Only member_type is lowered, because it is matched against the table below. The id keeps its
  // case, as identifiers may be case-sensitive, and so does the permission, whose value is passed
  // on without being compared with a list.
  std::string id = trimmedArg(entry, "member_id"), type = ToLower(trimmedArg(entry, "member_type")),
              perm = trimmedArg(entry, "permission");
  if (id.empty() || type.empty() || perm.empty()) {
    return Error(fmt::format("collaborators[{}] requires member_id, member_type, and permission", i));
  }
  struct Mapping {
    const char* given;
    const char* member_type;
    const char* type;
    bool container;
  };
  // Each row maps an accepted spelling to the member_type and type that the request carries. Two
  // rows are aliases: "chatid" is sent as "openchat" and "departmentid" as "opendepartmentid". The
  // last column says whether perm_type is added. The spellings must be lower case without
  // underscores, since the key compared with them has been reduced to that form.
  static constexpr Mapping kMappings[] = {
      {"openid", "openid", "user", true},
      {"unionid", "unionid", "user", true},
      {"openchat", "openchat", "chat", false},
      {"chatid", "openchat", "chat", false},
      {"groupid", "groupid", "group", true},
      {"opendepartmentid", "opendepartmentid", "department", true},
      {"departmentid", "opendepartmentid", "department", true},
  };
  // Dropping underscores lets one row serve several spellings. "Chat_ID" is lowered to "chat_id"
  // and becomes "chatid" here, which gives member_type "openchat" and type "chat", with no
  // perm_type.
  std::string key = ReplaceAll(type, "_", "");
  for (const Mapping& m : kMappings) {
    if (key != m.given) continue;
    Json body = {{"member_type", m.member_type}, {"member_id", id}, {"perm", perm}, {"type", m.type}};
    if (m.container) body["perm_type"] = "container";
    return body;
  }
  // The type is shown in lower case but with its underscores, and is encoded as JSON so that
  // quotes or control characters in it stay readable in the message.
  return Error("unsupported member_type " + EncodeJson(Json(type)));
}

mcp::CallToolResult CreateBitable(Toolbox& box, const Context& ctx, const Json& args) {
  std::string name = toolkit::getString(args, "name");
  if (name.empty()) return toolkit::errorResult("\"name\" is required");
  // folder_token is sent even when it is empty; the tool's schema gives the empty value the
  // meaning of the root folder.
  return DataResult(
      CallData(box, ctx, "create_bitable",
               ApiCall{.method = "POST",
                       .path = "/open-apis/bitable/v1/apps",
                       .body = {{"name", name}, {"folder_token", toolkit::getString(args, "folder_token")}}}));
}

mcp::CallToolResult CopyChecklistTemplate(Toolbox& box, const Context& ctx, const Json& args) {
  std::string node_token = trimmedArg(args, "node_token"), name = trimmedArg(args, "name");
  if (node_token.empty() || name.empty()) return toolkit::errorResult("\"node_token\" and \"name\" are required");
  // The copy takes two steps, since a Wiki node has a token of its own that differs from the app
  // token of the Bitable behind it. The node is resolved first, and its obj_token then serves as
  // the source of the copy.
  Result<Json> wiki = fetchWikiNode(box, ctx, node_token, "wiki");
  if (!wiki.ok())
    return toolkit::errorResult("copy_checklist_template failed to resolve Wiki node: " + wiki.error().ToString());
  Json node = ObjectField(*wiki, "node");
  // A Wiki node can hold other kinds of document, whose obj_token would be no app token. Checking
  // the type first gives a clear message instead of a failed copy request.
  if (StringField(node, "obj_type") != "bitable") {
    return toolkit::errorResult("copy_checklist_template failed: Wiki node is not a Bitable");
  }
  std::string app_token = StringField(node, "obj_token");
  if (app_token.empty()) return toolkit::errorResult("copy_checklist_template failed: Wiki node is missing obj_token");
  Result<Json> copy = CopyApp(box, ctx, app_token, {{"name", name}});
  if (!copy.ok())
    return toolkit::errorResult("copy_checklist_template failed to copy Bitable: " + copy.error().ToString());
  // Both source tokens are returned beside the new app, so the caller can tell the template from
  // its copy and reuse the resolved app token without another Wiki lookup.
  return toolkit::jsonResult(
      Json{{"app", ObjectField(*copy, "app")}, {"source_node_token", node_token}, {"source_app_token", app_token}});
}

mcp::CallToolResult CreateBitableTable(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = toolkit::getString(args, "app_token"), name = toolkit::getString(args, "name");
  if (app.empty() || name.empty()) return toolkit::errorResult("\"app_token\" and \"name\" are required");
  // The name sits inside a "table" object, so the body reads {"table": {"name": ...}}, unlike the
  // flat body that creates an app.
  return DataResult(
      CallData(box, ctx, "create_bitable_table",
               ApiCall{.method = "POST", .path = AppPath(app) + "/tables", .body = {{"table", {{"name", name}}}}}));
}

mcp::CallToolResult ListBitableTables(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = trimmedArg(args, "app_token");
  if (app.empty()) return toolkit::errorResult("\"app_token\" is required");
  // The arguments are passed on whole, since ListPages takes the paging options from them that
  // WithPaging adds to the schema.
  return ListPages(box, ctx, Listing{"list_bitable_tables", ApiCall{.path = AppPath(app) + "/tables"}, "total"}, args);
}

mcp::CallToolResult ListBitableFields(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = trimmedArg(args, "app_token"), table = trimmedArg(args, "table_id");
  if (app.empty() || table.empty()) return toolkit::errorResult("\"app_token\" and \"table_id\" are required");
  ApiCall call{.path = TablePath(app, table) + "/fields"};
  // The view is added only when given, so an empty view_id is never sent as a filter.
  if (std::string view = toolkit::getString(args, "view_id"); !view.empty()) call.query.emplace_back("view_id", view);
  return ListPages(box, ctx, Listing{"list_bitable_fields", std::move(call), "total"}, args);
}

mcp::CallToolResult CreateBitableRecord(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = toolkit::getString(args, "app_token"), table = toolkit::getString(args, "table_id");
  if (app.empty() || table.empty()) return toolkit::errorResult("\"app_token\" and \"table_id\" are required");
  const Json* fields = FieldsArg(args);
  // The schema already asks for "fields", but it does not say that the object must have entries;
  // an empty one is refused here instead of creating a blank record.
  if (fields == nullptr) return toolkit::errorResult("\"fields\" must be a non-empty object");
  return DataResult(
      CallData(box, ctx, "create_bitable_record",
               ApiCall{.method = "POST", .path = TablePath(app, table) + "/records", .body = {{"fields", *fields}}}));
}

mcp::CallToolResult ListBitableRecords(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = trimmedArg(args, "app_token"), table = trimmedArg(args, "table_id");
  if (app.empty() || table.empty()) return toolkit::errorResult("\"app_token\" and \"table_id\" are required");
  // The schema allows a string or an array for sort, while a query parameter can only be text, so
  // jsonStringArg turns either form into a string. field_names goes the same way. Both are
  // converted before the call is built, so a bad value ends the tool without a request.
  Result<std::string> sort = jsonStringArg(FindField(args, "sort"));
  if (!sort.ok()) return toolkit::errorResult("invalid \"sort\": " + sort.error().ToString());
  Result<std::string> field_names = jsonStringArg(FindField(args, "field_names"));
  if (!field_names.ok()) return toolkit::errorResult("invalid \"field_names\": " + field_names.error().ToString());
  ApiCall call{.path = TablePath(app, table) + "/records"};
  // The first entry spells out its pair type, and the type of the other entries follows from it;
  // keep that in mind when reordering them. Empty values are skipped, so options that were not
  // given do not appear in the query at all.
  for (auto [key, value] : {std::pair<const char*, std::string>{"view_id", toolkit::getString(args, "view_id")},
                            {"filter", toolkit::getString(args, "filter")},
                            {"sort", *sort},
                            {"field_names", *field_names}}) {
    if (!value.empty()) call.query.emplace_back(key, value);
  }
  return ListPages(box, ctx, Listing{"list_bitable_records", std::move(call), "total"}, args);
}

mcp::CallToolResult BatchCreateBitableRecords(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = trimmedArg(args, "app_token"), table = trimmedArg(args, "table_id");
  if (app.empty() || table.empty()) return toolkit::errorResult("\"app_token\" and \"table_id\" are required");
  // The message from recordsFromArg already names the offending entry, so it goes to the caller
  // without a further prefix.
  Result<Json> records = recordsFromArg(FindField(args, "records"));
  if (!records.ok()) return FailureResult(records.error());
  // All records travel in one request, which is why the list is limited beforehand. A longer list
  // has to be split by the caller; it is not divided here.
  return DataResult(CallData(box, ctx, "batch_create_bitable_records",
                             ApiCall{.method = "POST",
                                     .path = TablePath(app, table) + "/records/batch_create",
                                     .body = {{"records", std::move(records).value()}}}));
}

mcp::CallToolResult UpdateBitableRecord(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = toolkit::getString(args, "app_token"), table = toolkit::getString(args, "table_id"),
              record = toolkit::getString(args, "record_id");
  if (app.empty() || table.empty() || record.empty()) {
    return toolkit::errorResult("\"app_token\", \"table_id\", and \"record_id\" are required");
  }
  // An empty object is refused, since such an update would name a record and change nothing in it.
  const Json* fields = FieldsArg(args);
  if (fields == nullptr) return toolkit::errorResult("\"fields\" must be a non-empty object");
  return DataResult(CallData(box, ctx, "update_bitable_record",
                             ApiCall{.method = "PUT",
                                     .path = TablePath(app, table) + "/records/" + PathEscape(record),
                                     .body = {{"fields", *fields}}}));
}

mcp::CallToolResult DeleteBitableRecord(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = toolkit::getString(args, "app_token"), table = toolkit::getString(args, "table_id"),
              record = toolkit::getString(args, "record_id");
  // The check on record_id matters for the path too: with an empty id it would end in "/records/"
  // and name no record.
  if (app.empty() || table.empty() || record.empty()) {
    return toolkit::errorResult("\"app_token\", \"table_id\", and \"record_id\" are required");
  }
  return DataResult(
      CallData(box, ctx, "delete_bitable_record",
               ApiCall{.method = "DELETE", .path = TablePath(app, table) + "/records/" + PathEscape(record)}));
}

mcp::CallToolResult CopyBitable(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = trimmedArg(args, "app_token"), name = trimmedArg(args, "name");
  if (app.empty() || name.empty()) return toolkit::errorResult("\"app_token\" and \"name\" are required");
  Json body = {{"name", name}};
  // The optional keys are set only when they carry a value. An absent folder, time zone or
  // without_content leaves the choice to the server, and a without_content of false is treated
  // just like a missing one.
  if (std::string folder = trimmedArg(args, "folder_token"); !folder.empty()) body["folder_token"] = folder;
  if (toolkit::getBool(args, "without_content")) body["without_content"] = true;
  if (std::string zone = trimmedArg(args, "time_zone"); !zone.empty()) body["time_zone"] = zone;
  Result<Json> copy = CopyApp(box, ctx, app, std::move(body));
  if (!copy.ok()) return toolkit::errorResult("copy_bitable failed: " + copy.error().ToString());
  // The data of the copy is returned in full, whereas CopyChecklistTemplate picks out only its
  // "app" object.
  return toolkit::jsonResult(*copy);
}

mcp::CallToolResult UpdateBitableName(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = trimmedArg(args, "app_token"), name = trimmedArg(args, "name");
  if (app.empty() || name.empty()) return toolkit::errorResult("\"app_token\" and \"name\" are required");
  // The request goes to the path of the app itself, with no further segment, so this changes the
  // app and not one of its tables.
  return DataResult(CallData(box, ctx, "update_bitable_name",
                             ApiCall{.method = "PUT", .path = AppPath(app), .body = {{"name", name}}}));
}

mcp::CallToolResult AddBitableCollaborators(Toolbox& box, const Context& ctx, const Json& args) {
  std::string app = trimmedArg(args, "app_token");
  if (app.empty()) return toolkit::errorResult("\"app_token\" is required");
  const Json* list = FindField(args, "collaborators");
  if (list == nullptr || !list->is_array() || list->empty()) {
    return toolkit::errorResult("\"collaborators\" must be a non-empty array");
  }
  // Every entry is checked before the first call.
  std::vector<Json> members;
  // Entries are converted in order and the first bad one ends the tool. As nothing has been sent
  // at that point, a typing mistake in the last entry does not leave the earlier collaborators
  // already added.
  for (size_t i = 0; i < list->size(); ++i) {
    Result<Json> member = collaboratorMember((*list)[i], i);
    if (!member.ok()) return FailureResult(member.error());
    members.push_back(std::move(member).value());
  }
  Json results = Json::array();
  // Each collaborator needs a request of its own, and results keeps the replies in the order of
  // the input. A request that fails ends the loop: collaborators added before it stay added, later
  // ones are not tried, and the answer is the failure alone.
  for (Json& member : members) {
    // The permission endpoint belongs to the drive API and not to the Bitable one, so the type in
    // the query says what kind of document the token names. Members are added without a
    // notification.
    Result<Json> data = CallData(box, ctx, "add_bitable_collaborators",
                                 ApiCall{.method = "POST",
                                         .path = "/open-apis/drive/v1/permissions/" + PathEscape(app) + "/members",
                                         .query = {{"type", "bitable"}, {"need_notification", "false"}},
                                         .body = std::move(member)});
    if (!data.ok()) return FailureResult(data.error());
    results.push_back(std::move(data).value());
  }
  return toolkit::jsonResult(Json{{"results", std::move(results)}});
}

}  // namespace

// Pairs each tool's schema with the function that runs it. The functions test their required
// arguments themselves and do not rely on the caller having followed the schema, so a change to a
// required list usually needs a matching change in the function. Property values that several
// tools use are built once at the top, which keeps their wording the same.
std::vector<FeishuTool> BitableTools() {
  Json app_token = toolkit::strProp("The Bitable app token.");
  Json table_id = toolkit::strProp("The table id.");
  Json record_id = toolkit::strProp("The record id.");
  Json copy_name = toolkit::strProp("Name for the copied Bitable.");
  // Both forms offered here are accepted by ListBitableRecords, which turns the value into a
  // string before it goes into the query.
  Json sort = {
      {"description", "Optional sort expression, either a JSON string or an array such as [\"Priority DESC\"]."},
      {"oneOf", Json::array({Json{{"type", "string"}}, Json{{"type", "array"}, {"items", {{"type", "string"}}}}})}};
  // The schema forbids keys other than "fields"; recordsFromArg is more lenient and silently
  // leaves extra ones out.
  Json record_item = {{"type", "object"},
                      {"properties", {{"fields", {{"type", "object"}, {"description", "Field name -> value map."}}}}},
                      {"additionalProperties", false},
                      {"required", Json::array({"fields"})}};
  // The description lists the main spellings of member_type, while collaboratorMember accepts
  // more, such as chat_id, and ignores case and underscores. A new kind of member needs a row in
  // its table and a mention here.
  Json collaborator_item = {
      {"type", "object"},
      {"properties",
       {{"member_id", toolkit::strProp("Collaborator id.")},
        {"member_type", toolkit::strProp("ID type: open_id/openid, unionid, openchat, opendepartmentid, or groupid.")},
        {"permission", toolkit::strProp("Permission: view, edit, or full_access.")}}},
      {"additionalProperties", false},
      {"required", {"member_id", "member_type", "permission"}}};
  // These two helpers build properties whose description varies per tool: a free-form object with
  // no fixed keys, since field names depend on the table, and an array whose items follow a given
  // schema.
  auto object_prop = [](const char* description) { return Json{{"type", "object"}, {"description", description}}; };
  auto array_prop = [](const char* description, Json items) {
    return Json{{"type", "array"}, {"description", description}, {"items", std::move(items)}};
  };
  return {
      {{"create_bitable", "Create a new Feishu Bitable (multi-dimensional table) app.",
        toolkit::objSchema({{"name", toolkit::strProp("Bitable app name.")},
                            {"folder_token", toolkit::strProp("Parent folder token; empty for root.")}},
                           {"name"})},
       CreateBitable},
      {{"copy_checklist_template",
        "Resolve a Wiki node that points to a Bitable, then copy that Bitable under a new name.",
        toolkit::objSchema(
            {{"node_token", toolkit::strProp("The Wiki node token of the checklist template.")}, {"name", copy_name}},
            {"node_token", "name"})},
       CopyChecklistTemplate},
      {{"create_bitable_table", "Create a new table inside an existing Bitable app.",
        toolkit::objSchema({{"app_token", app_token}, {"name", toolkit::strProp("New table name.")}},
                           {"app_token", "name"})},
       CreateBitableTable},
      {{"list_bitable_tables", "List tables in a Bitable app. Fetches all pages by default.",
        toolkit::objSchema(WithPaging({{"app_token", app_token}}), {"app_token"})},
       ListBitableTables},
      {{"list_bitable_fields", "List field definitions in a Bitable table. Fetches all pages by default.",
        toolkit::objSchema(
            WithPaging(
                {{"app_token", app_token}, {"table_id", table_id}, {"view_id", toolkit::strProp("Optional view id.")}}),
            {"app_token", "table_id"})},
       ListBitableFields},
      {{"create_bitable_record", "Create a record in a Bitable table.",
        toolkit::objSchema({{"app_token", app_token},
                            {"table_id", table_id},
                            {"fields", object_prop("Field name -> value map for the new record.")}},
                           {"app_token", "table_id", "fields"})},
       CreateBitableRecord},
      {{"list_bitable_records",
        "List records in a Bitable table with filtering, sorting, field selection, and automatic pagination.",
        toolkit::objSchema(
            WithPaging({{"app_token", app_token},
                        {"table_id", table_id},
                        {"view_id", toolkit::strProp("Optional view id; ignored when filter or sort is provided.")},
                        {"filter", toolkit::strProp("Optional Feishu Bitable filter formula.")},
                        {"sort", sort},
                        {"field_names", toolkit::strArrayProp("Optional field names to return.")}}),
            {"app_token", "table_id"})},
       ListBitableRecords},
      {{"batch_create_bitable_records", "Create multiple records in a Bitable table in one request (up to 500).",
        toolkit::objSchema(
            {{"app_token", app_token},
             {"table_id", table_id},
             {"records", array_prop("Records to create; each item must contain a fields object.", record_item)}},
            {"app_token", "table_id", "records"})},
       BatchCreateBitableRecords},
      {{"update_bitable_record", "Update fields of an existing Bitable record.",
        toolkit::objSchema({{"app_token", app_token},
                            {"table_id", table_id},
                            {"record_id", record_id},
                            {"fields", object_prop("Field name -> new value map.")}},
                           {"app_token", "table_id", "record_id", "fields"})},
       UpdateBitableRecord},
      {{"delete_bitable_record", "Delete a record from a Bitable table.",
        toolkit::objSchema({{"app_token", app_token}, {"table_id", table_id}, {"record_id", record_id}},
                           {"app_token", "table_id", "record_id"})},
       DeleteBitableRecord},
      {{"copy_bitable", "Copy a Feishu Bitable app, optionally into a target folder.",
        toolkit::objSchema(
            {{"app_token", toolkit::strProp("The source Bitable app token.")},
             {"name", copy_name},
             {"folder_token", toolkit::strProp("Optional destination folder token.")},
             {"without_content", toolkit::boolProp("Copy only the structure, without content. Defaults to false.")},
             {"time_zone", toolkit::strProp("Optional document timezone, e.g. Asia/Shanghai.")}},
            {"app_token", "name"})},
       CopyBitable},
      {{"update_bitable_name", "Update the name of a Feishu Bitable app.",
        toolkit::objSchema({{"app_token", app_token}, {"name", toolkit::strProp("The new Bitable name.")}},
                           {"app_token", "name"})},
       UpdateBitableName},
      {{"add_bitable_collaborators", "Add multiple collaborators to a Bitable. Results are returned per collaborator.",
        toolkit::objSchema(
            {{"app_token", app_token}, {"collaborators", array_prop("Collaborators to add.", collaborator_item)}},
            {"app_token", "collaborators"})},
       AddBitableCollaborators},
  };
}

}  // namespace tarnwick::toolkits::feishu
