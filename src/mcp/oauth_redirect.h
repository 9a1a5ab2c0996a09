// The browser half of the authorization code grant: a listener on this
// machine's loopback address that takes the authorization server's redirect
// once, and opening the authorization address for the person.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tarnwick::mcp {

class RedirectListener {
 public:
  // Listens on 127.0.0.1, on `port` when it is free (a registration made for
  // that redirect address stays usable), else on a port the system picks.
  // Only a redirect that carries `state` counts.
  static Result<std::unique_ptr<RedirectListener>> Open(int port, std::string state);
  ~RedirectListener();

  // "http://127.0.0.1:<port>/callback"
  const std::string& redirect_uri() const { return redirect_uri_; }

  // The code of the first redirect with the right state, or the error the
  // authorization server sent; fails when `limit` passes first.
  Result<std::string> WaitForCode(const Context& ctx, std::chrono::milliseconds limit);

 private:
  struct Impl;
  explicit RedirectListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string redirect_uri_;
};

// Opens url with the command in $BROWSER, else xdg-open, without waiting;
// false when neither could be started.
bool OpenInBrowser(const std::string& url);

}  // namespace tarnwick::mcp
