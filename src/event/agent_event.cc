/*
 * Turns an agent event into a JSON object, leaving out empty texts and a payload that is not an
 * object or has no members.
 */
#include "event/agent_event.h"

namespace tarnwick::event {

OrderedJson AgentEvent::ToJson() const {
  OrderedJson j = OrderedJson::object();
  if (!source.empty()) j["source"] = source;
  if (!reply_hint.empty()) j["reply_hint"] = reply_hint;
  if (!content.empty()) j["content"] = content;
  if (payload.is_object() && !payload.empty()) j["payload"] = ToOrderedJson(payload);
  return j;
}

}  // namespace tarnwick::event
