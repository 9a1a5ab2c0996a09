/*
 * Runs a blocking HTTP/1.1 server on real sockets. The acceptor gives each connection a thread,
 * where Serve reads a request, calls the handler with a writer on the same socket and repeats
 * until the client leaves or asks to close. The writer only sends or shuts down; Serve owns the
 * descriptor and closes it. open_fds_ and workers_ are shared under the mutex so that the
 * destructor can wake blocked threads and join them.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tarnwick::testing {

namespace {

int64_t ThreadCpuNs() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A code not listed still gets a valid status line: 502 goes out as "502 Status".
    default: return "Status";
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool ResponseWriter::Send(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into a false return instead of a SIGPIPE that could end the test process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool ResponseWriter::Begin(int status, const std::map<std::string, std::string>& headers) {
  used_ = true;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  return Send(head);
}

bool ResponseWriter::Chunk(const std::string& data) {
  // A chunk of size zero would end the response, so empty data sends nothing. Sizes are in hex: 26
  // bytes are announced as "1a".
  if (data.empty()) return true;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return Send(size + data + "\r\n");
}

bool ResponseWriter::End() { return Send("0\r\n\r\n"); }

bool ResponseWriter::Whole(int status, const std::string& content_type, const std::string& body) {
  used_ = true;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  if (!content_type.empty()) head += "Content-Type: " + content_type + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return Send(head + body);
}

// Leaves closing the descriptor to Serve, whose next recv then returns 0 and ends the connection.
void ResponseWriter::Abort() {
  used_ = true;
  ::shutdown(fd_, SHUT_RDWR);
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server cannot listen");
  }
  // The port was left at 0 in the bind, so the kernel chose a free one; it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The order matters: shutting the listener down wakes accept4, and once the acceptor is joined no
// connection can be added. The workers are joined without the mutex, because each one locks it on
// its way out of Serve.
HttpServer::~HttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
}

void HttpServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    int on = 1;  // streamed chunks go out at once, as a real server's would
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HttpServer::Serve(int fd) {
  ::pthread_setname_np(::pthread_self(), "test-server");
  std::string buffer;
  char chunk[65536];
  // Counts this thread's CPU time while it is not blocked waiting for a request.
  int64_t counted_from = ThreadCpuNs();
  for (;;) {
    cpu_ns_ += ThreadCpuNs() - counted_from;
    size_t header_end;
    // The buffer may already hold the next request from a client that sends ahead, so it is
    // searched before more is read.
    while ((header_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    counted_from = ThreadCpuNs();
    {
      HttpRequest req;
      std::string head = buffer.substr(0, header_end);
      buffer.erase(0, header_end + 4);
      size_t line_end = head.find("\r\n");
      std::string request_line = head.substr(0, line_end);
      // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
      // from index 4, "/a?x=1".
      size_t sp1 = request_line.find(' ');
      size_t sp2 = request_line.find(' ', sp1 + 1);
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          // A repeated header keeps its last value.
          req.headers[Lower(line.substr(0, colon))] = value;
        }
        pos = end + 2;
      }
      size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
      while (buffer.size() < length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      ResponseWriter writer(fd);
      handler_(req, writer);
      if (!writer.used()) writer.Whole(404, "text/plain", "not found");
      if (Lower(req.headers["connection"]) == "close") break;
    }
  }
done:
  std::lock_guard lock(mu_);
  // The descriptor is forgotten before it is closed, under one lock: the system may reuse the
  // number, and the destructor would then shut down something else.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace tarnwick::testing
