// The model endpoints a session calls: the configured one, then its
// fallbacks in order. An endpoint that failed with 429, a 5xx, a time-out or
// a refused connection is skipped by every session of the process until its
// cool-down ends, then tried again.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "openai/client.h"

namespace tarnwick::session {

struct ModelEndpoint {
  config::LLMConfig settings;  // its URL, key, model and model settings
  std::unique_ptr<openai::Client> client;
};

std::vector<ModelEndpoint> MakeModelEndpoints(const config::LLMConfig& llm);

// The indexes of the endpoints to try, in order: those not cooling down, or
// all of them when every one is (a call is never refused without a try).
std::vector<size_t> EndpointsToTry(const std::vector<ModelEndpoint>& endpoints);
// Skips the base URL for duration, for every session of the process.
void CoolDown(const std::string& base_url, std::chrono::seconds duration);
// Whether a failed call may succeed at another endpoint: a rate limit, a
// server error or no answer at all; not a refusal of the request itself
// (another 4xx), nor a cancellation.
bool FailsOver(const Error& error, const openai::CallStatus& status);

// The request for endpoint settings: its model and model settings in place
// of those the request was built with.
openai::ChatRequest RequestFor(const openai::ChatRequest& request, const config::LLMConfig& settings);

}  // namespace tarnwick::session
