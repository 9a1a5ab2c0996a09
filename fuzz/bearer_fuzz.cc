// A WWW-Authenticate header and the metadata URLs an MCP server hands out:
// the challenge parser and the URL canonicalizer must take anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mcp/oauth_discovery.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  mcp::BearerChallenge c = mcp::ParseBearerChallenge(in);
  // Every value comes out of the header's bytes.
  if (c.scope.size() > in.size() || c.resource_metadata.size() > in.size()) std::abort();
  std::string canonical = mcp::CanonicalResourceUrl(in);
  // Canonical twice is canonical once.
  if (mcp::CanonicalResourceUrl(canonical) != canonical) std::abort();
  return 0;
}
