#include "log/qt_messages.h"

namespace qt_messages {

void routeToLog() {}

}  // namespace qt_messages
