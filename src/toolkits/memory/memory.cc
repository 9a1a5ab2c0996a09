/*
 * Puts a memory store behind four tools: it picks the store's directory, opens the store,
 * describes the tools, and turns each call into one store operation. New does all the setup, so
 * every call finds an open store and a fixed tool list. CallTool checks the context and hands the
 * arguments to one handler by name. A done context or an unknown name comes back as an Error,
 * while bad arguments and store failures become error results with a text the model can read.
 */
#include "toolkits/memory/memory.h"

#include "base/file.h"
#include "base/strings.h"
#include "config/paths.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"
#include "tools/path.h"

namespace tarnwick::toolkits {

namespace {

// The argument names the memory directory itself, while the two fallbacks get "memories" appended:
// with an existing config_dir of /srv/app the result is /srv/app/memories. A blank argument counts
// as none, and a config_dir that is not an existing directory falls through to the data directory,
// the one source whose lookup can fail here.
Result<std::string> MemoryDir(const std::vector<std::string>& args, const std::string& config_dir) {
  if (!args.empty() && !TrimSpace(args[0]).empty()) return tools::ExpandPath(args[0]);
  if (!config_dir.empty() && IsDirectory(config_dir)) return tools::JoinPath(config_dir, "memories");
  Result<std::string> base = config::BaseDataDir();
  if (!base.ok()) return std::move(base).error().Wrap("failed to resolve memory directory");
  return tools::JoinPath(*base, "memories");
}

// Builds a closed object schema, one that admits no properties beyond those listed. "required" is
// left out when there is nothing to require, as for memory_tree.
Json Schema(Json properties, const std::vector<std::string>& required) {
  Json s{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) s["required"] = required;
  return s;
}

// A field the model gave a value; JSON null counts as left out, so that
// "title": null does not blank a title.
const Json* Given(const Json& args, const char* key) {
  const Json* v = FindField(args, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// Keeps "left out" apart from "given but empty": absent or null gives nullopt, a string gives its
// text, and a value of another type gives "". Update relies on this to leave omitted fields alone,
// and on creating, a title of 42 becomes "" and is refused.
std::optional<std::string> GivenText(const Json& args, const char* key) {
  const Json* v = Given(args, key);
  if (v == nullptr) return std::nullopt;
  return v->is_string() ? v->get<std::string>() : std::string();
}

}  // namespace

Result<std::unique_ptr<MemoryToolkit>> MemoryToolkit::New(const std::vector<std::string>& args,
                                                          const std::string& config_dir,
                                                          const std::string& agent_name) {
  std::string dir = TRY(MemoryDir(args, config_dir));
  // The constructor is private, so make_unique cannot reach it. If opening the store fails, TRY
  // returns before the object is handed out, hence the handlers use store_ without a null check.
  std::unique_ptr<MemoryToolkit> c(new MemoryToolkit());
  c->store_ = TRY(memory::Store::New(dir, agent_name));
  // memory_update lists no required field, because title and content are needed only when id is
  // absent; Update checks that itself.
  c->tools_ = {
      mcp::Tool{
          "memory_tree",
          "Return the memory tree rooted at prefix, folded into folders and leaf entries. Use this to see the "
          "overall structure before creating or updating entries.",
          Schema(Json{{"prefix", toolkit::strProp("Folder path to start from, such as / or /project. Defaults to /.")},
                      {"depth", toolkit::intProp("Number of levels below prefix to expand. Defaults to 3.")}},
                 {})},
      mcp::Tool{"memory_get", "Read the full content of a single memory entry by id.",
                Schema(Json{{"id", toolkit::intProp("Id of the memory entry to read.")}}, {"id"})},
      mcp::Tool{"memory_update",
                "Create or update a memory entry. Omit id to create a new entry (title and content are then required). "
                "Pass id to update an existing entry; fields that are omitted stay unchanged. Setting path moves the "
                "entry to a different place in the tree.",
                Schema(Json{{"id", toolkit::intProp("Id of the memory entry to update. Omit to create a new entry.")},
                            {"title", toolkit::strProp(
                                          "Title of the memory entry. Required when creating; omit to leave unchanged "
                                          "when updating.")},
                            {"content",
                             toolkit::strProp("Markdown-formatted content of the memory entry. Required when creating; "
                                              "omit to leave unchanged when updating.")},
                            {"path", toolkit::strProp(
                                         "Folder path for the entry, such as /project/database-choice. Defaults to / "
                                         "when creating. Keep the tree shallow (3 levels or fewer).")}},
                       {})},
      mcp::Tool{"memory_delete", "Delete a memory entry permanently by id. This action cannot be undone.",
                Schema(Json{{"id", toolkit::intProp("Id of the memory entry to delete.")}}, {"id"})},
  };
  return c;
}

Result<mcp::CallToolResult> MemoryToolkit::CallTool(const Context& ctx, const std::string& name, const Json& args) {
  TRY(toolkit::checkCtxDone(ctx));
  if (name == "memory_tree") return Tree(args);
  if (name == "memory_get") return Get(args);
  if (name == "memory_update") return Update(args);
  if (name == "memory_delete") return Delete(args);
  return Error("unsupported memory tool: " + name);
}

mcp::CallToolResult MemoryToolkit::Tree(const Json& args) {
  // An absent depth means 3 levels, as the schema tells the model.
  int64_t depth = toolkit::intArgOk(args, "depth").value_or(3);
  // The clamp has to come before the cast to int: 5000000000 becomes 1000 here, where a 32-bit int
  // would have wrapped it to 705032704.
  depth = std::clamp<int64_t>(depth, -1, 1000);  // below 1 means 3; deeper than any path is the same as all
  Result<std::vector<memory::TreeNode>> nodes =
      store_->Tree(toolkit::getString(args, "prefix"), static_cast<int>(depth));
  if (!nodes.ok()) return toolkit::errorResult(nodes.error().ToString());
  OrderedJson list = OrderedJson::array();
  for (size_t i = 0; i < nodes->size() && i < kMaxTreeNodes; ++i) list.push_back((*nodes)[i].ToJson());
  std::string text = EncodeJsonIndent(list);
  // The note follows the JSON array, so a cut answer is not one JSON document. With 620 nodes, 500
  // are listed and the note says "120 more of 620"; with exactly 500 there is no note.
  if (nodes->size() > kMaxTreeNodes) {
    text += "\n[" + std::to_string(nodes->size() - kMaxTreeNodes) + " more of " + std::to_string(nodes->size()) +
            " nodes not shown: pass a deeper prefix or a smaller depth to narrow the listing]";
  }
  return toolkit::textResult(std::move(text));
}

mcp::CallToolResult MemoryToolkit::Get(const Json& args) {
  std::optional<int64_t> id = toolkit::intArgOk(args, "id");
  if (!id) return toolkit::errorResult("id must be a valid integer");
  Result<memory::MemoryEntry> entry = store_->Get(*id);
  if (!entry.ok()) return toolkit::errorResult(entry.error().ToString());
  return toolkit::jsonResult(entry->ToJson());
}

mcp::CallToolResult MemoryToolkit::Update(const Json& args) {
  std::optional<int64_t> id = toolkit::intArgOk(args, "id");
  // No id means create. These checks run before the store is touched, so a refused call writes
  // nothing.
  if (!id) {
    std::string title = GivenText(args, "title").value_or("");
    std::string content = GivenText(args, "content").value_or("");
    // Only the test trims the title; the store gets it as the model wrote it. Content is refused
    // only when it has no bytes at all.
    if (TrimSpace(title).empty()) return toolkit::errorResult("title must not be empty");
    if (content.empty()) return toolkit::errorResult("content must not be empty");
    Result<int64_t> created = store_->Write(title, content, GivenText(args, "path").value_or(""));
    if (!created.ok()) return toolkit::errorResult(created.error().ToString());
    return toolkit::textResult("Memory entry created with id " + std::to_string(*created) + ".");
  }
  // The optionals go through unopened, so that the store can tell a field to keep (nullopt) from
  // one to set. Creating differs: there a missing path is passed as "".
  Status updated = store_->Update(*id, GivenText(args, "title"), GivenText(args, "content"), GivenText(args, "path"));
  if (!updated.ok()) return toolkit::errorResult(updated.error().ToString());
  return toolkit::textResult("Memory entry " + std::to_string(*id) + " updated.");
}

mcp::CallToolResult MemoryToolkit::Delete(const Json& args) {
  std::optional<int64_t> id = toolkit::intArgOk(args, "id");
  if (!id) return toolkit::errorResult("id must be a valid integer");
  // The text confirming the deletion is sent only after the store has reported success.
  Status deleted = store_->Delete(*id);
  if (!deleted.ok()) return toolkit::errorResult(deleted.error().ToString());
  return toolkit::textResult("Memory entry " + std::to_string(*id) + " deleted.");
}

}  // namespace tarnwick::toolkits
