// Listen addresses and listening sockets for the program's servers.
#pragma once

#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"

namespace tarnwick::tools {

// "host:port"; an IPv6 host is put in brackets: "[::1]:8080".
std::string ListenAddr(std::string_view host, int port);
// "http://" + ListenAddr(host, port) + path.
std::string ListenURL(std::string_view host, int port, std::string_view path);

struct Listener {
  UniqueFd fd;  // a listening TCP socket (close-on-exec)
  int port = 0;  // the port actually bound
};

// Listens on host:port exactly.
Result<Listener> ListenExactly(std::string_view host, int port);

// Listens on host:port; when that fails, on host with a port the system
// chooses. An empty host listens on every interface.
Result<Listener> ListenOnPort(std::string_view host, int port);

}  // namespace tarnwick::tools
