// MCP client transports over HTTP: streamable HTTP (POST per message, an
// answer as JSON or as an event stream, the Mcp-Session-Id header, an optional
// GET stream for the server's own messages, DELETE at the end) and the older
// HTTP+SSE transport (one event stream names the URL to POST messages to).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/client.h"
#include "mcp/jsonrpc.h"
#include "mcp/oauth.h"

namespace tarnwick::mcp {

// Header names in canonical form: "content-type" -> "Content-Type".
std::string CanonicalHeaderName(std::string_view name);

class StreamableHttpTransport : public Transport {
 public:
  // headers go with every request, under their canonical names, and are
  // never sent to another host (redirects are not followed). With oauth, a
  // 401 (or a 403 asking for a wider scope) signs in and the request is
  // sent again with the token.
  StreamableHttpTransport(std::string url, std::map<std::string, std::string> headers,
                          std::shared_ptr<OAuth> oauth = nullptr);
  ~StreamableHttpTransport() override;

  Status Start(MessageHandler on_message, CloseHandler on_close) override;
  Status Send(const Context& ctx, const Json& message) override;
  void Close() override;
  void SetProtocolVersion(std::string version);

 private:
  http::Headers RequestHeaders(bool event_stream_only) const;
  // Adds the sign-in's Authorization header, if any; returns its value.
  std::string Authorize(const Context& ctx, http::Headers& headers);
  void OpenServerStream();

  std::string url_;
  http::Headers configured_;
  std::shared_ptr<OAuth> oauth_;
  http::Client client_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  mutable std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  Context stream_ctx_ = Context::WithCancel(Context::Background());
  std::thread stream_;
  bool closed_ = false;
};

class SseTransport : public Transport {
 public:
  SseTransport(std::string url, std::map<std::string, std::string> headers);
  ~SseTransport() override;

  // Waits (at most 30 s) until the server has named its message endpoint.
  Status Start(MessageHandler on_message, CloseHandler on_close) override;
  Status Send(const Context& ctx, const Json& message) override;
  void Close() override;

 private:
  std::string url_;
  http::Headers configured_;
  http::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string post_url_;
  Context stream_ctx_ = Context::WithCancel(Context::Background());
  std::thread stream_;
};

// Resolves a reference ("/messages?x=1", "messages", "http://h/p") against a URL.
std::string ResolveUrl(const std::string& base, const std::string& ref);

}  // namespace tarnwick::mcp
