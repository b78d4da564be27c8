// One tray per session. The first tray of a session holds a named mutex in
// the session's namespace; a second start finds the first one's window,
// asks it to bring its settings dialog forward, and ends without creating a
// proxy. The service's processes never take part.
#pragma once

namespace tray {

// Takes the session's tray mutex (held until the process ends); false when
// another tray of this session holds it.
bool ClaimSingleInstance();

// In a second tray: asks the first to show its settings dialog (or to
// bring forward the window it shows); says "already running" when the
// first one's window does not appear in time. The exit code.
int HandOverToFirstInstance();

}  // namespace tray
