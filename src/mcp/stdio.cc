#include "mcp/stdio.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/line_reader.h"

namespace tarnwick::mcp {

namespace {
constexpr size_t kMaxMessageBytes = 64 << 20;
}  // namespace

LineTransport::~LineTransport() { LineTransport::Close(); }

Status LineTransport::Start(MessageHandler on_message, CloseHandler on_close) {
  reader_ = std::thread([this, on_message = std::move(on_message), on_close = std::move(on_close)] {
    LineReader reader(in_fd_);
    Error why("connection closed");
    // Without a context a read blocks until data or the end of the pipe.
    Context read_ctx = blocking_reads_ ? Context::Background() : reader_ctx_;
    for (;;) {
      Result<std::optional<std::string>> line = reader.ReadLine(read_ctx, kMaxMessageBytes);
      if (!line.ok() && line.error().Is(ErrorCode::kInvalidArgument) && !read_ctx.Done()) {
        // The reader has skipped the line; the peer learns why and the
        // connection goes on.
        if (answer_parse_errors_) {
          (void)Send(Context::Background(), ErrorResponse(Json(), kInvalidRequest, "Message longer than 64 MiB"));
        }
        continue;
      }
      if (!line.ok()) {
        why = std::move(line).error();
        break;
      }
      if (!line->has_value()) break;
      if ((*line)->empty()) continue;
      Result<Json> message = ParseJson(**line);
      if (!message.ok()) {
        if (answer_parse_errors_) (void)Send(Context::Background(), ErrorResponse(Json(), kParseError, "Parse error"));
        continue;
      }
      on_message(std::move(message).value());
    }
    on_close(why);
  });
  return Ok();
}

Status LineTransport::Send(const Context&, const Json& message) {
  std::string line = EncodeJson(message) + "\n";
  std::lock_guard lock(write_mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(out_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::FromErrno(errno, "write");
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void LineTransport::Close() {
  reader_ctx_.Cancel();
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  if (reader_.joinable()) reader_.detach();
}

Result<std::unique_ptr<ProcessTransport>> ProcessTransport::Spawn(const SpawnOptions& options) {
  SpawnOptions o = options;
  o.in = Stdio::kPipe;
  o.out = Stdio::kPipe;
  o.err = Stdio::kInherit;
  Child child = TRY(Child::Spawn(o));
  return std::unique_ptr<ProcessTransport>(new ProcessTransport(std::move(child)));
}

ProcessTransport::ProcessTransport(Child child)
    : LineTransport(child.stdout_fd().get(), child.stdin_fd().get()), child_(std::move(child)) {
  set_blocking_reads(true);  // Close ends the child, and with it the pipe
}

ProcessTransport::~ProcessTransport() { ProcessTransport::Close(); }

void ProcessTransport::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Closing its input asks the server to end; it gets a moment before the kill.
  child_.stdin_fd().reset();
  for (int i = 0; i < 20 && !child_.TryWait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  child_.Kill(SIGTERM);
  for (int i = 0; i < 50 && !child_.TryWait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  child_.Kill(SIGKILL);
  LineTransport::Close();
}

}  // namespace tarnwick::mcp
