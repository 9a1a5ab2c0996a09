#include "http/event_streams.h"

#include <condition_variable>
#include <deque>

namespace tarnwick::http {

struct EventStreams::Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool ended = false;
};

void EventStreams::Publish(const std::function<std::string()>& encode) {
  std::lock_guard lock(mu_);
  if (streams_.empty()) return;
  auto block = std::make_shared<const std::string>("data: " + encode() + "\n\n");
  for (const auto& s : streams_) {
    {
      std::lock_guard slock(s->mu);
      if (s->queue.size() >= options_.queue_capacity) s->queue.pop_front();
      s->queue.push_back(block);
    }
    s->cv.notify_one();
  }
}

size_t EventStreams::open_streams() {
  std::lock_guard lock(mu_);
  return streams_.size();
}

size_t EventStreams::queued() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& s : streams_) {
    std::lock_guard slock(s->mu);
    n += s->queue.size();
  }
  return n;
}

void EventStreams::Serve(const ServerRequest& req, ResponseWriter& w) {
  if (req.method != "GET") {
    w.SetHeader("Allow", "GET");
    SendError(w, 405, "method not allowed");
    return;
  }
  auto stream = std::make_shared<Stream>();
  {
    std::lock_guard lock(mu_);
    if (streams_.size() >= options_.max_streams) {
      SendError(w, 503, "too many open event streams");
      return;
    }
    streams_.insert(stream);
  }
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("X-Accel-Buffering", "no");
  const Context& ctx = w.context();
  // The request's end (the browser left, the server stops) wakes the loop.
  CancelHook hook = ctx.OnCancel([stream] {
    std::lock_guard lock(stream->mu);
    stream->ended = true;
    stream->cv.notify_one();
  });
  Status ok = w.BeginStream(200);
  if (ok.ok()) ok = w.Write(": connected\n\n");
  std::deque<std::shared_ptr<const std::string>> batch;
  while (ok.ok()) {
    {
      std::unique_lock lock(stream->mu);
      bool woke = stream->cv.wait_for(lock, options_.heartbeat, [&] { return stream->ended || !stream->queue.empty(); });
      if (stream->ended) break;
      if (!woke) {
        lock.unlock();
        ok = w.Write(": heartbeat\n\n");
        continue;
      }
      batch.swap(stream->queue);
    }
    std::string out;
    for (const auto& block : batch) out += *block;
    batch.clear();
    ok = w.Write(out);
  }
  std::lock_guard lock(mu_);
  streams_.erase(stream);
}

}  // namespace tarnwick::http
