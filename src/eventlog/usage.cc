/*
 * Reduces session events to usage records per turn and per tool, and shapes summed usage into the
 * JSON of a report. UsageEventOf flattens an event's data record; UsageDeriver::Add takes the
 * results in stored order and appends to the caller's vectors, keeping state per conversation for
 * turns whose end carries no counts. Separately, BucketNumber sets the time grid that
 * EmptyUsageReport lays out, and UsageJson writes a filled report, with costs only when the query
 * has prices.
 */
#include "eventlog/usage.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::eventlog {

namespace {

using event::TurnCounts;

std::string Text(const OrderedJson& data, const char* key) {
  auto it = data.find(key);
  return it != data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// found is only ever set to true, so one flag passed through several calls tells whether at least
// one key held a number. A missing key or another type gives 0 and leaves the flag alone, which
// keeps a recorded 0 apart from no record. Fractions are cut toward zero: 12.9 becomes 12.
int64_t Count(const OrderedJson& data, const char* key, bool& found) {
  auto it = data.find(key);
  if (it == data.end()) return 0;
  if (it->is_number_integer()) {
    found = true;
    return it->get<int64_t>();
  }
  if (it->is_number_float()) {
    found = true;
    return static_cast<int64_t>(it->get<double>());
  }
  return 0;
}

void AddCounts(TurnCounts& to, const TurnCounts& c) {
  to.prompt_tokens += c.prompt_tokens;
  to.completion_tokens += c.completion_tokens;
  to.total_tokens += c.total_tokens;
  to.model_calls += c.model_calls;
  to.tool_calls += c.tool_calls;
  to.failures += c.failures;
}

}  // namespace

UsageEvent UsageEventOf(const event::Event& event) {
  UsageEvent u{.type = event.type,
               .agent_name = event.agent_name,
               .agent_type = event.agent_type,
               .terminal_type = event.terminal_type,
               .session_key = event.session_key,
               .timestamp = event.timestamp};
  const OrderedJson& d = event.data;
  // The other fields are already copied, so an event whose data is not an object still comes back
  // with its type and conversation.
  if (!d.is_object()) return u;
  if (u.type == event::EventType::kDone) {
    u.chat_id = Text(d, "chat_id");
    u.model = Text(d, "model");
    u.trigger = Text(d, "trigger");
    bool found = false;
    u.counts.prompt_tokens = Count(d, "prompt_tokens", found);
    u.counts.completion_tokens = Count(d, "completion_tokens", found);
    u.counts.total_tokens = Count(d, "total_tokens", found);
    u.counts.model_calls = Count(d, "model_calls", found);
    u.counts.tool_calls = Count(d, "tool_calls", found);
    u.counts.failures = Count(d, "failures", found);
    u.has_counts = found;
  } else if (u.type == event::EventType::kLLMResponse) {
    // The flag is dropped here: has_counts stays false, since these are running totals and not one
    // turn's counts.
    bool found = false;
    u.counts.prompt_tokens = Count(d, "prompt_tokens", found);
    u.counts.completion_tokens = Count(d, "completion_tokens", found);
    u.counts.total_tokens = Count(d, "total_tokens", found);
  } else if (u.type == event::EventType::kLLMStart) {
    u.model = Text(d, "model");
  } else if (u.type == event::EventType::kToolCall || u.type == event::EventType::kToolResult) {
    u.tool = Text(d, "name");
    auto it = d.find("is_error");
    u.is_error = it != d.end() && it->is_boolean() && it->get<bool>();
  }
  return u;
}

std::string TurnSource(const std::string& agent_type, const std::string& terminal_type, const std::string& trigger) {
  // The first match wins, so the order is the rule: a timer turn on the "web" terminal is "timer",
  // and a sub-agent's turn is "subagent" whatever triggered it.
  if (agent_type == event::kAgentTypeSubagent) return "subagent";
  if (trigger == event::kTriggerTimer) return "timer";
  if (trigger == event::kTriggerAgentEvent || terminal_type == "autopilot") return "inbox";
  if (terminal_type == "feishu" || terminal_type == "qq" || terminal_type == "weixin") return "chat";
  if (terminal_type == "console" || terminal_type == "web" || terminal_type == "task") return terminal_type;
  return "other";
}

void UsageDeriver::Add(const UsageEvent& e, std::vector<TurnRecord>& turns, std::vector<ToolRecord>& tools) {
  namespace type = event::EventType;
  bool tool_call = e.type == type::kToolCall;
  bool tool_failure = e.type == type::kToolResult && e.is_error;
  // A call and its failed result make two records, {calls 1, failures 0} and {calls 0, failures
  // 1}, which sum to one call with one failure. A successful result adds nothing.
  if ((tool_call || tool_failure) && !e.tool.empty()) {
    tools.push_back(
        {.timestamp = e.timestamp, .tool = e.tool, .calls = tool_call ? 1 : 0, .failures = tool_failure ? 1 : 0});
  }
  bool counted = e.type == type::kDone || e.type == type::kLLMResponse || e.type == type::kLLMStart || tool_call ||
                 tool_failure || e.type == type::kError;
  if (!counted) return;
  // Conversations come and go; what is kept per conversation is small, and a
  // bound keeps a long-running process from collecting them for ever.
  constexpr size_t kMaxConversations = 10000;
  // The newlines keep neighbouring fields apart: without them "ab" + "c" and "a" + "bc" would
  // share one entry.
  std::string key = e.agent_name + '\n' + e.agent_type + '\n' + e.terminal_type + '\n' + e.session_key;
  auto it = conversations_.find(key);
  if (it == conversations_.end()) {
    // Clearing comes before the insertion, so the new entry and its iterator survive.
    if (conversations_.size() >= kMaxConversations) conversations_.clear();
    it = conversations_.emplace(key, Conversation{}).first;
  }
  Conversation& c = it->second;
  if (e.type == type::kLLMStart) {
    ++c.turn.model_calls;
    if (!e.model.empty()) c.model = e.model;
  } else if (e.type == type::kLLMResponse) {
    TurnCounts delta = e.counts;
    // All three totals must have held or grown to count as a continuation. After 100 + 20 = 120
    // tokens, totals of 150 + 30 = 180 add 50, 10 and 60; totals of 40 + 5 = 45 add all 45.
    if (e.counts.total_tokens >= c.last_totals.total_tokens && e.counts.prompt_tokens >= c.last_totals.prompt_tokens &&
        e.counts.completion_tokens >= c.last_totals.completion_tokens) {
      delta.prompt_tokens -= c.last_totals.prompt_tokens;
      delta.completion_tokens -= c.last_totals.completion_tokens;
      delta.total_tokens -= c.last_totals.total_tokens;
    }  // else the session started again from zero: the totals are all new
    // Replaced after a reset too, and not cleared by "done", because the totals run on across
    // turns.
    c.last_totals = e.counts;
    AddCounts(c.turn, delta);
  } else if (tool_call) {
    ++c.turn.tool_calls;
  } else if (tool_failure || e.type == type::kError) {
    ++c.turn.failures;
  } else {  // done
    // The event's own counts replace the ones gathered here; adding the two would count the same
    // calls twice.
    TurnRecord t{.timestamp = e.timestamp,
                 .source = TurnSource(e.agent_type, e.terminal_type, e.trigger),
                 .agent_name = e.agent_name,
                 .agent_type = e.agent_type,
                 .terminal_type = e.terminal_type,
                 .session_key = e.session_key,
                 .chat_id = e.chat_id,
                 .model = e.model.empty() ? c.model : e.model,
                 .trigger = e.trigger,
                 .counts = e.has_counts ? e.counts : c.turn};
    // Cleared whichever counts were used, so nothing gathered for this turn leaks into the next.
    c.turn = TurnCounts{};
    // A "done" that ends no turn (nothing happened since the last one) is
    // not a turn.
    bool empty =
        t.counts.total_tokens == 0 && t.counts.model_calls == 0 && t.counts.tool_calls == 0 && t.counts.failures == 0;
    // Counts that are present but all zero still make a turn; only a "done" without counts can be
    // dropped.
    if (e.has_counts || !empty) turns.push_back(std::move(t));
  }
}

namespace {

OrderedJson TotalsJson(const UsageTotals& t, bool priced) {
  OrderedJson j;
  j["turns"] = t.turns;
  j["prompt_tokens"] = t.counts.prompt_tokens;
  j["completion_tokens"] = t.counts.completion_tokens;
  j["total_tokens"] = t.counts.total_tokens;
  j["model_calls"] = t.counts.model_calls;
  j["tool_calls"] = t.counts.tool_calls;
  j["failures"] = t.counts.failures;
  if (priced) j["cost"] = std::round(t.cost * 1e6) / 1e6;
  return j;
}

OrderedJson SourcesJson(const std::map<std::string, int64_t>& by_source) {
  // Made an object at the start, so an empty map is written as {} and not null.
  OrderedJson j = OrderedJson::object();
  for (const auto& [source, tokens] : by_source) j[source] = tokens;
  return j;
}

}  // namespace

// Integer division rounds toward zero, so negative times take the second branch to get the floor:
// with 3600-second buckets, -1 and -3600 fall in bucket -1 and -3601 in bucket -2. A width below 1
// counts as 1, which avoids dividing by zero.
int64_t BucketNumber(const UsageQuery& query, int64_t t) {
  int64_t b = std::max<int64_t>(query.bucket_seconds, 1);
  int64_t x = t + query.offset_seconds;
  return x >= 0 ? x / b : -((-x + b - 1) / b);
}

UsageReport EmptyUsageReport(const UsageQuery& query) {
  UsageReport report{.query = query};
  int64_t b = std::max<int64_t>(query.bucket_seconds, 1);
  int64_t first = BucketNumber(query, query.since);
  // until is exclusive, so the last bucket is the one holding until - 1: since 0 and until 7200
  // with hourly buckets give 0 and 1. An empty or reversed period still gets the bucket of since.
  int64_t last = BucketNumber(query, std::max(query.until, query.since + 1) - 1);
  // Subtracting the offset turns the local bucket edge back into Unix time: with day buckets and
  // an offset of 7200, bucket 1 starts at 79200.
  for (int64_t i = first; i <= last; ++i) report.series.push_back({.start = i * b - query.offset_seconds});
  return report;
}

double TokenCost(const config::ModelPrice& price, int64_t prompt_tokens, int64_t completion_tokens) {
  return (price.prompt * static_cast<double>(prompt_tokens) +
          price.completion * static_cast<double>(completion_tokens)) /
         1e6;
}

OrderedJson UsageJson(const UsageReport& r) {
  const bool priced = !r.query.prices.empty();
  OrderedJson j;
  j["since"] = r.query.since;
  j["until"] = r.query.until;
  j["bucket"] = r.query.bucket_seconds == 86400 ? "day" : "hour";
  j["bucket_seconds"] = r.query.bucket_seconds;
  j["totals"] = TotalsJson(r.totals, priced);
  j["tokens_by_source"] = SourcesJson(r.tokens_by_source);
  OrderedJson series = OrderedJson::array();
  for (const UsageBucket& b : r.series) {
    OrderedJson e = TotalsJson(b.totals, priced);
    e["start"] = b.start;
    e["tokens_by_source"] = SourcesJson(b.tokens_by_source);
    series.push_back(std::move(e));
  }
  j["series"] = std::move(series);
  OrderedJson conversations = OrderedJson::array();
  for (const ConversationUsage& c : r.conversations) {
    OrderedJson e;
    e["agent_name"] = c.agent_name;
    e["agent_type"] = c.agent_type;
    e["terminal_type"] = c.terminal_type;
    e["session_key"] = c.session_key;
    e["chat_id"] = c.chat_id;
    e["last"] = c.last;
    OrderedJson totals = TotalsJson(c.totals, priced);
    // The totals go on the same level as the fields that name the conversation. They sit in a
    // variable of their own because items() only refers to the object, and a temporary would be
    // gone before the loop ran.
    for (auto& [k, v] : totals.items()) e[k] = std::move(v);
    conversations.push_back(std::move(e));
  }
  j["conversations"] = std::move(conversations);
  OrderedJson tools = OrderedJson::array();
  for (const ToolUsage& t : r.tools) {
    OrderedJson e;
    e["name"] = t.tool;
    e["calls"] = t.calls;
    e["failures"] = t.failures;
    tools.push_back(std::move(e));
  }
  j["tools"] = std::move(tools);
  if (priced) j["unpriced_models"] = r.unpriced_models;
  return j;
}

}  // namespace tarnwick::eventlog
