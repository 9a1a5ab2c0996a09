// The drive group: Wiki nodes, folders and files of the cloud space, their
// sharing permissions and comments.
#include "base/encoding.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "toolkits/feishu/tools.h"

namespace tarnwick::toolkits::feishu {

namespace {

using platform::feishu::ApiCall;

// Goes through fetchWikiNode, not CallData, so the tool name in the error text is added here by
// hand. Arguments are read with trimmedArg, where the other handlers in this group use getString.
mcp::CallToolResult GetWikiNode(Toolbox& box, const Context& ctx, const Json& args) {
  std::string token = trimmedArg(args, "node_token");
  if (token.empty()) return toolkit::errorResult("\"node_token\" is required");
  std::string obj_type = trimmedArg(args, "obj_type");
  // The "wiki" default is applied here because fetchWikiNode forwards whatever type it is given.
  // The "obj_type" text in DriveTools states the same default.
  Result<Json> data = fetchWikiNode(box, ctx, token, obj_type.empty() ? "wiki" : obj_type);
  if (!data.ok()) return toolkit::errorResult("get_wiki_node failed: " + data.error().ToString());
  return toolkit::jsonResult(*data);
}

// Splits its arguments between the two halves of the request: the document type and the
// notification flag go in the query, the member and the permission in the body. The values of
// "type" and "perm" are forwarded without being compared with the lists in the schema.
mcp::CallToolResult GrantPermission(Toolbox& box, const Context& ctx, const Json& args) {
  std::string token = toolkit::getString(args, "token"), type = toolkit::getString(args, "type"),
              member = toolkit::getString(args, "member_open_id"), perm = toolkit::getString(args, "perm");
  if (token.empty() || type.empty() || member.empty() || perm.empty()) {
    return toolkit::errorResult("\"token\", \"type\", \"member_open_id\", and \"perm\" are required");
  }
  // The member type is fixed to "openid", so "member_open_id" has to be an open_id and not some
  // other kind of user id. The flag is spelled out as "true" or "false" because query values are
  // text, and it is sent in both cases.
  return DataResult(
      CallData(box, ctx, "grant_permission",
               ApiCall{.method = "POST",
                       .path = "/open-apis/drive/v1/permissions/" + PathEscape(token) + "/members",
                       .query = {{"type", type},
                                 {"need_notification", toolkit::getBool(args, "need_notification") ? "true" : "false"}},
                       .body = {{"member_type", "openid"}, {"member_id", member}, {"perm", perm}}}));
}

// Only the name is required. The parent token is sent even when empty, which the schema describes
// as the root folder.
mcp::CallToolResult CreateFolder(Toolbox& box, const Context& ctx, const Json& args) {
  std::string name = toolkit::getString(args, "name");
  if (name.empty()) return toolkit::errorResult("\"name\" is required");
  return DataResult(
      CallData(box, ctx, "create_folder",
               ApiCall{.method = "POST",
                       .path = "/open-apis/drive/v1/files/create_folder",
                       .body = {{"name", name}, {"folder_token", toolkit::getString(args, "folder_token")}}}));
}

// The folder token is always in the query, empty or not; an empty one asks for the root, according
// to the schema. Paging arguments are added to the same query afterwards.
mcp::CallToolResult ListFiles(Toolbox& box, const Context& ctx, const Json& args) {
  ApiCall call{.path = "/open-apis/drive/v1/files",
               .query = {{"folder_token", toolkit::getString(args, "folder_token")}}};
  AddPageQuery(call, args);
  return DataResult(CallData(box, ctx, "list_files", call));
}

// The token alone is not enough: the type goes along in the query, so the caller has to know what
// kind of item it is deleting. On success the response data is dropped for a fixed text, and a
// failure goes through FailureResult.
mcp::CallToolResult DeleteFile(Toolbox& box, const Context& ctx, const Json& args) {
  std::string token = toolkit::getString(args, "file_token"), type = toolkit::getString(args, "type");
  if (token.empty() || type.empty()) return toolkit::errorResult("\"file_token\" and \"type\" are required");
  Result<Json> data = CallData(
      box, ctx, "delete_file",
      ApiCall{.method = "DELETE", .path = "/open-apis/drive/v1/files/" + PathEscape(token), .query = {{"type", type}}});
  return data.ok() ? toolkit::textResult("file deleted") : FailureResult(data.error());
}

// The type argument is called "file_type" here and in AddComment, both as argument and as query
// key, while DeleteFile and GrantPermission use "type". The names are not interchangeable: a
// "type" passed here is ignored and the call is refused for want of "file_type".
mcp::CallToolResult ListComments(Toolbox& box, const Context& ctx, const Json& args) {
  std::string token = toolkit::getString(args, "file_token"), type = toolkit::getString(args, "file_type");
  if (token.empty() || type.empty()) return toolkit::errorResult("\"file_token\" and \"file_type\" are required");
  ApiCall call{.path = "/open-apis/drive/v1/files/" + PathEscape(token) + "/comments", .query = {{"file_type", type}}};
  AddPageQuery(call, args);
  return DataResult(CallData(box, ctx, "list_comments", call));
}

// Adds one comment made of one reply that holds one text run. All three arguments must be
// non-empty, so no request is made for a blank comment.
mcp::CallToolResult AddComment(Toolbox& box, const Context& ctx, const Json& args) {
  std::string token = toolkit::getString(args, "file_token"), type = toolkit::getString(args, "file_type"),
              text = toolkit::getString(args, "text");
  if (token.empty() || type.empty() || text.empty()) {
    return toolkit::errorResult("\"file_token\", \"file_type\", and \"text\" are required");
  }
  // Built from the inside out. The text ends up at
  // reply_list.replies[0].content.elements[0].text_run.text, and line breaks stay inside that
  // single run. Json::array spells out the one-element lists, as bare braces around a single Json
  // value can be taken for the value itself.
  Json element = {{"type", "text_run"}, {"text_run", {{"text", text}}}};
  Json reply = {{"content", {{"elements", Json::array({element})}}}};
  return DataResult(CallData(box, ctx, "add_comment",
                             ApiCall{.method = "POST",
                                     .path = "/open-apis/drive/v1/files/" + PathEscape(token) + "/comments",
                                     .query = {{"file_type", type}},
                                     .body = {{"reply_list", {{"replies", Json::array({reply})}}}}}));
}

}  // namespace

// Defined outside the unnamed namespace, so code in other files can call it too; GetWikiNode above
// relies on its declaration in a header. It returns a plain Result and leaves the wording of
// errors for the user to its caller.
Result<Json> fetchWikiNode(Toolbox& box, const Context& ctx, const std::string& token, const std::string& obj_type) {
  // TRY returns from this function at once if the request fails, so the checks below see only data
  // from a successful call.
  Json data = TRY(Request(
      box, ctx,
      ApiCall{.path = "/open-apis/wiki/v2/spaces/get_node", .query = {{"token", token}, {"obj_type", obj_type}}}));
  // Callers may count on "node" being present and an object in a successful result. The whole data
  // object is returned, not just the node, so they still have to look it up.
  const Json* node = FindField(data, "node");
  if (node == nullptr || !node->is_object()) return Error("response is missing node");
  return data;
}

// Pairs each schema with its handler, as the other groups do. The shared property values are for
// arguments with the same meaning in several tools: the comment tools use one token and one type
// description, under the names "file_token" and "file_type". The required lists mirror the
// emptiness checks in the handlers, and "list_files" has none because its handler accepts an empty
// folder token.
std::vector<FeishuTool> DriveTools() {
  Json doc_token = toolkit::strProp("The document token.");
  Json doc_type = toolkit::strProp("Document type: doc, docx, sheet, file, bitable.");
  Json parent = toolkit::strProp("Parent folder token; empty for root.");
  return {
      {{"get_wiki_node", "Get metadata for a Feishu Wiki node by node/object token.",
        toolkit::objSchema({{"node_token", toolkit::strProp("The Wiki node token or object token.")},
                            {"obj_type", toolkit::strProp("Token type. Defaults to wiki.")}},
                           {"node_token"})},
       GetWikiNode},
      {{"grant_permission",
        "Grant a user (by open_id) read/edit/full_access permission on a cloud doc/sheet/bitable/file/folder.",
        toolkit::objSchema(
            {{"token", toolkit::strProp("The document/file token.")},
             {"type",
              toolkit::strProp("Document type: doc, docx, sheet, bitable, file, folder, wiki, mindnote, minutes, "
                               "slides.")},
             {"member_open_id", toolkit::strProp("The open_id of the user to grant access to.")},
             {"perm", toolkit::strProp("Permission: view, edit, or full_access.")},
             {"need_notification", toolkit::boolProp("Whether to notify the user. Defaults to false.")}},
            {"token", "type", "member_open_id", "perm"})},
       GrantPermission},
      {{"create_folder", "Create a new folder in the user's cloud space.",
        toolkit::objSchema({{"name", toolkit::strProp("Folder name.")}, {"folder_token", parent}}, {"name"})},
       CreateFolder},
      {{"list_files", "List files/folders/docs under a cloud space folder.",
        toolkit::objSchema({{"folder_token", toolkit::strProp("Folder token to list; empty for the root.")},
                            {"page_size", toolkit::intProp("Page size (default 50).")},
                            {"page_token", toolkit::strProp("Pagination token.")}},
                           {})},
       ListFiles},
      {{"delete_file", "Delete a file, doc, or folder from the cloud space (moves to trash).",
        toolkit::objSchema({{"file_token", toolkit::strProp("The file/folder token to delete.")},
                            {"type", toolkit::strProp("Type: file, docx, doc, sheet, bitable, folder, etc.")}},
                           {"file_token", "type"})},
       DeleteFile},
      {{"list_comments", "List comments on a cloud document.",
        toolkit::objSchema({{"file_token", doc_token},
                            {"file_type", doc_type},
                            {"page_size", toolkit::intProp("Page size.")},
                            {"page_token", toolkit::strProp("Pagination token.")}},
                           {"file_token", "file_type"})},
       ListComments},
      {{"add_comment", "Add a whole-document text comment to a cloud document.",
        toolkit::objSchema(
            {{"file_token", doc_token}, {"file_type", doc_type}, {"text", toolkit::strProp("Comment text content.")}},
            {"file_token", "file_type", "text"})},
       AddComment},
  };
}

}  // namespace tarnwick::toolkits::feishu
