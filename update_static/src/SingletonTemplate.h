// Process-wide, once-created holder. T's constructor takes the private token so that only
// the holder can make it.
#pragma once

#include <memory>
#include <mutex>

template <class T>
class SingletonTemplate {
 public:
  static std::shared_ptr<T> getInstance() {
    std::call_once(initFlag_, [] { instance_ = std::make_shared<T>(enable_make_shared_private{}); });
    return instance_;
  }

 protected:
  struct enable_make_shared_private {};
  SingletonTemplate() = default;
  ~SingletonTemplate() = default;

 private:
  static inline std::shared_ptr<T> instance_;
  static inline std::once_flag initFlag_;
};
