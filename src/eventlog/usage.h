// Usage records derived from session events: one per turn (its tokens,
// model, conversation and what started it) and one per tool call or tool
// failure. The event log keeps them in tables of their own, filled as events
// are stored, so a period's usage is summed without reading its events.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/config.h"
#include "event/session_event.h"

namespace tarnwick::eventlog {

// The fields of one stored event that usage is derived from.
struct UsageEvent {
  std::string type, agent_name, agent_type, terminal_type, session_key;
  int64_t timestamp = 0;
  // From the data record; absent or mistyped fields stay empty.
  std::string chat_id, model, trigger, tool;
  bool is_error = false;
  // A "done" that carries its turn's counts (written since turns record
  // them). For "llm_response" the tokens are the session's running totals.
  bool has_counts = false;
  event::TurnCounts counts;
};

// Decodes what usage needs from an event; never fails (a data record of the
// wrong shape gives empty fields).
UsageEvent UsageEventOf(const event::Event& event);

struct TurnRecord {
  int64_t timestamp = 0;
  std::string source;  // see TurnSource
  std::string agent_name, agent_type, terminal_type, session_key, chat_id, model, trigger;
  event::TurnCounts counts;
};

struct ToolRecord {
  int64_t timestamp = 0;
  std::string tool;
  int64_t calls = 0;
  int64_t failures = 0;
};

// The source a turn is counted under: "subagent" for sub-agents, "timer"
// for timer turns, "inbox" for turns of agent events and of the autopilot
// terminal, "chat" for the chat platforms (feishu, qq, weixin), "console",
// "web" and "task" for those terminals, "other" for the rest.
std::string TurnSource(const std::string& agent_type, const std::string& terminal_type, const std::string& trigger);

// Turns events, taken in the order they were stored, into usage records. A
// "done" with counts is a turn as it stands. An older "done" without them is
// counted from what came before it in the same conversation: the
// differences of the "llm_response" running totals (a drop is taken as a
// reset, so the new totals count whole), the "llm_start"s as model calls,
// "tool_call"s, and "error"s and failed tool results as failures.
class UsageDeriver {
 public:
  void Add(const UsageEvent& e, std::vector<TurnRecord>& turns, std::vector<ToolRecord>& tools);

 private:
  struct Conversation {
    event::TurnCounts last_totals;  // of the last "llm_response"
    event::TurnCounts turn;         // counted since the last "done"
    std::string model;
  };
  std::map<std::string, Conversation> conversations_;
};

// A period's usage, as the log server answers it.
struct UsageQuery {
  int64_t since = 0;  // Unix seconds, inclusive
  int64_t until = 0;  // exclusive
  int64_t bucket_seconds = 3600;
  int64_t offset_seconds = 0;  // buckets start at local midnight/hours of this UTC offset
  int top = 10;                // rows of the top lists
  // Prices per model; with none, the report has no costs.
  std::map<std::string, config::ModelPrice> prices;
};
struct UsageTotals {
  int64_t turns = 0;
  event::TurnCounts counts;
  double cost = 0;  // of the turns whose model has a price
};
struct UsageBucket {
  int64_t start = 0;
  UsageTotals totals;
  std::map<std::string, int64_t> tokens_by_source;
};
struct ConversationUsage {
  std::string agent_name, agent_type, terminal_type, session_key, chat_id;  // chat_id: the latest turn's
  int64_t last = 0;                                                         // the latest turn's time
  UsageTotals totals;
};
struct ToolUsage {
  std::string tool;
  int64_t calls = 0;
  int64_t failures = 0;
};
struct UsageReport {
  UsageQuery query;
  UsageTotals totals;
  std::map<std::string, int64_t> tokens_by_source;
  std::vector<UsageBucket> series;               // every bucket of the period, empty ones too
  std::vector<ConversationUsage> conversations;  // most tokens first
  std::vector<ToolUsage> tools;                  // most calls first
  std::vector<std::string> unpriced_models;      // models used without a price (when prices are set)
};

// What the tokens cost at the price (per million tokens).
double TokenCost(const config::ModelPrice& price, int64_t prompt_tokens, int64_t completion_tokens);

// A report of no turns: every bucket of the period, empty. Buckets are
// numbered floor((t + offset) / bucket); the first holds query.since.
UsageReport EmptyUsageReport(const UsageQuery& query);
int64_t BucketNumber(const UsageQuery& query, int64_t t);

// The answer of GET /usage; "cost" fields and "unpriced_models" only when
// the query has prices.
OrderedJson UsageJson(const UsageReport& report);

}  // namespace tarnwick::eventlog
