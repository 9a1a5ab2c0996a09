// An agent event: something a toolkit, a timer or a page raises for the
// agent to act on without being asked in a chat.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tarnwick::event {

struct AgentEvent {
  std::string source;      // the toolkit or peer it came from
  std::string reply_hint;  // how the model should answer, naming the tool to use
  std::string content;
  Json payload = Json::object();  // extra values such as sender and reply target
  std::vector<std::string> images;  // image URLs (data URLs as a rule); never serialised
  // Typed by a person at this machine (the console, the autopilot page). Only
  // such events may run session commands; never serialised.
  bool local = false;
  // Raised by a timer (the usage records count such turns apart); never serialised.
  bool timer = false;

  // "source", "reply_hint", "content", "payload", each left out when empty.
  OrderedJson ToJson() const;
};

using AgentEventHandler = std::function<void(const AgentEvent&)>;

}  // namespace tarnwick::event
