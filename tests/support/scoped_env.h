// Environment variables changed for one scope. Each variable goes back to the value it had
// before the first change (or is unset again) when the object goes; other cases of the same
// program, and children started later, see the environment as it was.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets one variable at once; a null or missing value unsets it.
  ScopedEnv(const std::string& name, const char* value) { set(name, value); }
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const char* value);
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support
