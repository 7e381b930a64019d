// Process-wide, once-created holder. T's constructor takes the private token so that only
// the holder can make it.
#pragma once

#include <memory>
#include <mutex>

template <class T>
class SingletonTemplate {
 public:
  // Creates the instance on the first call; safe under concurrent first calls.
  static std::shared_ptr<T> getInstance() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!instance_) instance_ = std::make_shared<T>(enable_make_shared_private{});
    return instance_;
  }

  // Lets go of the instance, so that the next getInstance makes a new one as a new process
  // would. For test programs that run many cases in one process; the programs never call it.
  static void resetForTesting() {
    std::lock_guard<std::mutex> lock(mutex_);
    instance_.reset();
  }

 protected:
  struct enable_make_shared_private {};
  SingletonTemplate() = default;
  ~SingletonTemplate() = default;

 private:
  static inline std::shared_ptr<T> instance_;
  static inline std::mutex mutex_;
};
