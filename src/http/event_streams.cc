/*
 * Fans published events out to open server-sent event streams. Serve registers a stream and ties
 * it to its socket; Publish queues one shared block per stream, and FeedLocked hands the queue to
 * the socket when no batch is being written. The drained callback feeds the next batch and the
 * closed callback removes the stream. Where both locks are held, the one on the set is taken
 * before a stream's own.
 */
#include "http/event_streams.h"

#include <deque>
#include <mutex>
#include <set>
#include <vector>

namespace tarnwick::http {

// A stream's queue holds what its socket has not been given yet. The
// socket takes it all when its last batch has been written, so a stalled
// browser keeps at most queue_capacity payloads here and one batch there.
struct EventStreams::Stream {
  std::mutex mu;
  std::shared_ptr<EventStream> socket;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool writing = false;

  // Called with mu held. writing stays true until the socket reports the batch drained, so at most
  // one batch is out at a time.
  void FeedLocked() {
    if (!socket || writing || queue.empty()) return;
    writing = true;
    socket->Send(std::vector<std::shared_ptr<const std::string>>(queue.begin(), queue.end()));
    queue.clear();
  }
};

// Held through a shared_ptr and seen by socket callbacks through a weak one, so a callback that
// runs after EventStreams is gone finds nothing and returns.
struct EventStreams::Shared {
  std::mutex mu;
  std::set<std::shared_ptr<Stream>> streams;
};

EventStreams::EventStreams(Options options) : options_(options), shared_(std::make_shared<Shared>()) {}

EventStreams::~EventStreams() {
  std::lock_guard lock(shared_->mu);
  for (const auto& s : shared_->streams) {
    std::lock_guard slock(s->mu);
    if (s->socket) s->socket->Abort();
  }
}

void EventStreams::Publish(const std::function<std::string()>& encode) {
  std::lock_guard lock(shared_->mu);
  if (shared_->streams.empty()) return;
  // Encoded once, and not at all when no stream is open; the queues share the one block.
  auto block = std::make_shared<const std::string>("data: " + encode() + "\n\n");
  for (const auto& s : shared_->streams) {
    std::lock_guard slock(s->mu);
    // A full queue loses its oldest block: at capacity 3, a, b, c becomes b, c, d.
    if (s->queue.size() >= options_.queue_capacity) s->queue.pop_front();
    s->queue.push_back(block);
    s->FeedLocked();
  }
}

size_t EventStreams::open_streams() {
  std::lock_guard lock(shared_->mu);
  return shared_->streams.size();
}

size_t EventStreams::queued() {
  std::lock_guard lock(shared_->mu);
  size_t n = 0;
  for (const auto& s : shared_->streams) {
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
  // The place is taken before the answer is written, which may wait on the
  // client; publishing queues for the stream meanwhile.
  auto stream = std::make_shared<Stream>();
  {
    // Checking and inserting under one lock keeps concurrent requests from passing the limit
    // together.
    std::lock_guard lock(shared_->mu);
    if (shared_->streams.size() >= options_.max_streams) {
      SendError(w, 503, "too many open event streams");
      return;
    }
    shared_->streams.insert(stream);
  }
  Result<std::shared_ptr<EventStream>> socket =
      w.StreamEvents({.write_deadline = std::chrono::seconds(30),
                      .idle_message = std::make_shared<const std::string>(": heartbeat\n\n"),
                      .idle_interval = options_.heartbeat});
  if (!socket.ok()) {  // the client left, or the server is stopping
    std::lock_guard lock(shared_->mu);
    shared_->streams.erase(stream);
    return;
  }
  // The stream owns its socket, so callbacks that owned the stream could form a cycle and keep
  // both alive.
  std::weak_ptr<Stream> weak = stream;
  std::weak_ptr<Shared> shared = shared_;
  (*socket)->Start({.on_drained =
                        [weak] {
                          std::shared_ptr<Stream> s = weak.lock();
                          if (!s) return;
                          std::lock_guard slock(s->mu);
                          s->writing = false;
                          s->FeedLocked();
                        },
                    .on_closed =
                        [weak, shared] {
                          std::shared_ptr<Shared> open = shared.lock();
                          std::shared_ptr<Stream> s = weak.lock();
                          if (!open || !s) return;
                          std::lock_guard lock(open->mu);
                          open->streams.erase(s);
                        }});
  std::lock_guard slock(stream->mu);
  stream->socket = *socket;
  // Events may have been queued since the stream was registered; the greeting goes in front of
  // them. None was sent before, as FeedLocked does nothing until socket is set.
  stream->queue.push_front(std::make_shared<const std::string>(": connected\n\n"));
  stream->FeedLocked();
}

}  // namespace tarnwick::http
