/*
 * Takes one OAuth redirect on a small local HTTP server and hands its code to a waiting caller.
 * Open binds the port, installs the handler and starts the serving thread; the handler stores the
 * answer in `outcome` under `mu` and signals `cv`, on which WaitForCode sleeps. Destroying the
 * listener stops the server and joins its thread. OpenInBrowser is independent of all this and
 * only starts a command.
 */
#include "mcp/oauth_redirect.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/digest.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "http/server.h"
#include "tools/listen.h"

namespace tarnwick::mcp {

// Kept on the heap so that the raw pointer held by the handler and the thread stays valid while
// ownership moves into the RedirectListener.
struct RedirectListener::Impl {
  std::string state;
  http::Server server;
  // Derived from Background, not from a caller's context, so a cancelled wait does not stop the
  // server; the destructor does.
  Context serving = Context::WithCancel(Context::Background());
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<std::string>> outcome;  // set once, by the first redirect with the state
};

RedirectListener::RedirectListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RedirectListener::~RedirectListener() {
  // Cancelling comes first, since the join waits for Serve to return. The join must finish before
  // impl_ is freed, because the thread still uses it.
  impl_->serving.Cancel();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<RedirectListener>> RedirectListener::Open(int port, std::string state) {
  tools::Listener listener = TRY(tools::ListenOnPort("127.0.0.1", port));
  auto impl = std::make_unique<Impl>();
  impl->state = std::move(state);
  Impl* self = impl.get();
  // The authorization server sends the browser here; the state, known only
  // to us and to that server, is what makes a request the answer.
  impl->server.HandleOpen("/callback", [self](const http::ServerRequest& req, http::ResponseWriter& w) {
    std::lock_guard lock(self->mu);
    if (self->outcome.has_value()) return http::SendError(w, 410, "This sign-in has already ended.");
    // Checked before error or code is read: a request with the wrong state leaves `outcome` unset,
    // and the wait goes on.
    if (!SameSecret(req.QueryValue("state"), self->state)) return http::SendError(w, 400, "Unknown sign-in.");
    std::string error = req.QueryValue("error");
    if (!error.empty()) {
      std::string description = req.QueryValue("error_description");
      self->outcome = Error("the authorization server refused the sign-in: " + Excerpt(error, 100) +
                            (description.empty() ? "" : " (" + Excerpt(description, 300) + ")"));
    } else if (std::string code = req.QueryValue("code"); !code.empty()) {
      self->outcome = std::move(code);
    } else {
      self->outcome = Error("the authorization server's answer carries no code");
    }
    self->cv.notify_all();
    w.SetHeader("Cache-Control", "no-store");
    (void)w.Send(200, "text/html; charset=utf-8",
                 self->outcome->ok() ? "<!doctype html><title>Signed in</title><p>Signed in. You can close this page."
                                     : "<!doctype html><title>Sign-in failed</title><p>The sign-in failed; see the "
                                       "agent's output.");
  });
  std::unique_ptr<RedirectListener> out(new RedirectListener(std::move(impl)));
  // Uses the port really bound, which may differ from the one asked for, and must run before the
  // listener is moved into the thread.
  out->redirect_uri_ = tools::ListenURL("127.0.0.1", listener.port, "/callback");
  out->impl_->thread = std::thread([self, listener = std::move(listener)]() mutable {
    (void)self->server.Serve(self->serving, std::move(listener), std::chrono::seconds(1));
  });
  return out;
}

Result<std::string> RedirectListener::WaitForCode(const Context& ctx, std::chrono::milliseconds limit) {
  Context waiting = Context::WithTimeout(ctx, limit);
  // Taking `mu` keeps the notification from falling between the wait's check and its sleep, where
  // it would be lost. The lock below is declared later, so it is released before the hook is
  // destroyed.
  CancelHook wake = waiting.OnCancel([this] {
    std::lock_guard lock(impl_->mu);
    impl_->cv.notify_all();
  });
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->outcome.has_value() || waiting.Done(); });
  // Looked at before the timeout, so a code that arrives just as the limit passes still counts. It
  // is copied out, so a second call gets the same answer.
  if (impl_->outcome.has_value()) return *impl_->outcome;
  // Separates the caller's own cancellation or deadline from `limit` running out.
  if (ctx.Done()) return ctx.Err().error();
  return Error("no sign-in within " + std::to_string(limit.count() / 1000) + "s", ErrorCode::kDeadlineExceeded);
}

bool OpenInBrowser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  SpawnOptions spawn;
  // A BROWSER that is set but empty counts as unset. The address is an argument of its own.
  spawn.argv = {browser != nullptr && *browser != '\0' ? browser : "xdg-open", url};
  spawn.out = Stdio::kNull;
  spawn.err = Stdio::kNull;
  Result<Child> child = Child::Spawn(spawn);
  if (!child.ok()) return false;
  // The child is not waited for, so true means the command started, not that a page opened.
  child->Detach();
  return true;
}

}  // namespace tarnwick::mcp
