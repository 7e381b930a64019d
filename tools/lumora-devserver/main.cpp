// lumora-devserver: the local demo services (configuration, packages, telemetry, DNS over
// HTTPS) on 127.0.0.1 until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "build_info.h"
#include "dev_server.h"

namespace {

#ifdef LUMORA_DEV_PKI_DIR
// The paths are formed by joining adjacent string literals, so LUMORA_DEV_PKI_DIR must itself
// expand to a quoted string.
const char* const kDefaultCert = LUMORA_DEV_PKI_DIR "/server.pem";
const char* const kDefaultKey = LUMORA_DEV_PKI_DIR "/server.key";
// The usage text below contains all four of these macros unconditionally, so both branches have to
// define each of them.
#define LUMORA_CERT_USAGE "[--cert PEM --key PEM]"
#define LUMORA_CERT_NOTE "The certificates default to the development PKI of the build tree.\n"
#define LUMORA_UNTRUSTED_USAGE " [--untrusted-port N]"
#define LUMORA_UNTRUSTED_NOTE "--untrusted-port one more listener whose certificate comes from an unrelated CA\n"
#else
const char* const kDefaultCert = "";
const char* const kDefaultKey = "";
#define LUMORA_CERT_USAGE "--cert PEM --key PEM"
#define LUMORA_CERT_NOTE "--cert and --key name the server's certificate chain and its private key (PEM).\n"
#define LUMORA_UNTRUSTED_USAGE ""
#define LUMORA_UNTRUSTED_NOTE ""
#endif

const char* const kUsage =
    "usage: lumora-devserver --root DIR [--port N] " LUMORA_CERT_USAGE "\n"
    "                        [--tls12-port N]" LUMORA_UNTRUSTED_USAGE " [--quiet]\n"
    "       lumora-devserver --help | --version\n"
    "\n"
    "Serves on https://127.0.0.1:N (default 47443):\n"
    "  POST /api/config/primary|second|third  DIR/config.json, else the first DIR/*.deb described\n"
    "  GET  /packages/NAME                    files of DIR, with byte ranges\n"
    "  POST /telemetry/upload                 multipart uploads, kept in DIR/telemetry/<n>/\n"
    "  GET|POST /dns-query                    DNS over HTTPS: *.lumora.test is 127.0.0.1\n"
    "Any path can carry a fault: /fault/FAULT/PATH, FAULT one of none, status:N, notfound, empty,\n"
    "notjson, close[:N], reset[:N], stall[:N], slow[:MS], wrong, html, challenge[:1-4],\n"
    "redirect[:N].\n"
    "--tls12-port     one more listener that speaks TLS 1.2 only\n"
    LUMORA_UNTRUSTED_NOTE
    "Port 0 takes any free port; the base URL of every listener is printed on standard output.\n"
    LUMORA_CERT_NOTE;

struct Arguments {
  std::string root;
  // The usage text states this number too, so the two have to change together.
  int port = 47443;
  std::string cert = kDefaultCert;
  std::string key = kDefaultKey;
  int tls12Port = -1;      // -1: no such listener; 0: any free port
  int untrustedPort = -1;
  bool quiet = false;
};

// Accepts 0 to 65535 and leaves `port` alone on failure. The end pointer rejects text without
// digits and text such as "443x"; a number too large for long is clamped by strtol and then fails
// the range check.
bool parsePort(const char* text, int& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

// 0: run, 1: bad usage, 2: help asked for, 3: version asked for.
int parseArguments(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Takes effect as soon as it is reached: what follows is not examined, but an error in an
    // earlier argument has already ended the parse.
    if (flag == "--help" || flag == "-h") return 2;
    if (flag == "--version") return 3;
    if (flag == "--quiet") {
      args.quiet = true;
      continue;
    }
    // From here on a flag needs a value, and the next argument is taken whatever it looks like:
    // "--root --quiet" sets the root to "--quiet". When a flag is repeated, the last value stays.
    if (i + 1 >= argc) return 1;
    const char* value = argv[++i];
    if (flag == "--root") args.root = value;
    else if (flag == "--cert") args.cert = value;
    else if (flag == "--key") args.key = value;
    else if (flag == "--port") { if (!parsePort(value, args.port)) return 1; }
    else if (flag == "--tls12-port") { if (!parsePort(value, args.tls12Port)) return 1; }
    else if (flag == "--untrusted-port") { if (!parsePort(value, args.untrustedPort)) return 1; }
    else return 1;
  }
  if (args.root.empty() || args.cert.empty() || args.key.empty()) return 1;
#ifndef LUMORA_DEV_PKI_DIR
  // Its certificate comes from the build tree's unrelated CA.
  if (args.untrustedPort >= 0) return 1;
#endif
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  const int parsed = parseArguments(argc, argv, args);
  if (parsed == 3) {
    std::cout << build_info::versionText("lumora-devserver");
    return 0;
  }
  if (parsed != 0) {
    (parsed == 2 ? std::cout : std::cerr) << kUsage;
    // Requested help goes to standard output with exit code 0, bad usage to standard error with 2;
    // a listener that cannot start ends the program with 1.
    return parsed == 2 ? 0 : 2;
  }

  // The signals are taken by sigwait below; every server thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // This has to come before the first start(): a thread created earlier would keep the signals
  // unblocked, and a SIGINT delivered to it would end the process without the stop() calls.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Called from the worker threads of several servers at once. Each line is written by one fprintf
  // call, which locks the stream, so lines do not mix. --quiet silences these lines but not the
  // URLs or error messages.
  const auto log = [quiet = args.quiet](const std::string& line) {
    if (!quiet) std::fprintf(stderr, "%s\n", line.c_str());
  };
  struct Listener {
    const char* label;
    devserver::ServerOptions options;
  };
  // The inner braces fill ServerOptions by position: root, port, certificate, key, TLS 1.2 flag,
  // log. Swapping two members of the same type there would still compile and mix up the values
  // here.
  std::vector<Listener> listeners = {{"", {args.root, args.port, args.cert, args.key, false, log}}};
  if (args.tls12Port >= 0) {
    listeners.push_back({" (TLS 1.2 only)", {args.root, args.tls12Port, args.cert, args.key, true, log}});
  }
#ifdef LUMORA_DEV_PKI_DIR
  if (args.untrustedPort >= 0) {
    listeners.push_back({" (unrelated CA)",
                         {args.root, args.untrustedPort, LUMORA_DEV_PKI_DIR "/other-server.pem",
                          LUMORA_DEV_PKI_DIR "/other-server.key", false, log}});
  }
#endif

  // DevServer can be neither copied nor moved, so the vector holds pointers, which it can move as
  // it grows.
  std::vector<std::unique_ptr<devserver::DevServer>> servers;
  for (auto& listener : listeners) {
    auto server = std::make_unique<devserver::DevServer>(listener.options);
    std::string error;
    if (!server->start(error)) {
      std::cerr << "lumora-devserver: " << error << "\n";
      // Servers that are already running are stopped by their destructors when the vector goes out
      // of scope.
      return 1;
    }
    // Printed after start(), when the real port is known even for port 0 and connections are
    // accepted. endl flushes, so a program reading through a pipe sees the URL at once.
    std::cout << server->baseUrl() << listener.label << std::endl;
    servers.push_back(std::move(server));
  }

  int received = 0;
  // A signal that arrived during startup stays pending because it is blocked, and is taken here
  // immediately.
  sigwait(&signals, &received);
  std::cerr << "lumora-devserver: stopping\n";
  // The destructors call stop() again later, which then returns at once because the server is no
  // longer marked as started.
  for (auto& server : servers) server->stop();
  return 0;
}
