// Reads a server-sent event stream in the background for tests: everything
// received is kept, and a test waits until a text shows up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "http/client.h"

namespace tarnwick::testing {

class SseReader {
 public:
  explicit SseReader(std::string url) {
    thread_ = std::thread([this, url = std::move(url)] {
      http::Client client;
      http::Request req{.url = url};
      req.on_body = [this](std::string_view bytes) {
        std::lock_guard lock(mu_);
        received_.append(bytes);
        cv_.notify_all();
        return true;
      };
      (void)client.Do(ctx_, req);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~SseReader() {
    ctx_.Cancel();
    thread_.join();
  }
  // True once text has arrived (at any point of the stream).
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.find(text) != std::string::npos; });
  }
  std::string received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  Context ctx_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::testing
