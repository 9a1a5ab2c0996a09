// ParseJson and EncodeJson beside the library's own parser and encoder, on
// the same texts in the same run: an MCP request, a tool's answer, a model's
// answer of 2.4 KB and a history of 40 messages (about 60 KB); and the MCP
// request's members read as text, as the tools server reads a call, beside
// its document. Each figure is the median of five rounds.
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_reader.h"
#include "measure.h"

using namespace tarnwick;

namespace {

// Each line is 60 bytes of UTF-8, so the 40 lines make 2400 and the cut at 2000 falls 20 bytes
// into the 34th, inside plain ASCII. A cut through a multibyte character would make dump() throw,
// so recheck this when changing the line or the length.
std::string ModelAnswer() {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "A line of the answer, with \"quotes\", a tab\tand é 世 😀.\n";
  Json answer = {{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"created", 1700000000},
                 {"model", "bench"},
                 {"choices", Json::array({{{"index", 0},
                                           {"message", {{"role", "assistant"}, {"content", text.substr(0, 2000)}}},
                                           {"finish_reason", "stop"}}})},
                 {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}}};
  return answer.dump();
}

// Each content is one long run without escapes and then a newline and two quotes, so copying plain
// text dominates here, where the model's answer has escapes and multibyte characters in every
// line.
std::string History() {
  Json messages = Json::array();
  std::string content(1400, 'x');
  content += "\n\"end\"";
  for (int i = 0; i < 40; ++i) messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", content}});
  return Json{{"model", "bench"}, {"messages", messages}}.dump();
}

}  // namespace

int main() {
  const std::string request =
      R"({"method":"tools/call","params":{"name":"get_file_info","arguments":{"path":"/tmp/bench/note.txt"},)"
      R"("_meta":{"progressToken":3}},"jsonrpc":"2.0","id":3})";
  // In raw literals the backslashes stay in the text, so the parser meets a JSON object escaped
  // inside a JSON string.
  const std::string tool_answer =
      R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"{\n  \"is_dir\": false,\n  )"
      R"(\"modified\": \"2026-12-18T05:00:00Z\",\n  \"name\": \"note.txt\",\n  \"path\": \"/tmp/bench/note.txt\",\n  )"
      R"(\"permissions\": \"-rw-r--r--\",\n  \"size\": 6,\n  \"type\": \"file\"\n}"}]}})";
  const std::string answer = ModelAnswer(), history = History();
  // The text is held by reference, so the strings above must outlive the array. n is the calls per
  // round, lower for longer texts to keep the rounds short.
  struct Case {
    const char* name;
    const std::string& text;
    int n;
  } cases[] = {{"MCP request", request, 20000},
               {"tool answer", tool_answer, 20000},
               {"model answer", answer, 2000},
               {"history", history, 100}};
  std::printf("%-13s %7s   %-26s %-26s\n", "", "bytes", "parse: ours / library", "encode: ours / library");
  // Adding up the result sizes and returning a status that depends on them keeps the compiler from
  // dropping the timed work.
  size_t sink = 0;
  for (const Case& c : cases) {
    // Parsed once outside the timing, so both encoders start from the same document.
    Json doc = Json::parse(c.text);
    double ours_parse = bench::MedianUsPerCall(c.n, [&] { sink += ParseJson(c.text)->size(); });
    double lib_parse = bench::MedianUsPerCall(c.n, [&] { sink += Json::parse(c.text).size(); });
    double ours_encode = bench::MedianUsPerCall(c.n, [&] { sink += EncodeJson(doc).size(); });
    // Compact output with non-ASCII left as it is; invalid UTF-8 would be replaced instead of
    // throwing.
    double lib_encode =
        bench::MedianUsPerCall(c.n, [&] { sink += doc.dump(-1, ' ', false, Json::error_handler_t::replace).size(); });
    // Ratios are ours over the library's: 1 us against 2 us prints 0.50x, and below 1 ours is
    // faster.
    std::printf("%-13s %7zu   %7.2f / %7.2f us %4.2fx   %7.2f / %7.2f us %4.2fx\n", c.name, c.text.size(), ours_parse,
                lib_parse, ours_parse / lib_parse, ours_encode, lib_encode, ours_encode / lib_encode);
  }
  double members = bench::MedianUsPerCall(20000, [&] { sink += ReadRawMembers(request)->size(); });
  double document = bench::MedianUsPerCall(20000, [&] { sink += ParseJson(request)->size(); });
  std::printf("MCP request, members as text: %.2f us, as a document: %.2f us (%.2fx)\n", members, document,
              members / document);
  return sink == 0;
}
