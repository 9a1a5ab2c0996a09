// A WebSocket client (ws:// and wss://) for the chat platforms' long
// connections. The protocol is Beast's; TLS checks the certificate chain and
// the host name. Every blocking call wakes when its Context is cancelled.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "http/client.h"

namespace tarnwick::http {

struct WebSocketDialOptions {
  Headers headers;  // sent with the upgrade request
  size_t max_message_bytes = 16 << 20;
  std::chrono::milliseconds handshake_timeout{10000};  // connecting, TLS and the upgrade
  std::chrono::milliseconds write_timeout{10000};
  std::string ca_file;  // trusted certificates (PEM); empty: the system's
};

// The answer to the upgrade request: 101 on success; on a refusal the
// platform's status, headers and body (some explain the refusal there).
struct UpgradeResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const;  // case-insensitive; "" when absent
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

class WebSocketConnection {
 public:
  virtual ~WebSocketConnection() = default;
  // The next data message, assembled from its fragments; pings are answered
  // meanwhile. One Read at a time. A cancelled Read ends the connection.
  virtual Result<WebSocketMessage> Read(const Context& ctx) = 0;
  // Sends one message; safe from any thread, one write at a time on the wire.
  virtual Status Write(std::string_view data, bool binary) = 0;
  virtual Status Ping(std::string_view payload = {}) = 0;
  // The close handshake (at most 5 s), then the connection ends.
  virtual void Close(int code = 1000, std::string_view reason = {}) = 0;
  virtual const UpgradeResponse& upgrade() const = 0;
};

// Connects and upgrades. On a refused upgrade the error names the status and
// *refused (when given) receives the platform's answer.
Result<std::unique_ptr<WebSocketConnection>> DialWebSocket(const Context& ctx, const std::string& url,
                                                           const WebSocketDialOptions& options = {},
                                                           UpgradeResponse* refused = nullptr);

}  // namespace tarnwick::http
