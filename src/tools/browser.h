// Opening a URL in the user's default browser.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace tarnwick::tools {

// How long the redirect page below stays on disk: the browser reads it at
// once, and the token in it must not outlive that.
inline constexpr std::chrono::seconds kRedirectPageLifetime{60};

// Starts the desktop's opener (xdg-open) for url without waiting for it;
// only a failure to start is reported. A url with a fragment (where our
// pages carry their access token) is handed over as a private local page
// that redirects to it, never on the opener's command line; the page is
// removed after page_lifetime, even if we have exited by then.
Status OpenBrowser(const std::string& url, std::chrono::seconds page_lifetime = kRedirectPageLifetime);

}  // namespace tarnwick::tools
