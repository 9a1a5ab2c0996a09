// What the Feishu toolkit's tool groups share: the tool record, the one
// request helper over the open-platform client, the argument readers and
// the paged listing with its bounds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "mcp/types.h"
#include "platform/feishu/client.h"

namespace tarnwick::toolkits::feishu {

// Bounds that keep one call from flooding the model's context.
struct Limits {
  int64_t max_pages = 50;               // pages one fetch_all follows
  size_t max_result_bytes = 200 << 10;  // JSON of collected items; raw document text
};

// Makes one open-platform call. Unset, the client's API makes it; a test
// may answer in its place.
using Transport = std::function<Result<platform::feishu::ApiAnswer>(const Context&, const platform::feishu::ApiCall&)>;

// What a tool runs with.
struct Toolbox {
  platform::feishu::Client& client;
  Limits limits;
  Transport transport;
};

using ToolRun = std::function<mcp::CallToolResult(Toolbox&, const Context&, const Json& args)>;

struct FeishuTool {
  mcp::Tool tool;
  ToolRun run;
};

// The call's "data" (an empty object when absent). Fails with the
// transport's error or "code=%d, msg=%s".
Result<Json> Request(Toolbox& box, const Context& ctx, const platform::feishu::ApiCall& call);
// The same, failures reading
// "<tool> failed: <transport error>" or "<tool> failed: code=%d, msg=%s".
Result<Json> CallData(Toolbox& box, const Context& ctx, std::string_view tool, const platform::feishu::ApiCall& call);
// The common tool ending: the data as indented JSON, or the failure.
mcp::CallToolResult DataResult(const Result<Json>& data);
mcp::CallToolResult FailureResult(const Error& error);

// "page_size": absent or 0 gives maximum, 1..maximum is used, anything else
// fails with "\"page_size\" must be between 1 and <maximum>".
Result<int64_t> pageSizeArg(const Json& args, int64_t maximum);
// Absent: ""; a string as it is; a list: the JSON array of its non-empty
// strings. Anything else fails with "value must be a string or an array of
// strings".
Result<std::string> jsonStringArg(const Json* value);

// The string argument trimmed of white space.
std::string trimmedArg(const Json& args, const std::string& key);
// The non-empty string entries of a list argument.
std::vector<std::string> nonEmptyStrings(const Json& args, const std::string& key);

// The platform's paged lists: page_size, page_token and fetch_all read from
// the arguments; without fetch_all one page comes back as the platform sent
// it, with it the pages are followed and their items collected into
// {"items", "total"}. Following stops at a repeated or missing next token
// (an error), after limits.max_pages pages or limits.max_result_bytes of
// items; a stopped list carries "page_token" to continue and a "note".
struct Listing {
  std::string tool;
  platform::feishu::ApiCall call;  // its query without page_size and page_token; ids PathEscape'd
  std::string total_key;           // the page's count of all items
};
mcp::CallToolResult ListPages(Toolbox& box, const Context& ctx, Listing listing, const Json& args);

// The properties plus page_size, page_token and fetch_all of a paged list.
Json WithPaging(Json properties);

// One page of a list whose page_size (when above 0) and page_token (when not
// empty) are passed on as given.
void AddPageQuery(platform::feishu::ApiCall& call, const Json& args);

}  // namespace tarnwick::toolkits::feishu
