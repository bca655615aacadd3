#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velko::services {

namespace detail {
struct RunState;
}

// Handle of one submitted run: tells whether it ended, waits for it, withdraws it while it is
// still queued, and runs callbacks once it ends. Copies share the same run.
class RunHandle {
 public:
  RunHandle() = default;

  bool valid() const noexcept { return static_cast<bool>(_state); }
  // True once the run finished or was withdrawn.
  bool done() const;
  bool cancelled() const;
  bool running() const;
  // Withdraws the run if no worker has taken it yet; true when it is (now) withdrawn.
  bool cancel();
  void wait() const;
  // True when the run is done on return.
  bool wait_for(std::chrono::nanoseconds timeout) const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // Runs `callback` once the run has ended: at once on this thread when it already has,
  // otherwise on the thread that ends it. Exceptions from callbacks are swallowed.
  void add_done_callback(std::function<void()> callback);

  friend bool operator==(const RunHandle&, const RunHandle&) = default;

 private:
  friend class TaskExecutor;
  explicit RunHandle(std::shared_ptr<detail::RunState> state) : _state(std::move(state)) {}
  std::shared_ptr<detail::RunState> _state;
};

// A first-in, first-out worker pool on std::thread. Threads are started when needed, up to
// the worker count, and reused. The destructor shuts down and joins every thread.
class TaskExecutor {
 public:
  explicit TaskExecutor(int max_workers, std::string thread_name_prefix = "velko-download");
  ~TaskExecutor();
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  int max_workers() const noexcept { return _max_workers; }

  // Queues `job`; throws std::runtime_error once shut-down has begun. An exception that
  // leaves the job is swallowed: the run still counts as finished.
  RunHandle submit(std::function<void()> job);

  // Stops taking runs. With `cancel_queued`, runs that no worker has taken are withdrawn.
  // With `wait`, returns after every worker thread has ended (never call it from a worker).
  void shutdown(bool wait = true, bool cancel_queued = true);

 private:
  struct Item {
    std::shared_ptr<detail::RunState> state;
    std::function<void()> job;
  };

  void _worker_loop();

  const int _max_workers;
  const std::string _prefix;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<Item> _queue;
  std::vector<std::thread> _threads;
  std::size_t _idle = 0;
  bool _stopping = false;
  std::mutex _join_mutex;
};

}  // namespace velko::services
