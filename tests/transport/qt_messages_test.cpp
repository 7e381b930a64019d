// Qt's own warnings (QtNetwork prints some after an HTTP error) reach the log, never standard
// error, where the terminal front end draws its progress line.
#include <QtGlobal>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "log/qt_messages.h"
#include "support/log_capture.h"

namespace {

// Standard error of this process while `body` runs.
template <typename Body>
std::string standardErrorOf(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return "<no pipe>";
  const int saved = dup(STDERR_FILENO);
  dup2(fds[1], STDERR_FILENO);
  close(fds[1]);
  body();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buffer[4096];
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  return text;
}

}  // namespace

TEST(QtMessages, GoToTheLogNotToStandardError) {
  test_support::LogCapture log;
  qt_messages::routeToLog();
  const std::string err = standardErrorOf([] {
    qWarning("QNetworkReplyImplPrivate::error: Internal problem, this method must only be called once.");
    qCritical("a critical one");
  });
  qInstallMessageHandler(nullptr);
  EXPECT_EQ(err, "");
  const std::string text = log.text();
  EXPECT_NE(text.find("[warning]"), std::string::npos) << text;
  EXPECT_NE(text.find("Internal problem, this method must only be called once."), std::string::npos) << text;
  EXPECT_NE(text.find("a critical one"), std::string::npos) << text;
}
