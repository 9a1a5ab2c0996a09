/*
 * Opens listening TCP sockets and formats the addresses that go with them. ListenExactly and
 * ListenOnPort both go through Listen, which resolves the host, binds one socket and reads back
 * the real port; they differ in what they do when that fails. Callers should build addresses from
 * Listener.port rather than from the port they asked for, as the two can differ.
 */
#include "tools/listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace tarnwick::tools {

namespace {

Result<Listener> Listen(std::string_view host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE matters only for a null host, where it yields the wildcard address instead of
  // loopback.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host_text.empty() ? nullptr : host_text.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) return Error(std::string("lookup ") + host_text + ": " + ::gai_strerror(rc));
  // Frees the list on every return path; pick points into it, so owned has to live until bind is
  // done.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(found, ::freeaddrinfo);

  // Every interface: prefer one dual-stack IPv6 socket.
  const addrinfo* pick = found;
  // With no IPv6 entry in the list, or with a host given, the first address found is used.
  if (host_text.empty()) {
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET6) pick = a;
    }
  }
  UniqueFd fd(::socket(pick->ai_family, pick->ai_socktype | SOCK_CLOEXEC, pick->ai_protocol));
  if (!fd.valid()) return Error::FromErrno(errno, "socket");
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // IPV6_V6ONLY has to be cleared before bind for the socket to take IPv4 connections too. A host
  // given by name or address keeps the system's setting.
  if (pick->ai_family == AF_INET6 && host_text.empty()) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), pick->ai_addr, pick->ai_addrlen) != 0) return Error::FromErrno(errno, "bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return Error::FromErrno(errno, "listen");

  // Asks the socket for its port, since binding to port 0 lets the system choose one.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  int bound_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return Listener{std::move(fd), bound_port};
}

}  // namespace

std::string ListenAddr(std::string_view host, int port) {
  std::string out;
  // A colon can only mean an IPv6 address here, so the host must come without a port or brackets
  // of its own.
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

std::string ListenURL(std::string_view host, int port, std::string_view path) {
  return "http://" + ListenAddr(host, port) + std::string(path);
}

Result<Listener> ListenExactly(std::string_view host, int port) {
  Result<Listener> l = Listen(host, port);
  if (!l.ok()) return std::move(l).error().Wrap("listen on " + ListenAddr(host, port));
  return l;
}

Result<Listener> ListenOnPort(std::string_view host, int port) {
  Result<Listener> first = Listen(host, port);
  // Port 0 already asks for a port of the system's choice, so a second attempt would only repeat
  // the first.
  if (first.ok() || port == 0) {
    if (!first.ok()) return std::move(first).error().Wrap("listen on " + ListenAddr(host, port));
    return first;
  }
  // Any failure leads here, not just a port in use. If this attempt fails as well, its error is
  // the one reported.
  Result<Listener> fallback = Listen(host, 0);
  if (!fallback.ok()) return std::move(fallback).error().Wrap("listen on " + ListenAddr(host, 0));
  return fallback;
}

}  // namespace tarnwick::tools
