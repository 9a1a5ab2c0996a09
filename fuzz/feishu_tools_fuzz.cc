// The Feishu toolkit's tools with the model's arguments and the platform's
// answers both taken from the input: [tool, arguments, answer data, code].
// Every tool reads both totally: it returns a result with text, whatever the
// shapes, and never follows a page list for ever.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "toolkit/args.h"
#include "toolkits/feishu/tools.h"

using namespace tarnwick;
using namespace tarnwick::toolkits;

namespace {

// The tools that answer from the platform's data (sending and reactions go
// through the client's own calls).
std::vector<feishu::FeishuTool> DataTools() {
  std::vector<feishu::FeishuTool> all;
  for (auto group : {feishu::ContactTools(), feishu::MessagingTools(""), feishu::DriveTools(), feishu::DocumentTools(),
                     feishu::BitableTools(), feishu::CalendarTools()}) {
    for (feishu::FeishuTool& t : group) {
      if (t.tool.name.starts_with("send_") || t.tool.name == "add_message_reaction") continue;
      all.push_back(std::move(t));
    }
  }
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<feishu::FeishuTool> tools = DataTools();
  static platform::feishu::Client client(
      platform::feishu::Config{.app_id = "a", .app_secret = "s", .base_url = "http://127.0.0.1:9"});
  Result<Json> input = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input.ok() || !input->is_array() || input->empty()) return 0;
  const Json& in = *input;
  size_t index = static_cast<size_t>(JsonInt(in[0]).value_or(0)) % tools.size();
  Json args = in.size() > 1 ? in[1] : Json::object();
  Json answer_data = in.size() > 2 ? in[2] : Json();
  int64_t code = in.size() > 3 ? JsonInt(in[3]).value_or(0) : 0;
  size_t calls = 0;
  feishu::Toolbox box{client, feishu::Limits{.max_pages = 5, .max_result_bytes = 4096},
                      [&](const Context&, const platform::feishu::ApiCall&) -> Result<platform::feishu::ApiAnswer> {
                        ++calls;
                        platform::feishu::ApiAnswer a;
                        a.code = code;
                        a.msg = "m";
                        a.doc = Json{{"code", code}, {"data", answer_data}};
                        return a;
                      }};
  mcp::CallToolResult r = tools[index].run(box, Context::Background(), args.is_object() ? args : Json::object());
  // Only the collaborators' calls grow with the input (one each); lists stop
  // at the page bound.
  if (toolkit::ResultText(r).empty() && !r.is_error && tools[index].tool.name != "get_document_content") std::abort();
  if (calls > 600) std::abort();
  return 0;
}
