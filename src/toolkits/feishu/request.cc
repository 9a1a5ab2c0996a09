/*
 * Turns tool calls into open-platform calls and the answers into tool results. Request makes the
 * call, CallData puts the tool's name in front of a failure, and DataResult or FailureResult
 * writes the ending, so a simple tool is a chain of these steps. The argument readers check or
 * tidy input before a request is built. ListPages runs the same steps in a loop: each round sends
 * the token taken from the page before, and the items are gathered under the limits held in the
 * Toolbox.
 */
#include "toolkits/feishu/request.h"

#include <set>

#include "base/strings.h"
#include "toolkit/args.h"
#include "toolkit/schema.h"

namespace tarnwick::toolkits::feishu {

Result<Json> Request(Toolbox& box, const Context& ctx, const platform::feishu::ApiCall& call) {
  Result<platform::feishu::ApiAnswer> answer =
      box.transport ? box.transport(ctx, call) : box.client.api().Call(ctx, call);
  // There are two ways to fail. Without an answer the transport's error goes on unchanged; an
  // answer in which the platform refuses the call becomes kRejected, with the answer's own
  // description as its text.
  if (!answer.ok()) return std::move(answer).error();
  if (!answer->ok()) return Error(answer->Describe(), ErrorCode::kRejected);
  return ObjectField(answer->doc, "data");
}

Result<Json> CallData(Toolbox& box, const Context& ctx, std::string_view tool, const platform::feishu::ApiCall& call) {
  Result<Json> data = Request(box, ctx, call);
  // Only the text is carried into the new Error, not the code. A caller that must tell kRejected
  // from other failures has to use Request directly.
  if (!data.ok()) return Error(fmt::format("{} failed: {}", tool, data.error().ToString()));
  return data;
}

mcp::CallToolResult DataResult(const Result<Json>& data) {
  return data.ok() ? toolkit::jsonResult(*data) : FailureResult(data.error());
}

mcp::CallToolResult FailureResult(const Error& error) { return toolkit::errorResult(error.ToString()); }

Result<int64_t> pageSizeArg(const Json& args, int64_t maximum) {
  int64_t size = toolkit::intArgOk(args, "page_size").value_or(0);
  if (size == 0) return maximum;
  // Sizes out of range are refused, not clamped: with a maximum of 100, 0 gives 100 and 100 is
  // kept, while 101 and -1 are errors.
  if (size < 1 || size > maximum) return Error(fmt::format("\"page_size\" must be between 1 and {}", maximum));
  return size;
}

Result<std::string> jsonStringArg(const Json* value) {
  if (value == nullptr || value->is_null()) return std::string();
  if (value->is_string()) return value->get<std::string>();
  if (value->is_array()) {
    Json list = Json::array();
    for (std::string& s : toolkit::toStringSlice(*value)) {
      if (!s.empty()) list.push_back(std::move(s));
    }
    // A list with nothing left in it, such as [] or [""], falls through to the error below and
    // does not become "[]".
    if (!list.empty()) return EncodeJson(list);
  }
  return Error("value must be a string or an array of strings");
}

std::string trimmedArg(const Json& args, const std::string& key) {
  return std::string(TrimSpace(toolkit::getString(args, key)));
}

std::vector<std::string> nonEmptyStrings(const Json& args, const std::string& key) {
  std::vector<std::string> out;
  for (std::string& s : toolkit::toStringSlice(args, key)) {
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

Json WithPaging(Json properties) {
  properties["page_size"] = toolkit::intProp("Page size per request (default 100).");
  properties["page_token"] =
      toolkit::strProp("Pagination token. Providing it fetches one page unless fetch_all is true.");
  properties["fetch_all"] =
      toolkit::boolProp("Fetch every remaining page. Defaults to true when page_token is omitted.");
  return properties;
}

void AddPageQuery(platform::feishu::ApiCall& call, const Json& args) {
  // No upper bound is applied here, unlike pageSizeArg; a size of 0 or less is simply left out of
  // the query.
  if (int64_t size = toolkit::getInt(args, "page_size"); size > 0)
    call.query.emplace_back("page_size", std::to_string(size));
  if (std::string token = toolkit::getString(args, "page_token"); !token.empty())
    call.query.emplace_back("page_token", token);
}

mcp::CallToolResult ListPages(Toolbox& box, const Context& ctx, Listing listing, const Json& args) {
  Result<int64_t> page_size = pageSizeArg(args, 100);
  if (!page_size.ok()) return FailureResult(page_size.error());
  std::string token = toolkit::getString(args, "page_token");
  const Json* fetch_all_arg = FindField(args, "fetch_all");
  // A fetch_all that is not a boolean counts as absent. In that case a given token means one page
  // and no token means all of them.
  bool fetch_all = fetch_all_arg != nullptr && fetch_all_arg->is_boolean() ? fetch_all_arg->get<bool>() : token.empty();
  listing.call.query.emplace_back("page_size", std::to_string(*page_size));
  const size_t base_query = listing.call.query.size();

  Json items = Json::array();
  int64_t total = 0;
  size_t bytes = 0;
  std::set<std::string> seen;
  if (!token.empty()) seen.insert(token);
  for (int64_t pages = 1;; ++pages) {
    // Drops the token added in the round before; otherwise each request would also carry all the
    // earlier tokens.
    listing.call.query.resize(base_query);
    if (!token.empty()) listing.call.query.emplace_back("page_token", token);
    Result<Json> data = CallData(box, ctx, listing.tool, listing.call);
    if (!data.ok() || !fetch_all) return DataResult(data);

    // Items are taken while they fit the byte limit; the first that does not
    // ends the list inside this page, which can be read again by its token.
    const Json* page_items = FindField(*data, "items");
    size_t taken = 0, offered = page_items != nullptr && page_items->is_array() ? page_items->size() : 0;
    for (; taken < offered; ++taken) {
      const Json& item = (*page_items)[taken];
      // The extra byte stands for the separator between items. With a limit of 100, an item of 60
      // bytes brings the sum to 61, and one of 40 bytes no longer fits, as 61 + 41 is 102.
      size_t size = EncodeJson(item).size() + 1;
      if (bytes + size > box.limits.max_result_bytes) break;
      bytes += size;
      items.push_back(item);
    }
    const Json* page_total = FindField(*data, listing.total_key);
    std::optional<int64_t> counted = page_total != nullptr ? JsonInt(*page_total) : std::nullopt;
    // Has to be worked out before items is moved into result, since the fallback counts them. The
    // value of the latest page replaces that of earlier ones.
    total = counted.value_or(static_cast<int64_t>(items.size()));

    Json result = {{"items", std::move(items)}, {"total", total}};
    if (taken < offered) {
      // This is the token of the page being read, not of the next, because some of its items are
      // still missing from the result. The first page of a list has no token, and the note is
      // worded to match.
      if (!token.empty()) result["page_token"] = token;
      result["has_more"] = true;
      result["note"] =
          taken == 0 && !result["items"].empty()
              ? fmt::format("Stopped at the limit of {} bytes; call again with this page_token to continue.",
                            box.limits.max_result_bytes)
              : fmt::format(
                    "The result reached its limit of {} bytes inside a page: {} of its {} items are included. "
                    "Call again with {}fetch_all false and a smaller page_size to read that page in parts.",
                    box.limits.max_result_bytes, taken, offered, token.empty() ? "" : "this page_token, ");
      return toolkit::jsonResult(result);
    }
    const Json* more = FindField(*data, "has_more");
    if (more == nullptr || !more->is_boolean() || !more->get<bool>()) return toolkit::jsonResult(result);
    std::string next = StringField(*data, "page_token");
    // A token met before, the caller's own included, would lead the loop back over pages already
    // read.
    if (next.empty() || !seen.insert(next).second) {
      return toolkit::errorResult(listing.tool + " failed: response is missing a valid next page_token");
    }
    if (pages >= box.limits.max_pages) {
      result["has_more"] = true;
      result["page_token"] = next;
      result["note"] = fmt::format("Stopped after {} pages; call again with this page_token to continue.", pages);
      return toolkit::jsonResult(result);
    }
    // Takes the items back out of result for the next round. The byte count is not reset, so the
    // limit covers all pages together.
    items = std::move(result["items"]);
    token = std::move(next);
  }
}

}  // namespace tarnwick::toolkits::feishu
