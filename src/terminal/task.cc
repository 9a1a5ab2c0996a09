/*
 * Runs a single session without a chat partner. Run collects the session's events if a report is
 * wanted, processes the task, saves the chat whether or not the turn succeeded, and then writes
 * the report. The outcome it returns is the turn's alone: a failed report write is only logged,
 * and a failed chat save shows as an empty chat_save_path.
 */
#include "terminal/task.h"

#include "base/file.h"
#include "base/json_writer.h"
#include "logger/logger.h"

namespace tarnwick::terminal {

std::shared_ptr<TaskTerminal> TaskTerminal::New(const TerminalOptions& options, const std::string& report_file) {
  std::shared_ptr<TaskTerminal> t(new TaskTerminal());  // the constructor is private
  t->session_ = session::Session::New(options.client, options.llm, options.system_prompts);
  t->session_->agent_name = options.agent_name;
  t->session_->terminal_type = "task";
  t->session_->session_key = "default";
  t->report_file_ = report_file;
  return t;
}

// The options are ignored: there is one session, so a session key selects nothing and image URLs
// are not passed on.
Result<std::string> TaskTerminal::ProcessMessage(const Context& ctx, const std::string& message,
                                                 const ProcessOptions&) {
  return session_->ProcessMessage(ctx, message);
}

Status TaskTerminal::Run(const Context& ctx, const std::string& task) {
  auto events = std::make_shared<std::vector<event::Event>>();
  auto events_mu = std::make_shared<std::mutex>();
  event::RemoveListener remove;
  if (!report_file_.empty()) {
    // The listener shares ownership of the list and its mutex instead of referring to locals of
    // Run, so a late event can't reach freed memory. It has to be attached before the turn starts,
    // or the first events would be missing from the report.
    remove = session_->AddEventListener([events, events_mu](const event::Event& e) {
      std::lock_guard lock(*events_mu);
      events->push_back(e);
    });
  }
  Result<std::string> result = session_->ProcessMessage(ctx, task);
  Result<std::string> saved = session_->Save();
  std::string chat_save_path = saved.ok() ? *saved : "";
  if (report_file_.empty()) return result.ok() ? Ok() : Status(result.error());

  JsonWriter w(2);
  w.BeginObject();
  w.Key("chat_id").String(session_->GetChatID());
  w.Key("chat_save_path").String(chat_save_path);
  w.Key("result").String(result.ok() ? *result : "");
  w.Key("events").BeginArray();
  {
    std::lock_guard lock(*events_mu);
    for (const event::Event& e : *events) w.Value(e.ToJson());
  }
  w.EndArray();
  w.Key("usage").Value(chat::ToJson(session_->Usage()));
  // The error key exists only after a failed turn, where result is the empty string.
  if (!result.ok()) w.Key("error").String(result.error().ToString());
  w.EndObject();
  Status written = WriteFileAtomic(report_file_, w.str(), kPrivateFileMode);
  if (!written.ok()) {
    logger::Error("Failed to write task report: {}", written.error());
  } else {
    logger::Info("Task report saved to: {}", report_file_);
  }
  if (remove) remove();
  return result.ok() ? Ok() : Status(result.error());
}

}  // namespace tarnwick::terminal
