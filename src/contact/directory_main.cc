// tarnwick-directory: a contact directory for the agents on this machine (or
// a trusted network). CONTACT_TOKEN in the environment, when set, is
// required of every agent.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/flags.h"
#include "base/signals.h"
#include "config/paths.h"
#include "contact/directory.h"
#include "http/server.h"
#include "logger/logger.h"
#include "tools/listen.h"

using namespace tarnwick;

// Parses the flags, finds the token, binds the port and serves until a signal or an error. The
// exit status is 2 for bad flags, 0 when help was asked for, and 1 when the token, the listener or
// serving fails.
int main(int argc, char** argv) {
  std::string host;
  int64_t port = 0;
  FlagSet flags("tarnwick-directory");
  flags.String("host", &host, "127.0.0.1", "listen host");
  flags.Int("port", &port, 8000, "listen port");
  Status parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok()) {
    std::fprintf(stderr, "%s\nUsage of tarnwick-directory:\n%s", parsed.error().ToString().c_str(), flags.Defaults().c_str());
    return flags.help_requested() ? 0 : 2;
  }
  // The agents' default: the access token of the data directory they share.
  const char* env_token = std::getenv("CONTACT_TOKEN");
  // An empty CONTACT_TOKEN counts as unset. If config::AccessToken fails as well, the program ends
  // before it listens.
  Result<std::string> token = env_token != nullptr && *env_token != '\0' ? Result<std::string>(std::string(env_token))
                                                                        : config::AccessToken();
  if (!token.ok()) {
    std::fprintf(stderr, "tarnwick-directory: no CONTACT_TOKEN and no access token: %s\n", token.error().ToString().c_str());
    return 1;
  }
  Result<tools::Listener> listener = tools::ListenExactly(host, static_cast<int>(port));
  if (!listener.ok()) {
    std::fprintf(stderr, "tarnwick-directory: %s\n", listener.error().ToString().c_str());
    return 1;
  }
  // Read now because the listener is moved into Serve further down.
  int bound = listener->port;
  http::ServerOptions options;
  options.max_body_bytes = contact::kMaxBodyBytes;
  http::Server server(options);
  contact::Directory directory(*token);
  directory.Install(server);
  logger::LogListening("Contact directory", host, bound, "");
  if (!http::IsLoopbackHost(host)) logger::WarnExposed("Contact directory", tools::ListenAddr(host, bound));

  Context ctx = Context::WithCancel(Context::Background());
  signals::Install();
  // The handler's copy of ctx shares its cancellation with the one given to Serve, so a signal
  // cancels the context the server runs under.
  auto stop = signals::Subscribe({SIGINT, SIGTERM}, [ctx](int) { ctx.Cancel(); });
  Status served = server.Serve(ctx, std::move(listener).value());
  // An error that Serve returns after the context was cancelled belongs to a requested stop, so
  // the exit status stays 0.
  if (!served.ok() && !ctx.Done()) {
    std::fprintf(stderr, "tarnwick-directory: %s\n", served.error().ToString().c_str());
    return 1;
  }
  return 0;
}
