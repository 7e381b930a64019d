/*
 * Sends Qt's own diagnostics into the program's log: once routeToLog has installed toLog as the
 * message handler, Qt's message type picks the log level.
 */
#include <QtGlobal>
#include <QString>

#include "log/logger.h"
#include "log/qt_messages.h"

namespace qt_messages {
namespace {

void toLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QByteArray text = message.toUtf8();
  // Qt leaves the function name null when a message carries no context, and %s must not receive
  // null.
  const char* where = context.function ? context.function : "qt";
  switch (type) {
    case QtDebugMsg:
    case QtInfoMsg: VLOG_INFO("Qt (%s): %s", where, text.constData()); break;
    case QtWarningMsg: VLOG_WARN("Qt (%s): %s", where, text.constData()); break;
    case QtCriticalMsg:
    case QtFatalMsg: VLOG_ERROR("Qt (%s): %s", where, text.constData()); break;
  }
}

}  // namespace

void routeToLog() { qInstallMessageHandler(toLog); }

}  // namespace qt_messages
