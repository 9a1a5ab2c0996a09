/*
 * Runs the server side of a WebSocket over a blocking socket and computes the handshake's accept
 * key. Read assembles messages from masked client frames and answers pings and closes itself;
 * everything outgoing passes through SendFrame, whose mutex keeps frames whole when a reader's
 * pong meets another thread's Write. Read keeps its state in local variables and takes no lock, so
 * only one thread may read at a time.
 */
#include "http/websocket.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/encoding.h"

namespace tarnwick::http {

namespace {

// SHA-1, only for the handshake's accept key.
std::string Sha1(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  // Taken before padding, since the trailer holds the length of the data alone.
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Padding ends 8 bytes short of a 64-byte block, leaving room for the bit count. A 60-byte input
  // gets 0x80 and 59 zeros to reach 120, then 8 length bytes: 128, two blocks.
  msg += static_cast<char>(0x80);
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bits >> (8 * i)) & 0xff);
  auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (size_t chunk = 0; chunk < msg.size(); chunk += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      // Read as unsigned bytes, or values from 0x80 up would sign-extend and spoil the word.
      const auto* p = reinterpret_cast<const unsigned char*>(msg.data() + chunk + 4 * i);
      w[i] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (i < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (i < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::string out;
  for (uint32_t v : h) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

// Never closes fd_: the descriptor must stay open while this object is in use, and closing it is
// left to others.
class FdWebSocket : public WebSocket {
 public:
  // The deadline bounds each send call, not a whole message. 1500 ms becomes 1 s and 500000 us;
  // zero would mean no time limit to the kernel.
  FdWebSocket(int fd, size_t max_message, std::chrono::milliseconds deadline) : fd_(fd), max_(max_message) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(deadline.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((deadline.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // Returns one whole message, text or binary alike. "Hel" without the final bit, a ping, then a
  // continuation "lo" with it give "Hello", the pong being sent in between.
  Result<std::string> Read() override {
    std::string message;
    bool in_message = false;
    for (;;) {
      unsigned char head[2];
      TRY(ReadExact(head, 2));
      bool fin = head[0] & 0x80;
      int opcode = head[0] & 0x0f;
      bool masked = head[1] & 0x80;
      uint64_t len = head[1] & 0x7f;
      // 126 and 127 are markers, not lengths: the real length follows in 2 or 8 bytes, high byte
      // first. The bytes 0x01 0x2C mean 300.
      if (len == 126) {
        unsigned char ext[2];
        TRY(ReadExact(ext, 2));
        len = uint64_t{ext[0]} << 8 | ext[1];
      } else if (len == 127) {
        unsigned char ext[8];
        TRY(ReadExact(ext, 8));
        len = 0;
        for (unsigned char b : ext) len = len << 8 | b;
      }
      if (!masked) return Fail(1002, "unmasked frame from the client");
      unsigned char mask[4];
      TRY(ReadExact(mask, 4));
      bool control = opcode >= 8;
      if (control && (len > 125 || !fin)) return Fail(1002, "invalid control frame");
      // message.size() <= max_ holds here; a sum could wrap for lengths near 2^64.
      if (len > max_ - message.size()) return Fail(1009, "message too big");
      // Allocated only after the limit check, so a length claimed in a header cannot reserve more
      // than max_ bytes.
      std::string payload(len, '\0');
      TRY(ReadExact(reinterpret_cast<unsigned char*>(payload.data()), len));
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      if (opcode == 0x9) {  // ping
        TRY(SendFrame(0xA, payload));
        continue;
      }
      if (opcode == 0xA) continue;  // pong
      if (opcode == 0x8) {          // close
        (void)SendFrame(0x8, payload.substr(0, 2));
        return Error("websocket closed by the peer", ErrorCode::kEndOfFile);
      }
      if (opcode == 0x1 || opcode == 0x2) {
        // Fragments carry opcode 0, so a second text or binary opcode before the final fragment
        // breaks the sequence.
        if (in_message) return Fail(1002, "new message inside a fragmented one");
        in_message = true;
      } else if (opcode != 0x0 || !in_message) {
        return Fail(1002, "unexpected frame");
      }
      message += payload;
      if (fin) return message;
    }
  }

  Status Write(std::string_view data, bool binary) override { return SendFrame(binary ? 0x2 : 0x1, data); }

  // Sends status 1000 (0x03E8), then shuts the socket down, which also wakes a Read blocked in
  // recv.
  void Close() override {
    (void)SendFrame(0x8, std::string("\x03\xe8", 2));
    ::shutdown(fd_, SHUT_RDWR);
  }

  // Takes no lock, so it can interrupt a SendFrame that is blocked while holding write_mu_.
  void Abort() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  // Loops because recv may return fewer bytes than asked. With n == 0 it returns Ok without
  // calling recv, whose 0 would look like the end of the stream.
  Status ReadExact(unsigned char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Error("websocket read failed", ErrorCode::kEndOfFile);
      got += static_cast<size_t>(r);
    }
    return Ok();
  }

  // The close payload is the code, high byte first, then the reason: 1002 goes out as 0x03 0xEA.
  // Keep reasons short, as a control frame holds at most 125 bytes.
  Error Fail(uint16_t code, const std::string& why) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    (void)SendFrame(0x8, payload + why);
    return Error("websocket: " + why);
  }

  // Sends each message as a single final frame, unmasked as the protocol demands of a server.
  // Lengths take the shortest form: 125 fits in one byte, 126 needs the 2-byte form, 65536 the
  // 8-byte one.
  Status SendFrame(int opcode, std::string_view payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
      frame += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xffff) {
      frame += static_cast<char>(126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    } else {
      frame += static_cast<char>(127);
      for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
    }
    frame += payload;
    // Held until the last byte is out, because send may take only part of the frame.
    std::lock_guard lock(write_mu_);
    std::string_view rest = frame;
    while (!rest.empty()) {
      ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A stalled peer: give up on it so that its reader ends too.
        ::shutdown(fd_, SHUT_RDWR);
        return Error::FromErrno(errno == EAGAIN ? ETIMEDOUT : errno, "websocket write");
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  int fd_;
  size_t max_;
  std::mutex write_mu_;
};

}  // namespace

// Hashes the key as the text the client sent, without decoding it, joined to the protocol's fixed
// GUID.
std::string WebSocketAccept(std::string_view key) {
  return Base64Encode(Sha1(std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
}

std::unique_ptr<WebSocket> NewWebSocket(int fd, size_t max_message_bytes, std::chrono::milliseconds write_deadline) {
  return std::make_unique<FdWebSocket>(fd, max_message_bytes, write_deadline);
}

}  // namespace tarnwick::http
