/*
 * Queues agent events and feeds them to a terminal from the Run loop. Push stores an event and
 * wakes Run, which picks a terminal, takes the events that are due and gives them to Dispatch.
 * Dispatch runs commands on their own, joins the other events into prompts and returns those worth
 * another attempt, which Run holds back for a growing delay. The mutex covers the queues and the
 * wake flag but is free during a turn, so Push need not wait for the model.
 */
#include "terminal/inbox.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "logger/logger.h"
#include "session/session.h"

namespace tarnwick::terminal {

Inbox& GlobalInbox() {
  // Never destroyed: its task may still be ending while the process exits.
  static Inbox* inbox = new Inbox();
  return *inbox;
}

// Two passes: an autopilot that takes events wins wherever it stands in the list, otherwise the
// first terminal that takes them. Null when there is none.
std::shared_ptr<Terminal> pickTerminal(const std::vector<std::shared_ptr<Terminal>>& terminals) {
  for (const auto& t : terminals) {
    if (t->Type() == "autopilot" && t->TakesAgentEvents()) return t;
  }
  for (const auto& t : terminals) {
    if (t->TakesAgentEvents()) return t;
  }
  return nullptr;
}

std::string renderEventBatchPrompt(const std::vector<event::AgentEvent>& batch, std::time_t now) {
  std::string p =
      "# Event Notification\n"
      "\n"
      "## Instructions\n"
      "- You MUST analyze the `Source` and `ReplyHint` fields to determine how to reply.\n"
      "- You MUST use the tool matching the `Source` field to reply whenever possible.\n"
      "- The user's message is located in the `Content` and `Payload` fields.\n"
      "- Current system time: " +
      FormatRFC3339(now) +
      "\n"
      "\n"
      "## Events to Process\n";
  for (size_t i = 0; i < batch.size(); ++i) {
    const event::AgentEvent& e = batch[i];
    p += "\n### Event " + std::to_string(i + 1) + "\n";
    // Sources and hints stay on one line, so neither can open a block of its own.
    if (!e.source.empty()) p += "- **Source**: `" + ReplaceAll(e.source, "\n", "\\n") + "`\n";
    if (!e.reply_hint.empty()) p += "- **ReplyHint**: " + ReplaceAll(e.reply_hint, "\n", "\\n") + "\n";
    // Later lines are quoted, so "a\nb" is shown as "a" and then "> b", and a line of the content
    // cannot pass for a heading of the prompt.
    if (!e.content.empty()) p += "- **Content**: " + ReplaceAll(e.content, "\n", "\n> ") + "\n";
    if (e.payload.is_object() && !e.payload.empty()) p += "- **Payload**: " + EncodeJson(e.payload) + "\n";
  }
  p += "\n## Your Task\nBased on the above events, start processing now.\n";
  return p;
}

void Inbox::Push(event::AgentEvent event) {
  {
    // The event and the flag change under one lock, so Run cannot test its condition between them
    // and then sleep through the event.
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    wake_ = true;
  }
  cv_.notify_one();
}

std::vector<event::AgentEvent> Inbox::Dispatch(const Context& ctx, Terminal& target,
                                               std::vector<event::AgentEvent> events) {
  std::vector<event::AgentEvent> batch;
  std::vector<event::AgentEvent> failed;
  auto flush = [&] {
    if (batch.empty()) return;
    // The empty session key leaves the choice of conversation to the terminal.
    ProcessOptions options{.session_key = "", .receipt_disabled = true};
    for (const auto& e : batch) options.image_urls.insert(options.image_urls.end(), e.images.begin(), e.images.end());
    // The counter travels in the context, which lets the code below tell after a failure whether
    // the turn had run tools.
    auto tool_runs = std::make_shared<std::atomic<int64_t>>(0);
    Context turn_ctx = Context::WithValue(ctx, session::kToolRunsKey, session::ToolRunCounter(tool_runs));
    // The batch is not empty here, so this is true only for real timer events; one other event
    // among them makes it an agent-event turn.
    bool timers_only = std::all_of(batch.begin(), batch.end(), [](const event::AgentEvent& e) { return e.timer; });
    turn_ctx = Context::WithValue(turn_ctx, session::kTurnTriggerKey,
                                  std::string(timers_only ? event::kTriggerTimer : event::kTriggerAgentEvent));
    Result<std::string> r =
        target.ProcessMessage(turn_ctx, renderEventBatchPrompt(batch, std::time(nullptr)), options);
    if (!r.ok()) {
      logger::Error("inbox: dispatch to {} terminal failed: {}", target.Type(), r.error());
      // An outage must not lose people's messages; a stop request or shutdown
      // ends the batch. A turn that already ran tools is not run again: its
      // tools would act twice.
      if (*tool_runs > 0) {
        logger::Error("inbox: not retrying {} events: the failed turn had already run {} tool calls", batch.size(),
                      tool_runs->load());
      } else if (!r.error().IsCancellation() && !ctx.Done()) {
        failed.insert(failed.end(), batch.begin(), batch.end());
      }
    }
    batch.clear();
  };
  for (event::AgentEvent& e : events) {
    // Only a person at this machine may run session commands through events;
    // anyone else's command text reaches the model as text.
    if (e.local && session::IsCommand(e.content)) {
      // Events collected so far go out first, so a command acts after the messages that came
      // before it. With A, /cmd, B the order is: turn A, command, turn B.
      flush();
      logger::Info("inbox: dispatching command from event text: {}", e.content);
      Result<std::string> r =
          target.ProcessMessage(ctx, e.content, ProcessOptions{.session_key = "", .receipt_disabled = true});
      // A failed command is logged but not added to failed, so it is not repeated.
      if (!r.ok()) logger::Error("inbox: command dispatch to {} terminal failed: {}", target.Type(), r.error());
      continue;
    }
    batch.push_back(std::move(e));
  }
  flush();
  return failed;
}

void Inbox::Run(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> no_terminal_until;
  while (!ctx.Done()) {
    std::vector<event::AgentEvent> taken;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] {
        Clock::time_point now = Clock::now();
        // While no terminal is available only the time counts: a new event does not cut the wait
        // short.
        if (no_terminal_until) return now >= *no_terminal_until;
        return wake_ || (!held_.empty() && now >= held_until_);
      };
      // A wait can end by time, by a push or by cancellation, so the condition is tested again and
      // the deadline worked out afresh.
      while (!ready() && !ctx.Done()) {
        std::optional<Clock::time_point> until = no_terminal_until;
        if (!until && !held_.empty()) until = held_until_;
        if (until) {
          cv_.wait_until(lock, ctx.token(), *until, ready);
        } else {
          cv_.wait(lock, ctx.token(), ready);
        }
      }
      if (ctx.Done()) return;
      // Cleared before the events are taken, so a push from here on sets it again and is not
      // missed.
      wake_ = false;
    }
    no_terminal_until.reset();
    std::shared_ptr<Terminal> target = pickTerminal(terminals_());
    if (!target) {
      // Nothing has been taken yet, so the events stay queued until a later round finds a
      // terminal.
      no_terminal_until = Clock::now() + no_terminal_retry;
      continue;
    }
    {
      std::lock_guard lock(mu_);
      // Held events whose delay is over go ahead of the newer ones. Those not yet due stay behind
      // while new events are dispatched.
      if (!held_.empty() && Clock::now() >= held_until_) {
        taken = std::move(held_);
        held_.clear();
      }
      taken.insert(taken.end(), std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
      events_.clear();
    }
    // A wake can find nothing: an event pushed after the flag was cleared may be taken in that
    // same round, yet the flag stays set for the next.
    if (taken.empty()) continue;
    std::vector<event::AgentEvent> failed = Dispatch(ctx, *target, std::move(taken));
    // Locked only after Dispatch has returned, as a turn may take long and Push needs this mutex.
    std::lock_guard lock(mu_);
    if (failed.empty()) {
      held_attempts_ = 0;
    } else if (held_attempts_ >= kMaxRetries) {
      // The first dispatch is not counted as a retry, hence the 1 added: after 3 retries the log
      // speaks of 4 failed dispatches.
      logger::Error("inbox: dropping {} events after {} failed dispatches", failed.size(), held_attempts_ + 1);
      held_attempts_ = 0;
    } else {
      held_attempts_++;
      // The delay doubles with each attempt: a first_backoff of 10 s gives 10, 20, then 40 s.
      // kMaxRetries also limits the shift.
      held_until_ = Clock::now() + first_backoff * (1 << (held_attempts_ - 1));
      held_.insert(held_.begin(), std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
      // The cast cuts off fractions, so 9.9 s left would read as 9; the 1 added makes it 10.
      logger::Warning("inbox: retrying {} events in {}s", held_.size(),
                      std::chrono::duration_cast<std::chrono::seconds>(held_until_ - Clock::now()).count() + 1);
    }
  }
}

}  // namespace tarnwick::terminal
