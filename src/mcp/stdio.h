// Newline-delimited JSON-RPC over a pair of file descriptors: a child
// process's pipes (the client side) or our own standard input and output
// (the server side).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/subprocess.h"
#include "mcp/jsonrpc.h"

namespace tarnwick::mcp {

class LineTransport : public Transport {
 public:
  // Reads messages from in_fd and writes them to out_fd; owns neither.
  LineTransport(int in_fd, int out_fd);
  // Answers a line that is not JSON with the JSON-RPC parse error (the
  // server side); a client ignores a child's stray output instead.
  void set_answer_parse_errors(bool on);
  ~LineTransport() override;

  Status Start(MessageHandler on_message, CloseHandler on_close) override;
  Status Send(const Context& ctx, const Json& message) override;
  Status SendEncoded(const Context& ctx, std::string message) override;
  void Close() override;
  // The receiving thread goes on with the handler; the waiting thread takes
  // over receiving once the handler has run for 20 ms (a new thread at once
  // when none waits). The handler's answer leaves from the thread that read
  // the request, with no thread hand-off on its way.
  bool HandOffReceiving() override;
  void OfferText(TextHandler handler) override;

 private:
  // Shared with the receiving threads, which may outlive a Close called
  // from one of them.
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A server started as a child process: its standard error goes to ours,
// never its standard output (that is the protocol channel).
class ProcessTransport : public LineTransport {
 public:
  static Result<std::unique_ptr<ProcessTransport>> Spawn(const SpawnOptions& options);
  ~ProcessTransport() override;
  void Close() override;
  pid_t pid() const { return child_.pid(); }

 private:
  explicit ProcessTransport(Child child);
  Child child_;
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace tarnwick::mcp
