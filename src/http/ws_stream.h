// The byte stream under a WebSocket, private to the http library: plain TCP
// or TLS over TCP behind one type. The WebSocket's operations (each a large
// template) are compiled once for this stream instead of once per stream
// type, and the operations below it, once per stream type: the handlers
// handed down are erased to one function type (ws_stream.cc).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>  // before Asio on GCC 12
#include <vector>

namespace tarnwick::http::ws_detail {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

using TransferHandler = std::function<void(beast::error_code, size_t)>;
using DoneHandler = std::function<void(beast::error_code)>;

// A handler as a copyable function; Beast's own operations may be move-only.
template <class Signature, class Handler>
std::function<Signature> EraseHandler(Handler&& handler) {
  auto owned = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
  return [owned](auto... args) { (*owned)(args...); };
}

template <class Buffer, class Buffers>
std::vector<Buffer> BufferList(const Buffers& buffers) {
  std::vector<Buffer> list;
  for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
    list.push_back(*it);
  }
  return list;
}

class AnyStream {
 public:
  using executor_type = net::any_io_executor;

  // tls null: plain TCP.
  AnyStream(net::io_context& ioc, ssl::context* tls);

  executor_type get_executor() { return tcp().get_executor(); }
  beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  TlsStream* tls() { return tls_ ? &*tls_ : nullptr; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    ReadSome(BufferList<net::mutable_buffer>(buffers),
             EraseHandler<void(beast::error_code, size_t)>(std::forward<Handler>(handler)));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    WriteSome(BufferList<net::const_buffer>(buffers),
              EraseHandler<void(beast::error_code, size_t)>(std::forward<Handler>(handler)));
  }

  void ReadSome(std::vector<net::mutable_buffer> buffers, TransferHandler handler);
  void WriteSome(std::vector<net::const_buffer> buffers, TransferHandler handler);
  void Teardown(beast::role_type role, beast::error_code& ec);
  void AsyncTeardown(beast::role_type role, DoneHandler handler);

 private:
  std::optional<beast::tcp_stream> plain_;
  std::optional<TlsStream> tls_;
};

// What the WebSocket needs of a stream beyond reading and writing, found by
// argument-dependent lookup.
inline void teardown(beast::role_type role, AnyStream& stream, beast::error_code& ec) { stream.Teardown(role, ec); }
template <class Handler>
void async_teardown(beast::role_type role, AnyStream& stream, Handler&& handler) {
  stream.AsyncTeardown(role, EraseHandler<void(beast::error_code)>(std::forward<Handler>(handler)));
}
inline void beast_close_socket(AnyStream& stream) { beast::close_socket(stream.tcp().socket()); }

}  // namespace tarnwick::http::ws_detail
