/*
 * Speaks the client side of the WebSocket protocol over one blocking loopback socket. Connect
 * sends the HTTP upgrade and parses the answer, Send cuts a message into masked frames, and Read
 * joins incoming frames back into a message. Input passes through ReadExact, which keeps surplus
 * bytes in buffer_ for the next call, so bytes that arrive together with the handshake answer are
 * not lost. Waits for input are bounded by a deadline that the caller sets once and shares between
 * its reads.
 */
#include "support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

namespace tarnwick::testing {

WsClient::~WsClient() { Close(); }

// The moved-from client is left with descriptor -1, so its destructor closes nothing and the
// connection has one owner.
WsClient::WsClient(WsClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      status_(other.status_),
      close_code_(other.close_code_),
      headers_(std::move(other.headers_)),
      buffer_(std::move(other.buffer_)),
      taken_(other.taken_) {}

void WsClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second Close, such as the one from the destructor, do nothing.
  fd_ = -1;
}

std::string WsClient::header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? "" : it->second;
}

bool WsClient::WriteAll(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would
    // end the process. A short write just moves done forward and the loop sends the rest.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Fills out with exactly n bytes or returns false on timeout, end of stream or error. On failure
// nothing is taken, and bytes received so far stay in buffer_.
bool WsClient::ReadExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buffer_.size() - taken_ < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    // What was taken goes before more is added: a message costs its own
    // bytes, not a move of everything behind it (the benchmarks read millions).
    buffer_.erase(0, taken_);
    taken_ = 0;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  std::memcpy(out, buffer_.data() + taken_, n);
  taken_ += n;
  return true;
}

bool WsClient::Connect(int port, const std::string& path, const std::map<std::string, std::string>& headers) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string req = "GET " + path + " HTTP/1.1\r\n";
  std::map<std::string, std::string> all = {{"Host", "127.0.0.1:" + std::to_string(port)},
                                            {"Upgrade", "websocket"},
                                            {"Connection", "Upgrade"},
                                            {"Sec-WebSocket-Version", "13"},
                                            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (const auto& [k, v] : headers) all[k] = v;
  for (const auto& [k, v] : all) {
    // An empty value leaves the header out, so a caller can drop a default one by passing it with
    // "".
    if (!v.empty()) req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  if (!WriteAll(req)) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    char c;
    // The head is read byte by byte to stop right after the blank line; frames that follow it stay
    // in buffer_ for Read.
    if (!ReadExact(&c, 1, deadline)) return false;
    head += c;
  }
  // The number after the first space is the status: "HTTP/1.1 101 Switching Protocols" gives 101.
  status_ = std::atoi(head.c_str() + head.find(' ') + 1);
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    size_t colon = line.find(':');
    // The blank line that ends the head has no colon and is skipped here as well.
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    headers_[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return status_ == 101;
}

std::string ClientFrameHeader(int opcode, bool fin, uint64_t len) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0) | opcode);
  // Lengths take the shortest of three forms, high byte first: 5 becomes 0x85, while 300 becomes
  // 0xfe 0x01 0x2c.
  if (len < 126) {
    h += static_cast<char>(0x80 | len);
  } else if (len <= 0xffff) {
    h += static_cast<char>(0x80 | 126);
    h += static_cast<char>(len >> 8);
    h += static_cast<char>(len & 0xff);
  } else {
    h += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) h += static_cast<char>((len >> (8 * i)) & 0xff);
  }
  return h;
}

bool WsClient::Send(const std::string& data, bool text, size_t fragment) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  // With fragment 0 the whole message is one step. The minimum of 1, together with the do-while,
  // still sends one final frame for empty data.
  size_t step = fragment == 0 ? std::max<size_t>(data.size(), 1) : fragment;
  size_t pos = 0;
  bool first = true;
  do {
    std::string part = data.substr(pos, step);
    pos += part.size();
    bool fin = pos >= data.size();
    // Only the first frame carries the message type, later ones opcode 0. "hello" as text with
    // fragment 2 goes out as "he" (1), "ll" (0) and "o" (0, fin).
    std::string frame = ClientFrameHeader(first ? (text ? 1 : 2) : 0, fin, part.size());
    char mask[4];
    for (char& m : mask) m = static_cast<char>(rng());
    frame.append(mask, 4);
    for (size_t i = 0; i < part.size(); ++i) part[i] = static_cast<char>(part[i] ^ mask[i % 4]);
    frame += part;
    if (!WriteAll(frame)) return false;
    first = false;
  } while (pos < data.size());
  return true;
}

// The four letters take the place of the mask key, so the server sees a complete header and then
// no payload.
bool WsClient::SendHeaderOnly(uint64_t length) { return WriteAll(ClientFrameHeader(2, true, length) + "abcd"); }

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string message;
  for (;;) {
    unsigned char head[2];
    if (!ReadExact(reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
    int opcode = head[0] & 0x0f;
    uint64_t len = head[1] & 0x7f;
    if (len >= 126) {
      unsigned char ext[8];
      size_t n = len == 126 ? 2 : 8;
      if (!ReadExact(reinterpret_cast<char*>(ext), n, deadline)) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    std::string payload(len, '\0');
    if (len > 0 && !ReadExact(payload.data(), len, deadline)) return std::nullopt;
    if (opcode == 0x8) {
      // The code is the first two payload bytes, high byte first: 0x03 0xe8 is 1000. A close frame
      // without one counts as 1005, the standard's value for no status.
      close_code_ = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1])) : 1005;
      return std::nullopt;
    }
    // Pings and pongs are skipped unanswered, and one that arrives between two fragments leaves
    // the message collected so far intact.
    if (opcode == 0x9 || opcode == 0xA) continue;
    message += payload;
    if (head[0] & 0x80) return message;
  }
}

}  // namespace tarnwick::testing
