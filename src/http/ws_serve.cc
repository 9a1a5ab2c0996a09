// Connections served on the server's loop: a WebSocket after its 101 answer,
// and a server-sent event stream after its 200. Every state change happens on
// the loop (one thread), so a connection needs no lock; the public methods
// post to it.
//
// The frames are read and written here rather than through the client's
// stream (ws_connection.h): a tab with many messages waiting gets them in one
// gathered write straight from the messages, which tabs share, where a
// stream that writes a message at a time makes a system call for each. An
// event stream writes its events as they are, and its body ends with the
// connection.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <future>
#include <utility>  // before Asio on GCC 12
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "base/encoding.h"
#include "http/websocket.h"
#include "http/ws_frame.h"

namespace tarnwick::http {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using ws_frame::Opcode;

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr size_t kReadChunkBytes = 16 << 10;
constexpr int kReadsPerWake = 4;  // then other connections get the loop
// One write takes the queued frames up to this size, or up to as many as
// its pieces allow (a header and a payload each, IOV_MAX in all).
constexpr size_t kMaxWriteBytes = 256 << 10;
constexpr size_t kMaxWritePieces = 1024;

std::string AcceptKey(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The answer's head: its status line and fixed fields, then the handler's
// headers (a field with CR or LF in it is left out).
std::string AnswerHead(std::string head, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if ((name + value).find_first_of("\r\n") != std::string::npos) continue;
    head += name + ": " + value + "\r\n";
  }
  return head + "\r\n";
}

std::string SwitchingProtocols(const std::string& key, const Headers& headers) {
  return AnswerHead("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + AcceptKey(key) + "\r\n",
                    headers);
}

std::string EventStreamHead(const Headers& headers) {
  return AnswerHead(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nX-Accel-Buffering: no\r\n"
      "Connection: close\r\n",
      headers);
}

enum class Framing { kWebSocket, kEventStream };

class ServedConnection : public WebSocket, public std::enable_shared_from_this<ServedConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  ServedConnection(std::shared_ptr<net::io_context> loop, Framing framing, const WebSocketOptions& options)
      : loop_(std::move(loop)),
        framing_(framing),
        options_(options),
        socket_(*loop_),
        write_timer_(*loop_),
        idle_timer_(*loop_),
        decoder_(options.max_message_bytes) {}

  // On the handler's thread: the answer's head, written on the loop.
  Status Accept(int fd, std::string head) {
    int own = ::dup(fd);
    if (own < 0) return Error::FromErrno(errno, "serve on the loop: duplicate the socket");
    error_code ec;
    socket_.assign(tcp::v4(), own, ec);
    if (!ec) socket_.non_blocking(true, ec);
    if (ec) {
      if (!socket_.is_open()) ::close(own);
      return Error("serve on the loop: take the socket: " + ec.message());
    }
    auto response = std::make_shared<std::string>(std::move(head));
    auto accepted = std::make_shared<std::promise<error_code>>();
    std::future<error_code> result = accepted->get_future();
    bool posted = Post([self = shared_from_this(), response, accepted] {
      net::async_write(self->socket_, net::buffer(*response), [self, response, accepted](error_code e, size_t) {
        if (e) self->End();
        accepted->set_value(e);
      });
    });
    // The loop may be gone (the server stopping) and never write the answer;
    // a peer that does not take 200 bytes in the time is not served.
    if (!posted || result.wait_for(kHandshakeTimeout) != std::future_status::ready) {
      Abort();
      return Error("serve on the loop: the answer was not written");
    }
    ec = result.get();
    if (ec) return Error("serve on the loop: write the answer: " + ec.message());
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
      self->WaitToRead();
      self->WatchIdle(self->options_.idle_interval);
      // Messages sent before Start may be written out already: whoever
      // waits for the queue to drain before sending more is told now.
      if (self->drained_before_start_ && self->handlers_.on_drained) self->handlers_.on_drained();
    });
  }

  void Send(std::shared_ptr<const std::string> message, bool binary) override {
    Post([self = shared_from_this(), message = std::move(message), binary]() mutable {
      self->Enqueue(std::move(message), binary ? ws_frame::kBinary : ws_frame::kText);
    });
  }

  void Send(std::vector<std::shared_ptr<const std::string>> messages, bool binary) override {
    Post([self = shared_from_this(), messages = std::move(messages), binary]() mutable {
      for (auto& message : messages) {
        self->Enqueue(std::move(message), binary ? ws_frame::kBinary : ws_frame::kText, /*write=*/false);
      }
      self->WriteNext();
    });
  }

  void Close() override {
    Post([self = shared_from_this()] {
      if (self->closing_ || self->ended_) return;
      self->closing_ = true;
      if (self->queue_.empty()) self->SendClose(ws_frame::ClosePayload(ws_frame::kNormalClosure));
    });
  }

  void Abort() override {
    Post([self = shared_from_this()] { self->End(); });
  }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> payload;
    Opcode opcode;
  };

  // Once the server's loop has returned, nothing runs there any more.
  template <class F>
  bool Post(F f) {
    if (loop_->stopped()) return false;
    net::post(*loop_, std::move(f));
    return true;
  }

  // An idle connection holds no read buffer: it waits to be readable, then
  // reads what is there into a buffer on the loop's stack.
  void WaitToRead() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (ec || self->ended_) return self->End();
      self->ReadAvailable();
    });
  }

  void ReadAvailable() {
    char chunk[kReadChunkBytes];
    for (int i = 0; i < kReadsPerWake; ++i) {
      error_code ec;
      size_t n = socket_.read_some(net::buffer(chunk), ec);
      if (ec == net::error::would_block || ec == net::error::try_again) break;
      if (ec) return End();  // the peer left without a close frame, or the socket broke
      if (framing_ == Framing::kEventStream) continue;  // nothing is expected: only the end counts
      decoder_.Feed(std::string_view(chunk, n));
      if (!Dispatch()) return;
      if (n < sizeof chunk) break;
    }
    decoder_.Trim();
    WaitToRead();
  }

  // Acts on what the peer sent; false once reading is over.
  bool Dispatch() {
    for (;;) {
      ws_frame::Event e = decoder_.Next();
      switch (e.kind) {
        case ws_frame::Event::kNeedMore:
          return true;
        case ws_frame::Event::kMessage:
          if (handlers_.on_message) handlers_.on_message(std::move(e.payload));
          if (ended_) return false;
          break;
        case ws_frame::Event::kPing:
          // Ahead of the data not yet written: the peer is waiting for it.
          if (!close_sent_) {
            queue_.insert(Unstarted(), {std::make_shared<const std::string>(std::move(e.payload)), ws_frame::kPong});
            WriteNext();
          }
          break;
        case ws_frame::Event::kPong:
          break;
        case ws_frame::Event::kClose:
          close_received_ = true;
          if (close_sent_) {
            End();
          } else {
            // Echo the peer's code; what was not yet written is dropped.
            SendClose(e.code ? ws_frame::ClosePayload(e.code) : std::string());
          }
          return false;
        case ws_frame::Event::kFail:
          close_received_ = true;  // nothing more is read
          if (!close_sent_) SendClose(ws_frame::ClosePayload(e.code));
          return false;
      }
    }
  }

  void Enqueue(std::shared_ptr<const std::string> payload, Opcode opcode, bool write = true) {
    if (ended_ || closing_) return;
    if (framing_ == Framing::kEventStream && payload->empty()) return;
    queue_.push_back({std::move(payload), opcode});
    if (write) WriteNext();
  }

  // The first frame not yet begun: a frame partly written stays whole.
  std::deque<Outgoing>::iterator Unstarted() { return queue_.begin() + (front_sent_ > 0 ? 1 : 0); }

  // The close frame goes after the write in progress; data not yet written
  // is dropped. The connection ends when the peer's close has come too, or
  // at the close time-out.
  void SendClose(std::string payload) {
    if (ended_ || close_sent_) return;
    if (framing_ == Framing::kEventStream) {
      closing_ = true;
      return End();  // the body ends with the connection
    }
    closing_ = true;
    close_sent_ = true;
    queue_.erase(Unstarted(), queue_.end());
    queue_.push_back({std::make_shared<const std::string>(std::move(payload)), ws_frame::kClose});
    idle_timer_.expires_after(kCloseTimeout);
    idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->End();
    });
    WriteNext();
  }

  // Writes the queued frames as far as the socket takes them, each call as
  // many as kMaxWriteBytes and kMaxWritePieces allow, from where they lie:
  // the headers from the stack, the payloads (which the tabs share) in
  // place. When the socket is full it waits for room.
  void WriteNext() {
    if (waiting_ || ended_) return;
    while (!queue_.empty()) {
      iovec pieces[kMaxWritePieces];
      uint8_t headers[kMaxWritePieces / 2][ws_frame::kMaxHeaderBytes];
      size_t count = 0, frames = 0, bytes = 0;
      for (const Outgoing& o : queue_) {
        if (count + 2 > kMaxWritePieces || (frames > 0 && bytes >= kMaxWriteBytes)) break;
        size_t skip = frames == 0 ? front_sent_ : 0;
        size_t header = framing_ == Framing::kWebSocket
                            ? ws_frame::EncodeHeader(headers[frames], o.opcode, o.payload->size())
                            : 0;
        if (skip < header) {
          pieces[count++] = {headers[frames] + skip, header - skip};
          skip = 0;
        } else {
          skip -= header;
        }
        if (o.payload->size() > skip) {
          pieces[count++] = {const_cast<char*>(o.payload->data()) + skip, o.payload->size() - skip};
        }
        bytes += header + o.payload->size() - (frames == 0 ? front_sent_ : 0);
        ++frames;
      }
      // Frames queued behind this write go out with its end: the kernel
      // holds the last segment back until the queue is empty (Cork(false)).
      if (queue_.size() > frames) Cork(true);
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = count;
      ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitForRoom();
      if (n < 0) return End();
      last_sent_ = Clock::now();
      if (Written(static_cast<size_t>(n))) return;
      if (static_cast<size_t>(n) < bytes) return WaitForRoom();  // the socket took what it could
    }
    Drained();
  }

  // Drops the frames n more bytes have completed; true when that ended
  // the connection (the close handshake is done).
  bool Written(size_t n) {
    bool close_written = false;
    while (!queue_.empty()) {
      const Outgoing& o = queue_.front();
      size_t size = o.payload->size() + (framing_ == Framing::kWebSocket ? ws_frame::HeaderBytes(o.payload->size()) : 0);
      if (n < size - front_sent_) {
        front_sent_ += n;
        break;
      }
      n -= size - front_sent_;
      front_sent_ = 0;
      close_written |= o.opcode == ws_frame::kClose;
      queue_.pop_front();
    }
    if (close_written && close_received_) {
      End();
      return true;
    }
    return false;
  }

  // A peer that makes no room for the write deadline is cut off; one that
  // reads slowly falls behind in its sender's queue, which bounds it.
  void WaitForRoom() {
    waiting_ = true;
    wait_started_ = Clock::now();
    if (!deadline_armed_) WatchWrite(options_.write_deadline);
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      self->waiting_ = false;
      if (ec || self->ended_) return self->End();
      self->WriteNext();
    });
  }

  // Everything queued is written.
  void Drained() {
    Cork(false);
    if (close_sent_) return;
    if (closing_) return SendClose(ws_frame::ClosePayload(ws_frame::kNormalClosure));
    if (handlers_.on_drained) {
      handlers_.on_drained();
    } else {
      drained_before_start_ = true;
    }
  }

  void Cork(bool on) {
    if (corked_ == on) return;
    corked_ = on;
    int value = on ? 1 : 0;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // Ends the connection when a wait for room has lasted the deadline. The
  // timer is not moved for every wait (a stream of them would cost a timer
  // update each): when it fires, it looks at the wait in progress, if any,
  // and waits again for the rest of that wait's time.
  void WatchWrite(Clock::duration wait) {
    deadline_armed_ = true;
    write_timer_.expires_after(wait);
    write_timer_.async_wait([self = shared_from_this()](error_code ec) {
      self->deadline_armed_ = false;
      if (ec || self->ended_ || !self->waiting_) return;
      Clock::duration taken = Clock::now() - self->wait_started_;
      // The peer has not taken the frames: it is gone or stalled.
      if (taken >= self->options_.write_deadline) return self->End();
      self->WatchWrite(self->options_.write_deadline - taken);
    });
  }

  // The idle message goes out when nothing else has for the interval; the
  // timer looks at the last write when it fires, as WatchWrite does. Once
  // closing, the timer bounds the close instead.
  void WatchIdle(Clock::duration wait) {
    if (!options_.idle_message || ended_ || closing_) return;
    idle_timer_.expires_after(wait);
    idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->ended_ || self->closing_) return;
      Clock::duration quiet = Clock::now() - self->last_sent_;
      if (quiet < self->options_.idle_interval) return self->WatchIdle(self->options_.idle_interval - quiet);
      if (self->queue_.empty()) self->Enqueue(self->options_.idle_message, ws_frame::kBinary);
      self->WatchIdle(self->options_.idle_interval);
    });
  }

  void End() {
    if (ended_) return;
    ended_ = true;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    write_timer_.cancel();
    idle_timer_.cancel();
    queue_.clear();
    // The handlers may hold what holds this connection: let them go.
    Handlers handlers = std::move(handlers_);
    handlers_ = {};
    if (handlers.on_closed) handlers.on_closed();
  }

  std::shared_ptr<net::io_context> loop_;
  const Framing framing_;
  const WebSocketOptions options_;
  tcp::socket socket_;
  net::steady_timer write_timer_;
  net::steady_timer idle_timer_;  // and the close time-out
  ws_frame::Decoder decoder_;
  Handlers handlers_;
  std::deque<Outgoing> queue_;
  size_t front_sent_ = 0;           // bytes of the front frame written
  Clock::time_point wait_started_;  // of the wait for room in progress
  Clock::time_point last_sent_ = Clock::now();
  bool deadline_armed_ = false;
  bool drained_before_start_ = false;  // a write drained the queue before the handlers came
  bool waiting_ = false;               // for room in the socket
  bool corked_ = false;
  bool closing_ = false;  // no more messages are taken
  bool close_sent_ = false;
  bool close_received_ = false;
  bool ended_ = false;
};

}  // namespace

Result<std::shared_ptr<WebSocket>> AcceptWebSocket(std::shared_ptr<boost::asio::io_context> loop, int fd,
                                                   const ServerRequest& req, const Headers& headers,
                                                   const WebSocketOptions& options) {
  std::string key = req.Header("Sec-WebSocket-Key");
  if (key.empty()) return Error("websocket: accept: no Sec-WebSocket-Key");
  auto ws = std::make_shared<ServedConnection>(std::move(loop), Framing::kWebSocket, options);
  TRY(ws->Accept(fd, SwitchingProtocols(key, headers)));
  return std::shared_ptr<WebSocket>(std::move(ws));
}

Result<std::shared_ptr<EventStream>> ServeEventStream(std::shared_ptr<boost::asio::io_context> loop, int fd,
                                                      const Headers& headers, const WebSocketOptions& options) {
  auto stream = std::make_shared<ServedConnection>(std::move(loop), Framing::kEventStream, options);
  TRY(stream->Accept(fd, EventStreamHead(headers)));
  return std::shared_ptr<EventStream>(std::move(stream));
}

}  // namespace tarnwick::http
