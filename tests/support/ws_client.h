// A small WebSocket client for tests and benchmarks: a blocking TCP
// connection to 127.0.0.1, the upgrade handshake, masked frames out and
// whole messages in.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace tarnwick::testing {

// The header of a client frame claiming len bytes, with the mask bit set and
// without the mask key.
std::string ClientFrameHeader(int opcode, bool fin, uint64_t len);

class WsClient {
 public:
  WsClient() = default;
  ~WsClient();
  WsClient(WsClient&& other) noexcept;
  WsClient& operator=(WsClient&&) = delete;

  // Connects and sends the handshake; true when the server answered 101.
  // The answer's status and headers (names lower-cased) are kept either way.
  bool Connect(int port, const std::string& path, const std::map<std::string, std::string>& headers = {});
  int status() const { return status_; }
  std::string header(const std::string& name) const;

  // Sends one message (binary unless text is set), optionally fragmented.
  bool Send(const std::string& data, bool text = false, size_t fragment = 0);
  // Sends a raw frame header claiming a length, for oversize tests.
  bool SendHeaderOnly(uint64_t length);
  // The next data message; none when the connection ends or the wait times out.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The close code when the last Read ended on a close frame, else 0.
  int close_code() const { return close_code_; }
  int fd() const { return fd_; }
  void Close();

 private:
  bool ReadExact(char* out, size_t n, std::chrono::steady_clock::time_point deadline);
  bool WriteAll(const std::string& data);
  int fd_ = -1;
  int status_ = 0;
  int close_code_ = 0;
  std::map<std::string, std::string> headers_;
  std::string buffer_;
  size_t taken_ = 0;  // bytes of buffer_ already read
};

}  // namespace tarnwick::testing
