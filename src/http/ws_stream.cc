// The operations of the plain and the TLS stream, each compiled once for the
// erased handler types.
#include "http/ws_stream.h"

#include <boost/beast/websocket/ssl.hpp>

namespace tarnwick::http::ws_detail {

// Fills exactly one of the two optionals; the operations below pick their stream by whether tls_
// is set.
AnyStream::AnyStream(net::io_context& ioc, ssl::context* tls) {
  if (tls != nullptr) {
    tls_.emplace(ioc, *tls);
  } else {
    plain_.emplace(ioc);
  }
}

// The vector only describes the memory: the bytes stay the caller's and must live until the
// handler has run.
void AnyStream::ReadSome(std::vector<net::mutable_buffer> buffers, TransferHandler handler) {
  if (tls_) {
    tls_->async_read_some(std::move(buffers), std::move(handler));
  } else {
    plain_->async_read_some(std::move(buffers), std::move(handler));
  }
}

void AnyStream::WriteSome(std::vector<net::const_buffer> buffers, TransferHandler handler) {
  if (tls_) {
    tls_->async_write_some(std::move(buffers), std::move(handler));
  } else {
    plain_->async_write_some(std::move(buffers), std::move(handler));
  }
}

void AnyStream::Teardown(beast::role_type role, beast::error_code& ec) {
  using beast::websocket::teardown;
  // The overload for TLS also shuts down the TLS session, which closing the TCP socket alone would
  // not do.
  if (tls_) {
    teardown(role, *tls_, ec);
  } else {
    teardown(role, *plain_, ec);
  }
}

void AnyStream::AsyncTeardown(beast::role_type role, DoneHandler handler) {
  using beast::websocket::async_teardown;
  if (tls_) {
    async_teardown(role, *tls_, std::move(handler));
  } else {
    async_teardown(role, *plain_, std::move(handler));
  }
}

}  // namespace tarnwick::http::ws_detail
