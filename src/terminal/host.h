// The toolkits' host over running terminals and an inbox: what app/ hands
// every built-in toolkit it builds.
#pragma once

#include "terminal/inbox.h"
#include "toolkit/host.h"

namespace tarnwick::terminal {

// A host whose terminals are those the source lists when asked (the
// running ones) and whose agent events go to inbox, which must outlive it.
toolkit::ToolkitHost HostOver(Inbox::TerminalSource terminals, Inbox& inbox);

}  // namespace tarnwick::terminal
