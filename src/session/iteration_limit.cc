// The iteration limit: a turn that keeps calling tools asks the person at
// the console how to go on, or goes on by itself a bounded number of times.
#include <condition_variable>
#include <thread>

#include "base/strings.h"
#include "logger/logger.h"
#include "session/session.h"

namespace tarnwick::session {

namespace {

constexpr const char* kReduceToolCalls =
    "Please provide a response based on the information obtained so far, reduce or stop using tool calls.";
constexpr const char* kUserStopped = "User chose to stop after reaching maximum iterations.";
// An empty answer asks again; a prompt that only ever answers empty must not spin.
constexpr int kMaxEmptyAnswers = 5;

// An answer handed from the question's thread to the turn; only the first counts.
struct AnswerSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> answer;
};

}  // namespace

std::string Session::askAtIterationLimit(const Context& ctx) {
  std::string question = fmt::format(
      "\n{}Maximum iteration count ({}) reached, AI is still calling tools.\n"
      "Enter 1 or 'continue' to continue\n"
      "Enter 2 to continue but reduce tool calls\n"
      "Enter 3 or 'stop' to exit\n"
      "Enter any other text to provide additional instructions\n"
      "(auto-continue in 60 seconds): ",
      logger::Emoji("\u26a0\ufe0f  "), max_iterations);
  auto slot = std::make_shared<AnswerSlot>();
  if (user_prompt) {
    // The question's reader may outlive the wait; it only ever touches the slot.
    std::thread([slot, ask = user_prompt, question] {
      std::string answer = ask(question);
      std::lock_guard lock(slot->mu);
      if (!slot->answer) slot->answer = std::move(answer);
      slot->cv.notify_all();
    }).detach();
  }
  CancelHook wake = ctx.OnCancel([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock lock(slot->mu);
  auto deadline = std::chrono::steady_clock::now() + question_timeout;
  bool answered = slot->cv.wait_until(lock, deadline, [&] { return slot->answer.has_value() || ctx.Done(); });
  if (!answered || !slot->answer) {
    if (!ctx.Done()) logger::Info("No response in 60 seconds, auto-continuing...");
    return "continue";
  }
  return *slot->answer;
}

std::optional<std::string> Session::atIterationLimit(const Context& ctx, int64_t& auto_continues) {
  // Nobody to ask (no person at a console): go on by itself a bounded
  // number of times, then end the turn instead of looping for ever.
  if (!user_prompt && auto_continues >= max_auto_continues) {
    std::string stopped =
        fmt::format("Stopped: the maximum iteration count ({}) was reached {} times and there was no one to ask.",
                    max_iterations, auto_continues + 1);
    logger::Warning("[{}] {}", Label(), stopped);
    return stopped;
  }
  if (!user_prompt) ++auto_continues;
  for (int empty = 0;; ++empty) {
    std::string answer(TrimSpace(askAtIterationLimit(ctx)));
    std::string lower = ToLower(answer);
    if (lower.empty() && empty < kMaxEmptyAnswers && !ctx.Done()) continue;
    if (lower.empty()) lower = "continue";
    if (lower == "1" || lower == "c" || lower == "continue") {
      logger::Info("User chose to continue");
    } else if (lower == "2") {
      AddMessage("user", kReduceToolCalls);
      logger::Info("User chose to continue but reduce tool calls");
    } else if (lower == "3" || lower == "s" || lower == "stop") {
      return std::string(kUserStopped);
    } else {
      AddMessage("user", answer);
    }
    return std::nullopt;
  }
}

}  // namespace tarnwick::session
