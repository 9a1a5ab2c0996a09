// A session wired to the scripted model server, with its own home and
// working directory so that chat files land in a temporary place.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "session/session.h"
#include "support/fake_openai.h"
#include "support/scoped.h"

namespace tarnwick::testing {

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : chdir_(cwd.path()) { env.Set("HOME", home.path()); }

  std::shared_ptr<session::Session> MakeSession(config::LLMConfig llm = {},
                                                std::vector<std::string> prompts = {"You are a test."}) {
    llm.base_url = fake.base_url();
    llm.api_key = "sk-test-secret-key";
    if (llm.model.empty()) llm.model = "test-model";
    auto s = session::Session::New(nullptr, std::make_shared<const config::LLMConfig>(llm), prompts);
    s->silent = true;
    s->AddEventListener([this](const event::Event& e) {
      std::lock_guard lock(events_mu);
      events.push_back(e);
    });
    return s;
  }

  std::vector<std::string> EventTypes() {
    std::lock_guard lock(events_mu);
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e.type);
    return types;
  }

  std::string ChatsDir() const { return home.Path(".tarnwick/chats"); }

  // The text of the last user message the model received.
  std::string LastPrompt() {
    nlohmann::json last = fake.requests().back()["messages"];
    for (auto it = last.rbegin(); it != last.rend(); ++it) {
      if ((*it)["role"] == "user") return (*it)["content"].is_string() ? (*it)["content"].get<std::string>() : "";
    }
    return "";
  }

  TempDir home, cwd;
  ScopedEnv env;
  FakeOpenAI fake;
  std::mutex events_mu;
  std::vector<event::Event> events;

 private:
  ScopedChdir chdir_;
};

}  // namespace tarnwick::testing
