// A client's proof of identity at a token endpoint without a shared secret:
// a short-lived JWT signed with the client's private key (RFC 7523,
// "private_key_jwt"). ES256 for a P-256 key, RS256 for an RSA key.
#pragma once

#include <string>

#include "base/result.h"

namespace tarnwick::mcp {

// The assertion for client_id at the authorization server `audience`, valid
// for a minute, signed with the PEM private key in key_file. Errors name the
// file, never its content.
Result<std::string> ClientAssertion(const std::string& key_file, const std::string& client_id,
                                    const std::string& audience);

}  // namespace tarnwick::mcp
