/*
 * Runs one background thread that takes the newest snapshot from a single slot and either saves it
 * or, if it is empty, clears the store. One mutex guards the slot and both flags. `_wake` tells
 * the thread of work or shutdown, and `_idle` tells waiting callers that an attempt has ended.
 */
#include "app/ui/main_window/history_writer.h"

#include <pthread.h>

namespace velko::ui {

HistoryWriter::HistoryWriter(const storage::LocalHistoryStore& store, std::function<void(bool ok)> on_result)
    : _store(store), _on_result(std::move(on_result)) {
  _thread = std::thread([this] { _loop(); });
}

HistoryWriter::~HistoryWriter() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

void HistoryWriter::submit(Snapshot newest_first) {
  {
    std::lock_guard lock(_mutex);
    _pending = std::move(newest_first);
  }
  _wake.notify_one();
}

void HistoryWriter::clear_now() {
  std::unique_lock lock(_mutex);
  _pending.reset();
  _idle.wait(lock, [this] { return !_writing; });
  // Under the lock, so no write can start before the file is gone.
  _store.clear();
}

bool HistoryWriter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(_mutex);
  return _idle.wait_for(lock, timeout, [this] { return !_writing && !_pending; });
}

void HistoryWriter::_loop() {
  pthread_setname_np(pthread_self(), "velko-history");
  std::unique_lock lock(_mutex);
  while (true) {
    _wake.wait(lock, [this] { return _stopping || _pending.has_value(); });
    // The slot is checked before the stop flag, so a snapshot still waiting at destruction is
    // written before the thread returns.
    if (!_pending) {
      if (_stopping) return;
      continue;
    }
    Snapshot snapshot = std::move(*_pending);
    _pending.reset();
    // Raised under the lock that emptied the slot; otherwise `flush` could see no work while this
    // snapshot is still unwritten.
    _writing = true;
    lock.unlock();
    bool ok = true;
    try {
      std::vector<models::DownloadTask> tasks;
      tasks.reserve(snapshot.size());
      for (const auto& task : snapshot) tasks.push_back(*task);
      snapshot.clear();
      if (tasks.empty()) {
        _store.clear();
      } else {
        _store.save(tasks);
      }
    } catch (...) {
      ok = false;
    }
    // Runs before `_writing` falls, so a successful `flush` also means the callback has returned.
    try {
      if (_on_result) _on_result(ok);
    } catch (...) {
      // Nothing may leave the thread body.
    }
    lock.lock();
    _writing = false;
    _idle.notify_all();
  }
}

}  // namespace velko::ui
