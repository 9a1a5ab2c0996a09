/*
 * Starts a shell script as an MCP server that answers the handshake and then stays silent, and
 * checks that building a client on it ends in an error.
 */
#include "mcpclient/external.h"

#include <gtest/gtest.h>

namespace tarnwick::mcpclient {
namespace {

using namespace std::chrono_literals;

// A server that completes the handshake and then never answers again.
TEST(ExternalTest, ToolListingHasADeadline) {
  // The read makes the reply wait for the client's first line.
  const char* script =
      "read line; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":\"2025-06-18\","
      "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"mute\",\"version\":\"1\"}}}'; exec sleep 30";
  ExternalOptions options{.command = "sh", .args = {"-c", script}};
  options.attempts = 1;
  options.connect_timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<ExternalClient>> client = ExternalClient::New(options);
  ASSERT_FALSE(client.ok());
  EXPECT_NE(client.error().ToString().find("failed to fetch tools: no answer within"), std::string::npos)
      << client.error().ToString();
  // Far below the script's 30s sleep, so waiting for the server to exit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace tarnwick::mcpclient
