// The server side of a WebSocket: the handshake, then the connection on the
// server's loop. Every state change happens on the loop (one thread), so the
// connection needs no lock; the public methods post to it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <future>

#include <boost/asio/steady_timer.hpp>

#include "http/websocket.h"
#include "http/ws_connection.h"

namespace tarnwick::http {

namespace {

using namespace ws_detail;

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr size_t kKeptBufferBytes = 16 << 10;

class ServedWebSocket : public WebSocket, public std::enable_shared_from_this<ServedWebSocket> {
 public:
  using Clock = std::chrono::steady_clock;

  ServedWebSocket(std::shared_ptr<net::io_context> loop, const WebSocketOptions& options)
      : loop_(std::move(loop)), options_(options), ws_(*loop_, nullptr), write_timer_(*loop_), idle_timer_(*loop_) {}

  // On the handler's thread: the handshake, run on the loop.
  Status Accept(int fd, const ServerRequest& req, const Headers& headers) {
    int own = ::dup(fd);
    if (own < 0) return Error::FromErrno(errno, "websocket: duplicate the socket");
    beast::error_code ec;
    Lowest().socket().assign(tcp::v4(), own, ec);
    if (ec) {
      ::close(own);
      return Error("websocket: take the socket: " + ec.message());
    }
    auto request = std::make_shared<websocket::request_type>();
    request->method_string(req.method);
    request->target(req.target);
    request->version(11);
    for (const auto& [name, value] : req.headers) request->insert(name, value);
    ws_.set_option(websocket::stream_base::timeout{.handshake_timeout = kHandshakeTimeout,
                                                   .idle_timeout = websocket::stream_base::none(),
                                                   .keep_alive_pings = false});
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::response_type& res) {
      for (const auto& [name, value] : headers) res.set(name, value);
    }));
    ws_.read_message_max(options_.max_message_bytes);
    auto accepted = std::make_shared<std::promise<beast::error_code>>();
    std::future<beast::error_code> result = accepted->get_future();
    bool posted = Post([self = shared_from_this(), request, accepted] {
      self->ws_.async_accept(*request, DoneHandler([self, request, accepted](beast::error_code e) {
        if (e) self->End();
        accepted->set_value(e);
      }));
    });
    // The loop may be gone (the server stopping) and never run the handshake.
    if (!posted || result.wait_for(kHandshakeTimeout + std::chrono::seconds(2)) != std::future_status::ready) {
      Abort();
      return Error("websocket: accept: the server is stopping");
    }
    ec = result.get();
    if (ec) return Error("websocket: accept: " + ec.message());
    return Ok();
  }

  void Start(Handlers handlers) override {
    if (loop_->stopped()) {
      if (handlers.on_closed) handlers.on_closed();
      return;
    }
    Post([self = shared_from_this(), handlers = std::move(handlers)]() mutable {
      if (self->ended_) {
        if (handlers.on_closed) handlers.on_closed();
        return;
      }
      self->handlers_ = std::move(handlers);
      self->ReadNext();
      self->WatchIdle(self->options_.idle_interval);
    });
  }

  void Send(std::shared_ptr<const std::string> message, bool binary) override {
    Post([self = shared_from_this(), message = std::move(message), binary]() mutable {
      self->Enqueue(std::move(message), binary);
    });
  }

  void Close() override {
    Post([self = shared_from_this()] {
      if (self->closing_ || self->ended_) return;
      self->closing_ = true;
      if (!self->writing_) self->Goodbye();
    });
  }

  void Abort() override {
    Post([self = shared_from_this()] { self->End(); });
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> message;
    bool binary;
  };

  beast::tcp_stream& Lowest() { return ws_.next_layer().tcp(); }

  // Once the server's loop has returned, nothing runs there any more.
  template <class F>
  bool Post(F f) {
    if (loop_->stopped()) return false;
    net::post(*loop_, std::move(f));
    return true;
  }

  void ReadNext() {
    StartRead(ws_, in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->ended_) return self->End();
      std::string message = beast::buffers_to_string(self->in_.data());
      self->in_.consume(self->in_.size());
      if (self->in_.capacity() > kKeptBufferBytes) self->in_.shrink_to_fit();  // an idle tab stays small
      if (self->handlers_.on_message) self->handlers_.on_message(std::move(message));
      if (!self->ended_) self->ReadNext();
    });
  }

  void Enqueue(std::shared_ptr<const std::string> message, bool binary) {
    if (ended_ || closing_) return;
    queue_.push_back({std::move(message), binary});
    WriteNext();
  }

  void WriteNext() {
    if (writing_ || ended_ || queue_.empty()) return;
    writing_ = true;
    // Messages waiting behind this one go out together: the kernel holds
    // the frames back until the queue is empty (Cork(false)) or a segment
    // is full, and the reader wakes once for many of them.
    if (queue_.size() > 1) Cork(true);
    write_started_ = Clock::now();
    if (!deadline_armed_) WatchWrite(options_.write_deadline);
    const Outgoing& next = queue_.front();
    StartWrite(ws_, net::buffer(*next.message), next.binary, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec || self->ended_) return self->End();
      self->queue_.pop_front();
      self->last_sent_ = Clock::now();
      if (!self->queue_.empty()) return self->WriteNext();
      self->Cork(false);
      if (self->closing_) return self->Goodbye();
      if (self->handlers_.on_drained) self->handlers_.on_drained();
    });
  }

  void Cork(bool on) {
    if (corked_ == on) return;
    corked_ = on;
    int value = on ? 1 : 0;
    ::setsockopt(Lowest().socket().native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // Ends the connection when a write has been in progress for the
  // deadline. The timer is not moved for every message (a stream of them
  // would cost a timer update each): when it fires, it looks at the write
  // in progress, if any, and waits again for the rest of that write's time.
  void WatchWrite(Clock::duration wait) {
    deadline_armed_ = true;
    write_timer_.expires_after(wait);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->deadline_armed_ = false;
      if (ec || self->ended_ || !self->writing_) return;
      Clock::duration taken = Clock::now() - self->write_started_;
      // The peer has not taken the message: it is gone or stalled.
      if (taken >= self->options_.write_deadline) return self->End();
      self->WatchWrite(self->options_.write_deadline - taken);
    });
  }

  // The idle message goes out when nothing else has for the interval; the
  // timer looks at the last write when it fires, as WatchWrite does.
  void WatchIdle(Clock::duration wait) {
    if (!options_.idle_message || ended_) return;
    idle_timer_.expires_after(wait);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->ended_) return;
      Clock::duration quiet = Clock::now() - self->last_sent_;
      if (quiet < self->options_.idle_interval) return self->WatchIdle(self->options_.idle_interval - quiet);
      if (self->queue_.empty() && !self->writing_) self->Enqueue(self->options_.idle_message, true);
      self->WatchIdle(self->options_.idle_interval);
    });
  }

  // The close handshake, bounded; the read in progress ends with it.
  void Goodbye() {
    write_timer_.expires_after(kCloseTimeout);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->End();
    });
    StartClose(ws_, websocket::close_reason(websocket::close_code::normal),
               [self = shared_from_this()](beast::error_code) { self->End(); });
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
    write_timer_.cancel();
    idle_timer_.cancel();
    queue_.clear();
    // The handlers may hold what holds this connection: let them go.
    Handlers handlers = std::move(handlers_);
    handlers_ = {};
    if (handlers.on_closed) handlers.on_closed();
  }

  std::shared_ptr<net::io_context> loop_;
  const WebSocketOptions options_;
  WsStream ws_;
  net::steady_timer write_timer_;
  net::steady_timer idle_timer_;
  beast::flat_buffer in_;
  Handlers handlers_;
  std::deque<Outgoing> queue_;
  Clock::time_point write_started_;  // of the write in progress
  Clock::time_point last_sent_ = Clock::now();
  bool deadline_armed_ = false;
  bool writing_ = false;
  bool corked_ = false;
  bool closing_ = false;
  bool ended_ = false;
};

}  // namespace

Result<std::shared_ptr<WebSocket>> AcceptWebSocket(std::shared_ptr<net::io_context> loop, int fd,
                                                   const ServerRequest& req, const Headers& headers,
                                                   const WebSocketOptions& options) {
  auto ws = std::make_shared<ServedWebSocket>(std::move(loop), options);
  TRY(ws->Accept(fd, req, headers));
  return std::shared_ptr<WebSocket>(std::move(ws));
}

}  // namespace tarnwick::http
