// A small HTTP/1.1 server for tests: one thread per connection, keep-alive,
// whole or streamed (chunked) responses. Listens on 127.0.0.1 only.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// Lets a handler write a response piece by piece.
class ResponseWriter {
 public:
  explicit ResponseWriter(int fd) : fd_(fd) {}
  // Starts a chunked response.
  bool Begin(int status, const std::map<std::string, std::string>& headers);
  bool Chunk(const std::string& data);
  bool End();
  // A complete response with Content-Length.
  bool Whole(int status, const std::string& content_type, const std::string& body);
  // Closes the connection without finishing the response.
  void Abort();
  bool used() const { return used_; }

 private:
  bool Send(const std::string& data);
  int fd_;
  bool used_ = false;
};

class HttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, ResponseWriter&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }
  // CPU time the server's threads spent reading, handling and answering requests.
  int64_t cpu_ns() const { return cpu_ns_; }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int64_t> cpu_ns_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace tarnwick::testing
