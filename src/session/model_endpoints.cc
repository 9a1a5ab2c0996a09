/*
 * Builds a client for each configured endpoint, picks the order in which a call tries them, and
 * judges from a failure whether another endpoint is worth trying. Cool-down ends are kept in one
 * table for the process, keyed by base URL and guarded by its mutex, so a failure seen by one
 * session steers the others. A caller takes the order from EndpointsToTry and, on a failure that
 * FailsOver accepts, records it with CoolDown before moving on.
 */
#include "session/model_endpoints.h"

#include <map>
#include <mutex>

#include "base/strings.h"

namespace tarnwick::session {

namespace {

struct CoolDowns {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> until;  // by base URL
};

CoolDowns& TheCoolDowns() {
  static CoolDowns cool_downs;
  return cool_downs;
}

bool CoolingDown(const std::string& base_url) {
  CoolDowns& c = TheCoolDowns();
  std::lock_guard lock(c.mu);
  auto it = c.until.find(base_url);
  // An entry past its time stays in the map and simply counts as ready.
  return it != c.until.end() && std::chrono::steady_clock::now() < it->second;
}

}  // namespace

std::vector<ModelEndpoint> MakeModelEndpoints(const config::LLMConfig& llm) {
  std::vector<ModelEndpoint> out;
  for (config::LLMConfig& settings : llm.Endpoints()) {
    auto client = std::make_unique<openai::Client>(openai::ClientConfig{
        .base_url = settings.base_url,
        .api_key = settings.api_key,
        .connect_timeout = std::chrono::seconds(settings.ConnectTimeout()),
        .idle_timeout = std::chrono::seconds(settings.ReadTimeout()),
    });
    // settings is moved only now, after the client's configuration has read from it.
    out.push_back(ModelEndpoint{std::move(settings), std::move(client)});
  }
  return out;
}

std::vector<size_t> EndpointsToTry(const std::vector<ModelEndpoint>& endpoints) {
  std::vector<size_t> ready, all;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    all.push_back(i);
    if (!CoolingDown(endpoints[i].settings.base_url)) ready.push_back(i);
  }
  return ready.empty() ? all : ready;
}

void CoolDown(const std::string& base_url, std::chrono::seconds duration) {
  CoolDowns& c = TheCoolDowns();
  std::lock_guard lock(c.mu);
  // A new failure replaces the earlier end, even when the new one comes sooner.
  c.until[base_url] = std::chrono::steady_clock::now() + duration;
}

bool FailsOver(const Error& error, const openai::CallStatus& status) {
  if (error.Is(ErrorCode::kCanceled) || error.Is(ErrorCode::kRejected) || error.Is(ErrorCode::kTooLarge)) {
    return false;
  }
  if (status.http_status == 0) return true;  // refused, reset or timed out before an answer
  return status.http_status == 429 || status.http_status >= 500;
}

openai::ChatRequest RequestFor(const openai::ChatRequest& request, const config::LLMConfig& settings) {
  openai::ChatRequest r = request;
  r.model = settings.model;
  // A temperature of 0 is left out, just as NewRequest does.
  r.temperature = settings.temperature && *settings.temperature != 0 ? settings.temperature : std::nullopt;
  r.reasoning_effort = std::string(TrimSpace(settings.reasoning_effort));
  r.enable_thinking = settings.thinking;
  return r;
}

}  // namespace tarnwick::session
