#include "toolkits/filesystem/line_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::toolkits {

namespace {

// Line buffers shared by all scans; a scan borrows one and gives it back.
class BufferPool {
 public:
  std::unique_ptr<char[]> Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<char[]>(kScannerBufSize);
    std::unique_ptr<char[]> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < 8) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& Pool() {
  static BufferPool pool;
  return pool;
}

struct Borrowed {
  std::unique_ptr<char[]> buf = Pool().Take();
  ~Borrowed() { Pool().Give(std::move(buf)); }
};

Result<size_t> ReadSome(int fd, char* at, size_t room) {
  for (;;) {
    ssize_t n = ::read(fd, at, room);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Error::FromErrno(errno, "read");
  }
}

std::string_view StripCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Walks the file chunk by chunk, keeping an incomplete last line for the next
// chunk. visit(chunk, line_number_of_chunk_start, final) processes the complete
// lines of chunk and returns false to stop.
template <class Visit>
Status Chunks(int fd, Visit visit) {
  Borrowed b;
  char* buf = b.buf.get();
  size_t held = 0;  // bytes of an incomplete line at the front
  size_t line_no = 1;
  for (;;) {
    size_t n = TRY(ReadSome(fd, buf + held, kScannerBufSize - held));
    size_t len = held + n;
    bool eof = n == 0;
    if (len == 0) return Ok();
    // The complete lines end at the last "\n" (or at the end of the file).
    const char* last_nl = static_cast<const char*>(memrchr(buf, '\n', len));
    size_t complete = eof ? len : last_nl != nullptr ? static_cast<size_t>(last_nl - buf) + 1 : 0;
    if (complete == 0) {
      if (len == kScannerBufSize) return Error("token too long");
      held = len;
      continue;
    }
    size_t lines_in_chunk = 0;
    if (!visit(std::string_view(buf, complete), line_no, &lines_in_chunk)) return Ok();
    if (eof) return Ok();
    line_no += lines_in_chunk;
    held = len - complete;
    std::memmove(buf, buf + complete, held);
  }
}

// The line around position at of chunk; *line_end is the position of its "\n".
std::string_view LineAt(std::string_view chunk, size_t at, size_t* line_end) {
  size_t start = 0;
  if (at > 0) {
    size_t nl = chunk.rfind('\n', at - 1);
    if (nl != std::string_view::npos) start = nl + 1;
  }
  size_t end = chunk.find('\n', at);
  if (end == std::string_view::npos) end = chunk.size();
  *line_end = end;
  return chunk.substr(start, end - start);
}

}  // namespace

Status ScanLines(int fd, const std::function<bool(size_t, std::string_view)>& on_line) {
  return Chunks(fd, [&](std::string_view chunk, size_t first, size_t* count) {
    size_t pos = 0;
    size_t n = first;
    while (pos < chunk.size()) {
      size_t nl = chunk.find('\n', pos);
      size_t end = nl == std::string_view::npos ? chunk.size() : nl;
      if (!on_line(n++, StripCR(chunk.substr(pos, end - pos)))) return false;
      ++*count;
      pos = end + 1;
    }
    return true;
  });
}

Status FindLines(int fd, std::string_view needle, const std::function<bool(std::string_view)>* match,
                 const std::function<bool(size_t, std::string_view)>& on_match) {
  return Chunks(fd, [&](std::string_view chunk, size_t first, size_t* count) {
    size_t pos = 0;         // where the search goes on
    size_t counted_to = 0;  // line numbers are known up to here
    size_t line_no = first;
    bool go_on = true;
    while (go_on && pos < chunk.size()) {
      size_t at;
      if (match == nullptr) {
        const void* hit = memmem(chunk.data() + pos, chunk.size() - pos, needle.data(), needle.size());
        if (hit == nullptr) break;
        at = static_cast<size_t>(static_cast<const char*>(hit) - chunk.data());
      } else {
        at = pos;  // every line is tested
      }
      size_t end;
      std::string_view line = LineAt(chunk, at, &end);
      size_t line_start = static_cast<size_t>(line.data() - chunk.data());
      line_no += static_cast<size_t>(std::count(chunk.data() + counted_to, chunk.data() + line_start, '\n'));
      counted_to = line_start;
      std::string_view text = StripCR(line);
      if (match == nullptr || (*match)(text)) go_on = on_match(line_no, text);
      pos = end + 1;
    }
    *count = static_cast<size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
    return go_on;
  });
}

bool IsBinaryFile(int fd) {
  char probe[512];
  ssize_t n = ::pread(fd, probe, sizeof probe, 0);
  return n > 0 && std::memchr(probe, 0, static_cast<size_t>(n)) != nullptr;
}

}  // namespace tarnwick::toolkits
