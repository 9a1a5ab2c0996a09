// The contact group (people by e-mail, mobile or open id) and the messaging
// group (chats, their members, messages and reactions).
#include "base/encoding.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "toolkits/feishu/tools.h"

namespace tarnwick::toolkits::feishu {

namespace {

using platform::feishu::ApiCall;

// Both lookup tools build their call here. An empty list is left out of the body instead of being
// sent as []. Because user_id_type is open_id, the user_id field of each answered entry holds an
// open_id, which is what GetUserOpenId reads; changing this query would change what that tool
// returns. With include_resigned set, people who have left the organisation can be matched too.
ApiCall BatchGetId(Json emails, Json mobiles) {
  Json body = {{"include_resigned", true}};
  if (!emails.empty()) body["emails"] = std::move(emails);
  if (!mobiles.empty()) body["mobiles"] = std::move(mobiles);
  return ApiCall{.method = "POST",
                 .path = "/open-apis/contact/v3/users/batch_get_id",
                 .query = {{"user_id_type", "open_id"}},
                 .body = std::move(body)};
}

// Narrows the lookup to one person: the first entry of user_list is used and further ones are
// ignored. The result carries the id under open_id and the whole entry under user.
mcp::CallToolResult GetUserOpenId(Toolbox& box, const Context& ctx, const Json& args) {
  std::string email = trimmedArg(args, "email");
  if (email.empty()) return toolkit::errorResult("\"email\" is required");
  Result<Json> data = CallData(box, ctx, "get_user_open_id", BatchGetId(Json::array({email}), Json::array()));
  if (!data.ok()) return FailureResult(data.error());
  const Json* list = FindField(*data, "user_list");
  // A call can succeed and still match nobody, so a missing, non-array or empty list is reported
  // as a failure; front() below needs at least one entry.
  if (list == nullptr || !list->is_array() || list->empty()) {
    return toolkit::errorResult("get_user_open_id failed: no matching Feishu user");
  }
  const Json& user = list->front();
  std::string open_id = StringField(user, "user_id");
  // An entry without an id is refused here, so a successful result never carries an empty open_id.
  if (open_id.empty()) return toolkit::errorResult("get_user_open_id failed: response is missing user_id");
  return toolkit::jsonResult(Json{{"open_id", open_id}, {"user", user}});
}

// Unlike GetUserOpenId this passes the platform's data on unchanged, so an answer that matched
// nobody still counts as a success. Either list is enough. Empty strings are dropped before the
// check, so emails given as [""] with no mobiles is refused without a request.
mcp::CallToolResult FindUser(Toolbox& box, const Context& ctx, const Json& args) {
  std::vector<std::string> emails = nonEmptyStrings(args, "emails"), mobiles = nonEmptyStrings(args, "mobiles");
  if (emails.empty() && mobiles.empty())
    return toolkit::errorResult("at least one of \"emails\" or \"mobiles\" is required");
  return DataResult(CallData(box, ctx, "find_user", BatchGetId(emails, mobiles)));
}

// The id becomes one segment of the URL path, hence PathEscape. It is used as given, without the
// trimming that the chat tools apply to chat_id.
mcp::CallToolResult GetUser(Toolbox& box, const Context& ctx, const Json& args) {
  std::string open_id = toolkit::getString(args, "open_id");
  if (open_id.empty()) return toolkit::errorResult("\"open_id\" is required");
  return DataResult(CallData(
      box, ctx, "get_user",
      ApiCall{.path = "/open-apis/contact/v3/users/" + PathEscape(open_id), .query = {{"user_id_type", "open_id"}}}));
}

mcp::CallToolResult GetChatInfo(Toolbox& box, const Context& ctx, const Json& args) {
  std::string chat_id = trimmedArg(args, "chat_id");
  if (chat_id.empty()) return toolkit::errorResult("\"chat_id\" is required");
  return DataResult(CallData(
      box, ctx, "get_chat_info",
      ApiCall{.path = "/open-apis/im/v1/chats/" + PathEscape(chat_id), .query = {{"user_id_type", "open_id"}}}));
}

// Sets only the query that belongs to this list; ListPages adds page_size and page_token itself
// and reads the overall count from member_total. The id type defaults to open_id, so the listed
// ids fit mention_open_ids and send_p2p_message; another type is passed on without a check here.
mcp::CallToolResult ListChatMembers(Toolbox& box, const Context& ctx, const Json& args) {
  std::string chat_id = trimmedArg(args, "chat_id");
  if (chat_id.empty()) return toolkit::errorResult("\"chat_id\" is required");
  std::string id_type = trimmedArg(args, "member_id_type");
  if (id_type.empty()) id_type = "open_id";
  return ListPages(box, ctx,
                   Listing{"list_chat_members",
                           ApiCall{.path = "/open-apis/im/v1/chats/" + PathEscape(chat_id) + "/members",
                                   .query = {{"member_id_type", id_type}}},
                           "member_total"},
                   args);
}

// The literal "open_id" tells the client what kind of id the receiver is. SendGroupMessage uses
// the same client call with "chat_id", so the id and its kind must be changed together.
mcp::CallToolResult SendP2PMessage(Toolbox& box, const Context& ctx, const Json& args) {
  std::string open_id = toolkit::getString(args, "open_id"), content = toolkit::getString(args, "content");
  if (open_id.empty() || content.empty()) return toolkit::errorResult("\"open_id\" and \"content\" are required");
  Status sent = box.client.SendMarkdownCard(ctx, open_id, "open_id", content);
  if (!sent.ok()) return toolkit::errorResult("send_p2p_message failed: " + sent.error().ToString());
  return toolkit::textResult("message sent");
}

// Content is checked before the mentions are added, so mentions alone cannot make a message. With
// content "hi" and mention_open_ids ["a", "b"], the text sent is "<at id=b></at> <at id=a></at>
// hi".
mcp::CallToolResult SendGroupMessage(Toolbox& box, const Context& ctx, const Json& args) {
  std::string chat_id = toolkit::getString(args, "chat_id"), text = toolkit::getString(args, "content");
  if (chat_id.empty() || text.empty()) return toolkit::errorResult("\"chat_id\" and \"content\" are required");
  // Each mention goes in front of what is there, so the last named stands first.
  for (const std::string& id : nonEmptyStrings(args, "mention_open_ids")) text = "<at id=" + id + "></at> " + text;
  Status sent = box.client.SendMarkdownCard(ctx, chat_id, "chat_id", text);
  if (!sent.ok()) return toolkit::errorResult("send_group_message failed: " + sent.error().ToString());
  return toolkit::textResult("message sent");
}

// Both values only have to be non-empty. The emoji name goes to the client as given, so a wrong
// one can only show up as an error from there.
mcp::CallToolResult AddMessageReaction(Toolbox& box, const Context& ctx, const Json& args) {
  std::string message_id = toolkit::getString(args, "message_id"), emoji = toolkit::getString(args, "emoji_type");
  if (message_id.empty() || emoji.empty())
    return toolkit::errorResult("\"message_id\" and \"emoji_type\" are required");
  Status added = box.client.AddReaction(ctx, message_id, emoji);
  if (!added.ok()) return toolkit::errorResult("add_message_reaction failed: " + added.error().ToString());
  return toolkit::textResult("reaction added");
}

}  // namespace

// Each entry pairs what the model is shown with the function that runs it. The functions check
// their arguments again, so a schema's required list and those checks have to be kept in step. The
// required list of find_user is empty because either of its two lists will do, a rule that
// FindUser tests itself.
std::vector<FeishuTool> ContactTools() {
  return {
      {{"get_user_open_id", "Look up a Feishu user's open_id by email.",
        toolkit::objSchema({{"email", toolkit::strProp("The user's email address.")}}, {"email"})},
       GetUserOpenId},
      {{"find_user", "Find Feishu users by email and/or mobile number, returning their open_id/user_id/union_id.",
        toolkit::objSchema(
            {{"emails", toolkit::strArrayProp("Email addresses to look up (max 50).")},
             {"mobiles", toolkit::strArrayProp("Mobile numbers to look up (max 50). Non-mainland-China numbers need a "
                                               "leading '+' country code.")}},
            {})},
       FindUser},
      {{"get_user", "Get a Feishu user's profile (name, email, mobile, etc.) by open_id.",
        toolkit::objSchema({{"open_id", toolkit::strProp("The user's open_id.")}}, {"open_id"})},
       GetUser},
  };
}

// The configured recipient changes only the wording of a description. open_id stays required in
// the schema and SendP2PMessage is not told of the default, so the model has to copy the id from
// the description into its call.
std::vector<FeishuTool> MessagingTools(const std::string& user_open_id) {
  std::string recipient =
      user_open_id.empty() ? "Recipient's open_id." : "Recipient's open_id (default: " + user_open_id + ").";
  // Shared by the two sending tools. Each schema takes a copy, so it must not be moved into the
  // first one.
  Json content = toolkit::strProp("Markdown message content.");
  return {
      {{"get_chat_info", "Get detailed information about a Feishu group chat.",
        toolkit::objSchema({{"chat_id", toolkit::strProp("The target group chat_id.")}}, {"chat_id"})},
       GetChatInfo},
      {{"list_chat_members", "List members of a Feishu group chat. Fetches all pages by default.",
        toolkit::objSchema(WithPaging({{"chat_id", toolkit::strProp("The target group chat_id.")},
                                       {"member_id_type", toolkit::strProp("Member ID type. Defaults to open_id.")}}),
                           {"chat_id"})},
       ListChatMembers},
      {{"send_p2p_message", "Send a P2P (direct) markdown Feishu message to a user by open_id.",
        toolkit::objSchema({{"open_id", toolkit::strProp(recipient)}, {"content", content}}, {"open_id", "content"})},
       SendP2PMessage},
      {{"send_group_message",
        "Send a markdown Feishu message to a group chat, optionally @mentioning members by open_id.",
        toolkit::objSchema(
            {{"chat_id", toolkit::strProp("Target group chat_id.")},
             {"content", content},
             {"mention_open_ids", toolkit::strArrayProp("Optional open_ids to @mention at the start of the message.")}},
            {"chat_id", "content"})},
       SendGroupMessage},
      {{"add_message_reaction", "Add an emoji reaction to a Feishu message.",
        toolkit::objSchema(
            {{"message_id", toolkit::strProp("The target message id.")},
             {"emoji_type", toolkit::strProp("Emoji type, e.g. THUMBSUP, OK, Typing. See Feishu emoji list.")}},
            {"message_id", "emoji_type"})},
       AddMessageReaction},
  };
}

}  // namespace tarnwick::toolkits::feishu
