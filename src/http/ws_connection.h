// The WebSocket connection behind DialWebSocket; private to the http library
// (it brings Beast with it). Each asynchronous operation is a large
// template: they are started in separate files (ws_dial.cc, ws_read.cc,
// ws_write.cc) so that they build side by side, each once, over one stream
// type for plain and TLS connections (ws_stream.h) and one handler type.
#pragma once

#include <boost/beast/websocket.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>  // before Asio on GCC 12

#include "http/ws_client.h"
#include "http/ws_stream.h"

namespace tarnwick::http {

namespace ws_detail {
namespace websocket = boost::beast::websocket;

using WsStream = websocket::stream<AnyStream>;

// The operations, each compiled once.
void StartRead(WsStream& ws, beast::flat_buffer& buffer, TransferHandler done);  // ws_read.cc
void StartWrite(WsStream& ws, net::const_buffer data, bool binary, TransferHandler done);  // ws_write.cc
void StartClose(WsStream& ws, const websocket::close_reason& why, DoneHandler done);  // ws_write.cc

struct WsTarget {
  bool tls = false;
  std::string host, port, path;
};

// The connection: an io_context on its own thread runs every operation, so
// reads, writes and cancellation never touch the stream from two threads.
class WsConnection : public WebSocketConnection {
 public:
  explicit WsConnection(bool tls);
  ~WsConnection() override;

  Status Dial(const Context& ctx, const WsTarget& t, const WebSocketDialOptions& options, UpgradeResponse* refused);
  // Ends the connection at once; a blocked Read or Write returns.
  void Abort() {
    Post([this] { CloseSocket(); });
  }
  Result<WebSocketMessage> Read(const Context& ctx) override;
  Status Write(std::string_view data, bool binary) override;
  Status Ping(std::string_view payload) override;
  void Close(int code, std::string_view reason) override;
  const UpgradeResponse& upgrade() const override { return upgrade_; }

 private:
  template <class F>
  void Post(F f) {
    net::post(ioc_, std::move(f));
  }

  beast::tcp_stream& Lowest() { return ws_->next_layer().tcp(); }

  void CloseSocket() {
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    Lowest().socket().close(ignored);
  }

  // Starts an operation on the io thread and waits for its completion; a
  // cancelled ctx closes the socket (or runs cancel), which completes it.
  template <class Start, class Cancel>
  beast::error_code Run(const Context& ctx, Start start, Cancel cancel) {
    std::promise<beast::error_code> promise;
    std::future<beast::error_code> result = promise.get_future();
    // Both the completion and a cancellation run on the io thread: a late
    // cancellation finds the operation finished and leaves the socket alone.
    auto finished = std::make_shared<bool>(false);
    auto done = [&promise, finished](beast::error_code ec) {
      *finished = true;
      promise.set_value(ec);
    };
    Post([&] { start(done); });
    CancelHook hook = ctx.OnCancel([this, cancel, finished] {
      Post([this, cancel, finished] {
        if (*finished) return;
        cancel();
        CloseSocket();
      });
    });
    return result.get();
  }
  template <class Start>
  beast::error_code Run(const Context& ctx, Start start) {
    return Run(ctx, std::move(start), [] {});
  }

  static Error Failure(const Context& ctx, const std::string& what, const beast::error_code& ec) {
    if (ctx.Done()) return ctx.Err().error().Wrap("websocket: " + what);
    return Error("websocket: " + what + ": " + ec.message());
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::optional<ssl::context> tls_ctx_;
  std::optional<WsStream> ws_;
  std::thread thread_;
  std::mutex write_mu_;
  std::chrono::milliseconds write_timeout_{10000};
  UpgradeResponse upgrade_;
};

}  // namespace ws_detail
}  // namespace tarnwick::http
