/*
 * Runs submitted jobs on a bounded set of threads and tracks each through a state object shared by
 * its queue entry and its handles. A worker takes an item, marks the state running, calls the job
 * and ends the state, which wakes waiters and then runs the callbacks. Cancelling through a handle
 * touches only the state, so the withdrawn item stays queued until a worker meets and skips it.
 * The pool's mutex guards queue, threads, idle count and stop flag; neither it nor a state's mutex
 * is held while a job or callback runs.
 */
#include "app/services/task_executor.h"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <stdexcept>
#include <utility>

namespace velko::services {

namespace detail {

// A run goes from PENDING to RUNNING to FINISHED, or straight from PENDING to CANCELLED; the last
// two are final.
enum class RunStatus { PENDING, RUNNING, FINISHED, CANCELLED };

struct RunState {
  std::mutex mutex;
  std::condition_variable changed;
  RunStatus status = RunStatus::PENDING;
  std::vector<std::function<void()>> callbacks;

  // The caller must hold mutex, which is not recursive, so it is not locked again here.
  bool is_done_locked() const {
    return status == RunStatus::FINISHED || status == RunStatus::CANCELLED;
  }

  // PENDING -> RUNNING; false when the run was withdrawn first.
  bool begin() {
    std::lock_guard lock(mutex);
    if (status != RunStatus::PENDING) return false;
    status = RunStatus::RUNNING;
    return true;
  }

  // The state is final before any callback runs, so a callback that looks at the handle
  // (a chained restart does) sees the run as ended.
  void end(RunStatus final_status) {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(mutex);
      status = final_status;
      // Taken out under the same lock that sets the status: a callback is either in this list or
      // finds the run ended in add_done_callback, so none is lost or run twice.
      pending.swap(callbacks);
    }
    changed.notify_all();
    for (auto& callback : pending) {
      try {
        callback();
      } catch (...) {
      }
    }
  }
};

}  // namespace detail

using detail::RunStatus;

bool RunHandle::done() const {
  if (!_state) return true;
  std::lock_guard lock(_state->mutex);
  return _state->is_done_locked();
}

bool RunHandle::cancelled() const {
  if (!_state) return false;
  std::lock_guard lock(_state->mutex);
  return _state->status == RunStatus::CANCELLED;
}

bool RunHandle::running() const {
  if (!_state) return false;
  std::lock_guard lock(_state->mutex);
  return _state->status == RunStatus::RUNNING;
}

bool RunHandle::cancel() {
  if (!_state) return false;
  std::vector<std::function<void()>> pending;
  {
    std::lock_guard lock(_state->mutex);
    if (_state->status == RunStatus::CANCELLED) return true;
    // RUNNING and FINISHED both end here: a job that a worker has begun cannot be withdrawn.
    if (_state->status != RunStatus::PENDING) return false;
    _state->status = RunStatus::CANCELLED;
    pending.swap(_state->callbacks);
  }
  _state->changed.notify_all();
  for (auto& callback : pending) {
    try {
      callback();
    } catch (...) {
    }
  }
  return true;
}

void RunHandle::wait() const {
  if (!_state) return;
  std::unique_lock lock(_state->mutex);
  _state->changed.wait(lock, [this] { return _state->is_done_locked(); });
}

bool RunHandle::wait_for(std::chrono::nanoseconds timeout) const {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

bool RunHandle::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!_state) return true;
  std::unique_lock lock(_state->mutex);
  return _state->changed.wait_until(lock, deadline, [this] { return _state->is_done_locked(); });
}

void RunHandle::add_done_callback(std::function<void()> callback) {
  if (!_state) {
    try {
      callback();
    } catch (...) {
    }
    return;
  }
  {
    std::lock_guard lock(_state->mutex);
    if (!_state->is_done_locked()) {
      _state->callbacks.push_back(std::move(callback));
      return;
    }
  }
  try {
    callback();
  } catch (...) {
  }
}

TaskExecutor::TaskExecutor(int max_workers, std::string thread_name_prefix)
    : _max_workers(max_workers < 1 ? 1 : max_workers), _prefix(std::move(thread_name_prefix)) {}

// Queued runs are withdrawn, but a job already running is not interrupted, so this blocks until it
// returns.
TaskExecutor::~TaskExecutor() { shutdown(true, true); }

RunHandle TaskExecutor::submit(std::function<void()> job) {
  auto state = std::make_shared<detail::RunState>();
  {
    std::lock_guard lock(_mutex);
    if (_stopping) throw std::runtime_error("cannot schedule new runs after shutdown");
    _queue.push_back(Item{state, std::move(job)});
    // The queue already holds the new item. With one idle worker and one item still unclaimed, 2 >
    // 1 starts another thread; with nothing else queued, 1 > 1 is false and the idle worker takes
    // it.
    if (_queue.size() > _idle && _threads.size() < static_cast<std::size_t>(_max_workers)) {
      const std::size_t index = _threads.size();
      _threads.emplace_back([this] { _worker_loop(); });
#if defined(__linux__)
      // Linux caps thread names at 15 bytes.
      const std::string name = (_prefix + std::to_string(index)).substr(0, 15);
      // A longer name makes the call fail instead of being shortened, hence the cut.
      pthread_setname_np(_threads.back().native_handle(), name.c_str());
#else
      (void)index;
#endif
    }
  }
  _wake.notify_one();
  return RunHandle(std::move(state));
}

void TaskExecutor::_worker_loop() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(_mutex);
      ++_idle;
      // A stopping pool still works off what is left in the queue; a worker leaves only once it is
      // empty.
      _wake.wait(lock, [this] { return _stopping || !_queue.empty(); });
      --_idle;
      if (_queue.empty()) return;  // stopping and nothing left
      item = std::move(_queue.front());
      _queue.pop_front();
    }
    if (!item.state->begin()) continue;  // withdrawn while queued
    try {
      item.job();
    } catch (...) {
    }
    // Drop the job (and what it captured) before the run counts as ended.
    item.job = nullptr;
    item.state->end(RunStatus::FINISHED);
  }
}

void TaskExecutor::shutdown(bool wait, bool cancel_queued) {
  std::deque<Item> withdrawn;
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
    if (cancel_queued) withdrawn.swap(_queue);
  }
  _wake.notify_all();
  // Done outside _mutex, because cancelling runs callbacks, and one that calls submit would lock
  // it again.
  for (auto& item : withdrawn) RunHandle(item.state).cancel();
  withdrawn.clear();
  if (!wait) return;
  // A second waiting caller stops here until the first has joined the threads, then finds _threads
  // empty.
  std::lock_guard join_lock(_join_mutex);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(_mutex);
    threads.swap(_threads);
  }
  for (auto& thread : threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a worker shutting its own pool down; it ends right after
    } else {
      thread.join();
    }
  }
}

}  // namespace velko::services
