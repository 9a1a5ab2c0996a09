// Usage over one day of 1,000,000 events: stores the day through the event
// log (turns of eight events in 50 conversations), then times GET /usage for
// the day beside a plain COUNT(*) over the same rows in the same run, and
// how much the process grew while answering; last, how long opening the
// database takes when an older version left it without the usage tables.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "eventlog/server.h"
#include "http/client.h"
#include "measure.h"
#include "support/scoped.h"

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDayRows = 1000000;

// Builds event i from its number alone, so every run stores the same day. Eight events in a row
// form a turn, from user_message to done, and turns go round the 50 conversations. For i = 2345,
// the turn is 293, the kind is llm_start (remainder 1), and the conversation is 43, on feishu.
event::Event Sample(int i, int64_t ts) {
  static const char* kinds[] = {"user_message", "llm_start",   "llm_response", "tool_call",
                                "tool_result",  "llm_start",   "llm_response", "done"};
  int turn = i / 8;
  int conversation = turn % 50;
  event::Event e{.type = kinds[i % 8],
                 .agent_name = "bench",
                 .agent_type = conversation == 7 ? "subagent" : "agent",
                 .terminal_type = conversation % 3 == 0   ? "web"
                                  : conversation % 3 == 1 ? "feishu"
                                                          : "console",
                 .session_key = "k" + std::to_string(conversation),
                 .timestamp = ts};
  // A running total for the conversation: each of its turns adds 3000 tokens. Turn 0 gives 3000,
  // and turn 120, the third of conversation 20, gives 9000. Responses split it nine to one, while
  // the done event carries only the turn's own 2700 and 300.
  int64_t running = (turn / 50 + 1) * 3000;
  if (e.type == event::EventType::kLLMStart) {
    e.data = event::LLMStartData("model-a", 12, 20);
  } else if (e.type == event::EventType::kLLMResponse) {
    e.data = event::LLMResponseData(std::string(200, 'x'), running * 9 / 10, running / 10, running);
  } else if (e.type == event::EventType::kToolCall) {
    e.data = event::ToolCallData("c", turn % 5 == 0 ? "run_command" : "read_file", "{}");
  } else if (e.type == event::EventType::kToolResult) {
    // The tool name follows the same rule as in the call, so the two events agree. Every 17th turn
    // is marked as failed, here and in its done event.
    e.data =
        event::ToolResultData("c", turn % 5 == 0 ? "run_command" : "read_file", std::string(300, 'r'), turn % 17 == 0);
  } else if (e.type == event::EventType::kDone) {
    // The counts match the sequence of kinds: two model calls and one tool call in each turn.
    e.data = event::DoneData("chat", "model-a", turn % 4 == 0 ? "timer" : "person",
                             {.prompt_tokens = 2700,
                              .completion_tokens = 300,
                              .total_tokens = 3000,
                              .model_calls = 2,
                              .tool_calls = 1,
                              .failures = turn % 17 == 0});
  } else {
    e.data = event::MessageData("question " + std::to_string(turn), {});
  }
  return e;
}

}  // namespace

int main() {
  // Line buffering shows each result as soon as it is ready, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  testing::TempDir dir;
  Result<std::unique_ptr<eventlog::Server>> made =
      eventlog::Server::New({.agent_name = "bench", .base_data_dir = dir.path()});
  if (!made.ok()) return 1;
  eventlog::Server& server = **made;
  // Integer division rounds down to a UTC midnight, 1999987200, so the events fill exactly one
  // day.
  const int64_t day = 2000000000 / 86400 * 86400;

  auto t0 = Clock::now();
  for (int i = 0; i < kDayRows; ++i) {
    // Spreads the events evenly, about 11.6 a second; the last falls at second 86399, still inside
    // the day. The cast comes before the multiplication because the product passes 86 billion, too
    // much for an int.
    if (!server.store()->Insert(Sample(i, day + static_cast<int64_t>(i) * 86400 / kDayRows)).ok()) return 1;
  }
  (void)server.store()->Flush();
  std::printf("stored %d events (%d turns) in %.1f s\n", kDayRows, kDayRows / 8, bench::Ms(Clock::now() - t0) / 1e3);

  Context ctx = Context::WithCancel(Context::Background());
  // Start keeps its thread until the context is cancelled. The port reads 0 until the server is
  // bound, so the URL can only be built after the wait below.
  std::thread serving([&] { (void)server.Start(ctx); });
  while (server.BoundPort() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string range = "since=" + std::to_string(day) + "&until=" + std::to_string(day + 86400);
  std::string url = "http://127.0.0.1:" + std::to_string(server.BoundPort()) + "/usage?" + range;

  long rss_before = bench::RssKb();
  // Only the sampler writes peak while it runs, and the main thread reads it after the join, so it
  // needs no lock. The flag is atomic because both threads use it at once. Client and server share
  // this process, so the growth includes the client's copy of the answer.
  long peak = rss_before;
  std::atomic<bool> sampling = true;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, bench::RssKb());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<double> usage_ms;
  std::string body;
  for (int run = 0; run < 5; ++run) {
    // Both bucket sizes go into one list, giving ten samples; Median then takes index 5, the upper
    // of the two middle ones.
    for (const char* bucket : {"hour", "day"}) {
      auto start = Clock::now();
      Result<http::Response> r =
          http::Client().Do(Context::Background(), http::Request{.url = url + "&bucket=" + bucket});
      usage_ms.push_back(bench::Ms(Clock::now() - start));
      if (!r.ok() || r->status != 200) {
        std::printf("/usage failed\n");
        return 1;
      }
      body = r->body;
    }
  }
  sampling = false;
  sampler.join();

  // The reference: counting the same rows through the time stamp index.
  sqlite3* db = nullptr;
  sqlite3_open(server.store()->path().c_str(), &db);
  std::vector<double> count_ms;
  int64_t counted = 0;
  for (int run = 0; run < 5; ++run) {
    sqlite3_stmt* stmt = nullptr;
    auto start = Clock::now();
    // Preparing the statement is part of the time. The range includes the first second of the day
    // and excludes that of the next, so all the stored rows count.
    sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM agent_event WHERE timestamp >= " + std::to_string(day) +
                            " AND timestamp < " + std::to_string(day + 86400)).c_str(),
                       -1, &stmt, nullptr);
    if (sqlite3_step(stmt) == SQLITE_ROW) counted = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    count_ms.push_back(bench::Ms(Clock::now() - start));
  }
  std::printf("GET /usage for the day: median %.1f ms (target < 1000 ms); reference COUNT(*) of the %lld rows: %.1f ms\n",
              bench::Median(usage_ms), static_cast<long long>(counted), bench::Median(count_ms));
  std::printf("the process grew by %.1f MB at most while answering (target < 20 MB); answer %zu bytes\n",
              (peak - rss_before) / 1024.0, body.size());
  // The order matters: cancelling lets Start return, the join waits for that, and only then is the
  // server closed. The tables are dropped after this, when it no longer serves requests.
  ctx.Cancel();
  serving.join();
  server.Close();

  // The same day in a database an older version left: the usage tables are
  // filled when it is opened.
  sqlite3_exec(db, "DROP TABLE usage_turn; DROP TABLE usage_tool; PRAGMA user_version = 0;", nullptr, nullptr, nullptr);
  // The raw connection is closed before the clock starts, so the time covers only Store::New on
  // the altered file.
  sqlite3_close(db);
  t0 = Clock::now();
  Result<std::unique_ptr<eventlog::Store>> reopened = eventlog::Store::New(dir.path(), "bench");
  std::printf("opening the day's database without usage tables (one-time fill): %.0f ms (%s)\n",
              bench::Ms(Clock::now() - t0), reopened.ok() ? "ok" : reopened.error().ToString().c_str());
  return 0;
}
