// settings_scan PLAIN_LIST PROGRAM...: fails when any setting's plain text (or, for the log
// key, its raw bytes) occurs in a program file. Values shorter than 8 bytes are too common
// to prove anything and are skipped; every PEM line of a bundle is searched on its own.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string fromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::pair<std::string, std::string>> needles(const std::string& name, const std::string& value) {
  std::vector<std::pair<std::string, std::string>> out;
  if (value.find("-----BEGIN") != std::string::npos) {
    std::istringstream lines(value);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.size() >= 16 && line.find("-----") == std::string::npos) out.emplace_back(name + " (PEM line)", line);
    }
    return out;
  }
  if (value.size() >= 8) out.emplace_back(name, value);
  if (name == "LogKey") out.emplace_back(name + " (raw bytes)", fromHex(value));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: settings_scan PLAIN_LIST PROGRAM...\n";
    return 2;
  }
  std::ifstream list(argv[1]);
  std::vector<std::pair<std::string, std::string>> all;
  std::string name, hex;
  while (list >> name) {
    hex.clear();
    std::getline(list, hex);
    hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
    auto found = needles(name, fromHex(hex));
    all.insert(all.end(), found.begin(), found.end());
  }
  if (all.empty()) {
    std::cerr << "no settings to look for\n";
    return 2;
  }
  int hits = 0;
  for (int i = 2; i < argc; ++i) {
    std::ifstream file(argv[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.empty()) {
      std::cerr << "cannot read " << argv[i] << "\n";
      return 2;
    }
    for (const auto& [label, needle] : all) {
      if (bytes.find(needle) != std::string::npos) {
        std::cerr << argv[i] << ": holds " << label << " in clear\n";
        ++hits;
      }
    }
    std::cout << argv[i] << ": " << all.size() << " values searched\n";
  }
  return hits == 0 ? 0 : 1;
}
