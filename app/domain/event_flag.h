#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velko {

// A flag that any thread may set, clear, test or wait on (pause, cancel, batch pacing).
class EventFlag {
 public:
  EventFlag() = default;
  EventFlag(const EventFlag&) = delete;
  EventFlag& operator=(const EventFlag&) = delete;

  void set() {
    {
      std::lock_guard lock(_mutex);
      _set = true;
    }
    _changed.notify_all();
  }

  void clear() {
    std::lock_guard lock(_mutex);
    _set = false;
  }

  bool is_set() const {
    std::lock_guard lock(_mutex);
    return _set;
  }

  // Waits until the flag is set; true when it is set on return.
  bool wait() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [this] { return _set; });
    return true;
  }

  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, timeout, [this] { return _set; });
  }

 private:
  mutable std::mutex _mutex;
  std::condition_variable _changed;
  bool _set = false;
};

}  // namespace velko
