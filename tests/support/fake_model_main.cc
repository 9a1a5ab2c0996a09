// The scripted model server as a process of its own, for tests written in
// other languages (the browser tests). It prints {"base_url": ...} once
// listening, then reads one JSON command per line from standard input:
//   {"reply": {...}}   queues a reply (fields as ScriptedReply, delays in ms)
//   {"requests": true} prints {"count": n, "last": <last request body>}
// and exits when standard input ends.
#include <iostream>
#include <string>

#include "support/fake_openai.h"

using tarnwick::testing::FakeOpenAI;
using tarnwick::testing::ScriptedReply;
using tarnwick::testing::ScriptedToolCall;

namespace {

ScriptedReply ToReply(const nlohmann::json& j) {
  ScriptedReply r;
  r.status = j.value("status", 200);
  r.error = j.value("error", r.error);
  r.text = j.value("text", "");
  for (const auto& c : j.value("chunks", nlohmann::json::array())) r.chunks.push_back(c.get<std::string>());
  for (const auto& c : j.value("tool_calls", nlohmann::json::array())) {
    r.tool_calls.push_back(ScriptedToolCall{c.value("id", ""), c.value("name", ""), c.value("arguments", "{}")});
  }
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.chunk_delay = std::chrono::milliseconds(j.value("chunk_delay_ms", 0));
  r.hang = j.value("hang", false);
  return r;
}

}  // namespace

int main() {
  FakeOpenAI fake;
  std::cout << nlohmann::json{{"base_url", fake.base_url()}}.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    nlohmann::json cmd = nlohmann::json::parse(line, nullptr, false);
    if (!cmd.is_object()) {
      std::cout << R"({"error":"not a JSON object"})" << std::endl;
      continue;
    }
    if (cmd.contains("reply")) {
      fake.Enqueue(ToReply(cmd["reply"]));
      std::cout << R"({"ok":true})" << std::endl;
    } else if (cmd.contains("requests")) {
      std::vector<nlohmann::json> reqs = fake.requests();
      std::cout << nlohmann::json{{"count", fake.request_count()}, {"last", reqs.empty() ? nlohmann::json() : reqs.back()}}.dump()
                << std::endl;
    } else {
      std::cout << R"({"error":"unknown command"})" << std::endl;
    }
  }
  return 0;
}
