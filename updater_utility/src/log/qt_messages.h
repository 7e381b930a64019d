// Qt's own messages (warnings from QtNetwork and the like) go to the program's log: never to
// the terminal, where they would land on the progress line, nor to standard error.
#pragma once

namespace qt_messages {

// Installs the one message handler; call once at start, after the log is set up. A build
// without Qt has nothing to route.
void routeToLog();

}  // namespace qt_messages
