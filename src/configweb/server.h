// The configuration editor's server: the editor page and a small JSON API
// that reads the configuration file and saves it. The file holds keys and
// names commands that run at the next start, so the server listens on
// loopback only and every API call must carry the access token made for the
// run, which the address it prints and opens carries ("#token=...") and the
// page sends back in the X-Config-Token header.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tarnwick::configweb {

inline constexpr const char* kTokenHeader = "X-Config-Token";

struct Server {
  std::string host = "127.0.0.1";
  int port = 8091;
  std::string config_path;
  std::string access_token;  // made from the kernel's random source at Start when empty
  bool open_browser = true;

  // Serves until ctx ends (no error after that shutdown). A host that is not
  // a loopback address is refused.
  Status Start(const Context& ctx, const std::function<void(int port)>& on_listening = {});
};

}  // namespace tarnwick::configweb
