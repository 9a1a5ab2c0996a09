// The documents group: new-version documents ("docx") created, read as
// plain text and extended with paragraphs.
#include "base/encoding.h"
#include "base/strings.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "toolkits/feishu/tools.h"

namespace tarnwick::toolkits::feishu {

namespace {

using platform::feishu::ApiCall;

// The platform takes at most this many blocks in one children call.
constexpr size_t kMaxBlocksPerCall = 50;

// Neither argument is checked, in line with the empty required list in DocumentTools. A missing
// title or folder token should reach the request as a blank value, and the schema text gives an
// empty folder token the meaning of the root.
mcp::CallToolResult CreateDocument(Toolbox& box, const Context& ctx, const Json& args) {
  return DataResult(CallData(box, ctx, "create_document",
                             ApiCall{.method = "POST",
                                     .path = "/open-apis/docx/v1/documents",
                                     .body = {{"folder_token", toolkit::getString(args, "folder_token")},
                                              {"title", toolkit::getString(args, "title")}}}));
}

// Returns the document's text itself, not the JSON around it, and cuts it when it has more bytes
// than the toolbox's result limit. Text of exactly the limit is returned whole.
mcp::CallToolResult GetDocumentContent(Toolbox& box, const Context& ctx, const Json& args) {
  std::string id = toolkit::getString(args, "document_id");
  if (id.empty()) return toolkit::errorResult("\"document_id\" is required");
  Result<Json> data = CallData(box, ctx, "get_document_content",
                               ApiCall{.path = "/open-apis/docx/v1/documents/" + PathEscape(id) + "/raw_content"});
  if (!data.ok()) return FailureResult(data.error());
  std::string content = StringField(*data, "content");
  size_t limit = box.limits.max_result_bytes;
  if (content.size() > limit) {
    // The full size has to be taken before the resize, since the notice reports it. The size shown
    // is read back from the string because the prefix Utf8Prefix picks may be shorter than the
    // limit.
    size_t full = content.size();
    content.resize(Utf8Prefix(content, limit).size());
    size_t shown = content.size();
    content += fmt::format("\n\n[The document's text was cut here: {} of its {} bytes are shown.]", shown, full);
  }
  return toolkit::textResult(std::move(content));
}

// Works in three steps: read the root block to find where the body ends, turn the text into
// paragraph blocks, then post them in batches at increasing positions. Nothing is written if the
// first read fails.
mcp::CallToolResult AppendDocumentText(Toolbox& box, const Context& ctx, const Json& args) {
  std::string id = toolkit::getString(args, "document_id"), text = toolkit::getString(args, "text");
  if (id.empty() || text.empty()) return toolkit::errorResult("\"document_id\" and \"text\" are required");
  // The document's root block has the document's id; its children are the body.
  const std::string root = "/open-apis/docx/v1/documents/" + PathEscape(id) + "/blocks/" + PathEscape(id);
  Result<Json> block = CallData(box, ctx, "append_document_text", ApiCall{.path = root});
  if (!block.ok()) return FailureResult(block.error());
  // Kept in a local because the pointer found in the next step refers into it.
  const Json root_block = ObjectField(*block, "block");
  const Json* children = FindField(root_block, "children");
  // The insert position is the number of children already there, which places new blocks after the
  // last one. A root block with no "children" array counts as empty and gives position 0.
  size_t index = children != nullptr && children->is_array() ? children->size() : 0;

  Json paragraphs = Json::array();
  // Each line becomes its own block, with the text at text.elements[0].text_run.content. "a\nb"
  // gives two paragraphs.
  for (const std::string& line : Split(text, "\n")) {
    Json run = {{"text_run", {{"content", line}}}};
    paragraphs.push_back({{"block_type", 2}, {"text", {{"elements", Json::array({run})}}}});
  }
  // Batches go in order, each after the last; the answer is the last batch's
  // with the children of all of them.
  Json created = Json::array();
  Json last;
  // With 120 paragraphs and 7 existing children, the batches hold 50, 50 and 20 blocks and go to
  // positions 7, 57 and 107. The counter moves on only after a batch succeeds, so on failure it is
  // the number already accepted.
  for (size_t written = 0; written < paragraphs.size();) {
    size_t n = std::min(kMaxBlocksPerCall, paragraphs.size() - written);
    // Copies the range, leaving the paragraph array intact; its size is still needed for the loop
    // test and the failure text.
    Json batch(paragraphs.begin() + written, paragraphs.begin() + written + n);
    Result<Json> data = CallData(box, ctx, "append_document_text",
                                 ApiCall{.method = "POST",
                                         .path = root + "/children",
                                         .body = {{"children", std::move(batch)}, {"index", index + written}}});
    if (!data.ok()) {
      std::string failure = data.error().ToString();
      // Earlier batches are not undone, so the caller is told how far the append got. If the third
      // batch of the 120 fails, the text says 100 of 120; sending the whole text again would
      // repeat those 100.
      if (written > 0) {
        failure += fmt::format(" ({} of {} paragraphs were appended before this failure)", written, paragraphs.size());
      }
      return toolkit::errorResult(failure);
    }
    // The children must be copied out before the response is moved into "last" below, as the
    // pointer refers into that response.
    if (const Json* c = FindField(*data, "children"); c != nullptr && c->is_array()) {
      created.insert(created.end(), c->begin(), c->end());
    }
    last = std::move(data).value();
    written += n;
  }
  // A single batch already carries its own children, so its response is returned untouched. The
  // object test comes first because a string key can't be assigned on, say, an array.
  if (paragraphs.size() > kMaxBlocksPerCall && last.is_object()) last["children"] = std::move(created);
  return toolkit::jsonResult(last);
}

}  // namespace

// The handlers live in the unnamed namespace, so this list is how they are reached from outside. A
// new tool needs an entry here, with the required list matching the handler's own emptiness
// checks.
std::vector<FeishuTool> DocumentTools() {
  Json document_id = toolkit::strProp("The document's document_id.");
  return {
      {{"create_document", "Create a new Feishu docx (new-version document).",
        toolkit::objSchema({{"title", toolkit::strProp("Document title (plain text).")},
                            {"folder_token", toolkit::strProp("Parent folder token; empty for root.")}},
                           {})},
       CreateDocument},
      {{"get_document_content", "Fetch the plain-text raw content of a Feishu docx document.",
        toolkit::objSchema({{"document_id", document_id}}, {"document_id"})},
       GetDocumentContent},
      {{"append_document_text",
        "Append plain-text paragraphs to the end of a docx document's body. Use '\\n' to separate multiple "
        "paragraphs.",
        toolkit::objSchema(
            {{"document_id", document_id},
             {"text", toolkit::strProp("Text content to append; split on newlines into separate paragraphs.")}},
            {"document_id", "text"})},
       AppendDocumentText},
  };
}

}  // namespace tarnwick::toolkits::feishu
