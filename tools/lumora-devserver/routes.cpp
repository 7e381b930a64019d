// The four services of the demo server.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "dns_message.h"
#include "server_impl.h"

namespace devserver {
namespace {

// config.json is read into memory in one piece, so its size is checked against this first.
constexpr std::uint64_t kConfigFileLimit = 1024 * 1024;
// Goes into the generated configuration only; a config.json in the root is sent with whatever
// subject it has.
const char* const kDemoSubject = "Lumora Demo Signer";

bool isConfigPath(const std::string& path) {
  return path == "/api/config/primary" || path == "/api/config/second" || path == "/api/config/third";
}

// Keeps only letters, digits and "-_.~", so a file name fits in one URL path segment:
// "app_1.0+b1_all.deb" becomes "app_1.0%2Bb1_all.deb". The loop variable is unsigned because
// isalnum and the shift below need a non-negative value.
std::string percentEncode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
    }
  }
  return out;
}

// Accepts names, ports and bracketed IPv6 addresses such as "[::1]:8443". Characters like "/", "@"
// and "?" are refused, since the text is pasted into a URL by publicBase.
bool isHostHeader(const std::string& host) {
  if (host.empty() || host.size() > 255) return false;
  for (unsigned char c : host) {
    if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return false;
  }
  return true;
}

std::string mediaType(const std::string& contentType) {
  // Without a ";" find gives npos and substr takes the whole text. "Application/DNS-Message ; x=1"
  // ends up as "application/dns-message".
  std::string type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type;
}

// A short stand-in for the agreement the window and lumora-install link to.
Answer privacyAgreementAnswer() {
  return textAnswer(200,
                    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<title>Lumora User Privacy Agreement (development)</title></head><body>\n"
                    "<h1>Lumora User Privacy Agreement</h1>\n"
                    "<p>This page stands in for the agreement on a development server. The downloader "
                    "sends the configuration service this machine's platform, architecture and a device "
                    "identifier derived from its machine id, and sends telemetry about each run (with "
                    "its enciphered log after a failure).</p>\n</body></html>\n",
                    "text/html; charset=utf-8");
}

bool writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // The open needs no check of its own: a stream that failed to open stays failed, and the
  // returned state shows it.
  out << content;
  return static_cast<bool>(out);
}

}  // namespace

// Chooses the answer by path first and method second, so a known path with the wrong method gets
// 405 and an unknown path 404. HEAD is handled as GET. `record` is passed on only to the DNS
// route, which adds the name and type asked for.
Answer DevServer::Impl::route(const httplib::Request& req, const std::string& path, RequestRecord& record) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  const bool post = req.method == "POST";
  static const std::string kPackages = "/packages/";
  if (isConfigPath(path)) return post ? configAnswer(req) : textAnswer(405, "POST only\n");
  if (path.compare(0, kPackages.size(), kPackages) == 0) {
    // The rest of the path is passed on unchecked here; PackageFiles::find refuses an empty name
    // or one with a further "/", which ends in 404.
    return get ? packageAnswer(req, path.substr(kPackages.size())) : textAnswer(405, "GET only\n");
  }
  if (path == "/telemetry/upload") return post ? telemetryAnswer(req) : textAnswer(405, "POST only\n");
  if (path == "/dns-query") return get || post ? dohAnswer(req, record) : textAnswer(405, "GET or POST\n");
  if (path == "/legal/privacy-agreement") return get ? privacyAgreementAnswer() : textAnswer(405, "GET only\n");
  return textAnswer(404, "not found\n");
}

std::string DevServer::Impl::publicBase(const httplib::Request& req) const {
  // Keep the name the client used (a lumora.test name reached through DNS over HTTPS, say).
  const std::string host = req.get_header_value("Host");
  // The Host value already carries the client's port, if any, so `port` is added only to the
  // fallback address.
  return "https://" + (isHostHeader(host) ? host : "127.0.0.1:" + std::to_string(port));
}

// A config.json in the root takes precedence and is sent byte for byte, without being parsed.
// Otherwise the configuration is built from the package demoPackage picks, so dropping a .deb into
// the root is enough to have one.
Answer DevServer::Impl::configAnswer(const httplib::Request& req) {
  const auto configPath = std::filesystem::path(options.root) / "config.json";
  std::string path;
  std::uint64_t size = 0;
  // find also applies the regular-file rule here: a config.json that is a symbolic link counts as
  // absent and the generated configuration is used.
  if (files.find("config.json", path, size)) {
    if (size > kConfigFileLimit) return textAnswer(500, "config.json is too large\n");
    std::ifstream in(configPath, std::ios::binary);
    return textAnswer(200, std::string(std::istreambuf_iterator<char>(in), {}), "application/json");
  }
  PackageInfo package;
  if (!files.demoPackage(package)) {
    return textAnswer(404, R"({"error":"no package in the server's root directory"})", "application/json");
  }
  // ordered_json keeps the keys in the order they are added; the plain json type would sort them.
  nlohmann::ordered_json config;
  config["version"] = package.version;
  config["url"] = publicBase(req) + "/packages/" + percentEncode(package.name);
  config["md5"] = package.md5;
  config["size"] = package.size;
  config["subject"] = nlohmann::ordered_json::array({kDemoSubject});
  return textAnswer(200, config.dump(), "application/json");
}

// Reads no file content itself: the answer names the file, offset and length, and the bytes are
// sent later from those.
Answer DevServer::Impl::packageAnswer(const httplib::Request& req, const std::string& name) {
  std::string path;
  std::uint64_t size = 0;
  if (!files.find(name, path, size)) return textAnswer(404, "no such package\n");
  // Without a Range header the text is empty, and parseRange then returns offset 0 and the full
  // size.
  const RangeRequest range = parseRange(req.get_header_value("Range"), size);
  if (range.outcome == RangeRequest::Outcome::Unsatisfiable) {
    Answer answer = textAnswer(416, "range not satisfiable\n");
    answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return answer;
  }
  Answer answer;
  answer.contentType = "application/vnd.debian.binary-package";
  answer.filePath = path;
  answer.offset = range.first;
  answer.length = range.length;
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  if (range.outcome == RangeRequest::Outcome::Partial) {
    answer.status = 206;
    // The end position is inclusive, hence the minus one: first 800 and length 200 of 1000 bytes
    // give "bytes 800-999/1000". A partial range has at least one byte, so the subtraction cannot
    // wrap.
    answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                     std::to_string(range.first + range.length - 1) + "/" +
                                                     std::to_string(size));
  }
  return answer;
}

// Stores one upload in its own numbered directory under telemetry and remembers it in `uploads`.
// The "data" part is required, the "file" part optional.
Answer DevServer::Impl::telemetryAnswer(const httplib::Request& req) {
  if (!req.is_multipart_form_data() || !req.has_file("data")) {
    return textAnswer(400, "expected a multipart form with a \"data\" part\n");
  }
  TelemetryUpload upload;
  upload.data = req.get_file_value("data").content;
  if (req.has_file("file")) {
    const auto file = req.get_file_value("file");
    upload.hasFile = true;
    upload.fileName = file.filename;
    upload.fileContent = file.content;
  }
  namespace fs = std::filesystem;
  // Held from choosing the number until the upload is recorded, so two simultaneous requests
  // cannot settle on the same directory. It also guards `uploads`.
  std::lock_guard<std::mutex> lock(mutex);
  std::error_code ec;
  const fs::path base = fs::path(options.root) / "telemetry";
  // The result is ignored on purpose of the flow below: if the base is missing, creating the
  // numbered directory fails and the client gets a 500.
  fs::create_directories(base, ec);
  // Numbering goes on after earlier runs of the server instead of overwriting them.
  int index = static_cast<int>(uploads.size()) + 1;
  while (fs::exists(base / std::to_string(index), ec)) ++index;
  const fs::path dir = base / std::to_string(index);
  // create_directory returns false for an existing directory too, so earlier contents are not
  // written over. The files get fixed names; the client's file name is kept only in the record.
  if (!fs::create_directory(dir, ec) || !writeFile(dir / "data.json", upload.data) ||
      (upload.hasFile && !writeFile(dir / "file", upload.fileContent))) {
    return textAnswer(500, "cannot store the upload\n");
  }
  upload.index = index;
  upload.directory = dir.string();
  // Reached only once everything is written, so a failed upload leaves no entry in `uploads`.
  uploads.push_back(std::move(upload));
  return textAnswer(200, R"({"status":"ok","id":)" + std::to_string(index) + "}", "application/json");
}

// POST carries the raw DNS message in the body, while GET and HEAD carry it as base64url in the
// "dns" parameter. Both forms then share the same parsing and answer.
Answer DevServer::Impl::dohAnswer(const httplib::Request& req, RequestRecord& record) {
  std::string message;
  if (req.method == "POST") {
    if (mediaType(req.get_header_value("Content-Type")) != "application/dns-message") {
      return textAnswer(415, "expected application/dns-message\n");
    }
    message = req.body;
  } else if (!req.has_param("dns") || !decodeBase64Url(req.get_param_value("dns"), message)) {
    return textAnswer(400, "expected ?dns=<base64url DNS message>\n");
  }
  DnsQuestion question;
  if (!parseDnsQuery(message, question)) return textAnswer(400, "malformed DNS message\n");
  // Set only after the message has parsed, so the request record of a malformed query gets no name
  // or type from here.
  record.dnsName = question.name;
  record.dnsType = question.type;
  Answer answer = textAnswer(200, buildDnsAnswer(question), "application/dns-message");
  answer.headers.emplace_back("Cache-Control", "max-age=60");
  return answer;
}

}  // namespace devserver
