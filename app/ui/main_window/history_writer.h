#pragma once

// Writes the local history off the GUI thread. Each hand-off replaces the one still waiting,
// so a burst of task updates costs one write of the latest list; a flush waits until the
// latest list is on disk. The store forces every write to the disk, which can take far
// longer than a frame, so the GUI thread never waits for it during normal work.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/models/task_state.h"
#include "app/storage/local_history.h"

namespace velko::ui {

class HistoryWriter {
 public:
  // `on_result` runs on the writer's thread after every attempt: true when it worked.
  HistoryWriter(const storage::LocalHistoryStore& store, std::function<void(bool ok)> on_result);
  // Writes what is still waiting, then ends the thread.
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  using Snapshot = std::vector<std::shared_ptr<const models::DownloadTask>>;

  // The whole history, newest first; an empty list deletes the file. The tasks are copied
  // for the store on the writer's thread.
  void submit(Snapshot newest_first);
  // Drops what is waiting, waits for a write in progress, then deletes the file on the
  // calling thread; the store's failure reaches the caller.
  void clear_now();
  // True once everything handed off so far has been attempted.
  bool flush(std::chrono::milliseconds timeout);

 private:
  void _loop();

  const storage::LocalHistoryStore& _store;
  std::function<void(bool)> _on_result;
  std::mutex _mutex;
  std::condition_variable _wake;
  std::condition_variable _idle;
  std::optional<Snapshot> _pending;
  bool _writing = false;
  bool _stopping = false;
  std::thread _thread;
};

}  // namespace velko::ui
