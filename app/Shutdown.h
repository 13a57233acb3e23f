#pragma once

class QWidget;

// The program also ends when the system asks for it, as "Beenden" ends it: SIGTERM (a service manager),
// SIGINT (Ctrl+C in a terminal) and SIGHUP (the session ends), and the window destroyed from outside
// (another X client's DestroyWindow, as "xdotool windowclose" sends), which would otherwise leave an
// invisible process that holds the port.
namespace Shutdown {

// Closes the window when one of these comes, so the event loop ends and the port and its lock file go
// with the window. The watch lasts as long as the window.
void closeOnRequest(QWidget &window);

} // namespace Shutdown
