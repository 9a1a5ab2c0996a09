// Opening a URL in the user's default browser.
#pragma once

#include <string>

#include "base/result.h"

namespace tarnwick::tools {

// Starts the desktop's opener (xdg-open) for url without waiting for it;
// only a failure to start is reported. A url with a fragment (where our
// pages carry their access token) is handed over as a private local page
// that redirects to it, never on the opener's command line.
Status OpenBrowser(const std::string& url);

}  // namespace tarnwick::tools
