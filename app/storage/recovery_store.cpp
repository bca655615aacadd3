#include "app/storage/recovery_store.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "app/domain/errors.h"
#include "app/domain/text.h"
#include "app/platform/file_ops.h"
#include "app/storage/recovery_record_file.h"

namespace velko::storage {
namespace fs = std::filesystem;
using namespace velko::domain;

namespace {

bool has_record_suffix(const std::string& name) {
  return name.size() >= 4 && text::ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".bin";
}

// A regular file seen without following a link; an entry that cannot be examined is none.
bool is_plain_file(const fs::path& path) noexcept {
  try {
    return platform::entry_kind(path) == platform::EntryKind::regular;
  } catch (...) {
    return false;
  }
}

// The folder must be a real folder, never reached through a link or junction.
void require_plain_directory(const fs::path& directory) {
  if (detail::is_reparse(directory) || platform::entry_kind(directory) != platform::EntryKind::directory)
    throw RecoveryStorageError();
}

template <class Body>
auto guarded(Body&& body) {
  try {
    return body();
  } catch (const RecoveryStorageError&) {
    throw;
  } catch (...) {
    throw RecoveryStorageError();
  }
}

// Saves the records with `save_one`, then runs `finish`, all or none: after a failure the
// records already saved are deleted again and the failure goes on.
template <typename SaveOne, typename Finish>
void save_all_or_none(RecoveryStore& store, const std::vector<RecoveryRecord>& records, SaveOne&& save_one,
                      Finish&& finish) {
  std::size_t saved = 0;
  try {
    for (const RecoveryRecord& record : records) {
      save_one(record);
      ++saved;
    }
    finish();
  } catch (...) {
    for (std::size_t i = 0; i < saved; ++i) {
      try {
        store.delete_record(records[i].task_id());
      } catch (...) {
        // Met again, and judged, at the next load.
      }
    }
    throw;
  }
}

// Many files written, then synced, then renamed reach the disk in far fewer trips than each
// written, synced and renamed in turn, so a batch saves its records on a few threads side by
// side, one step of every record after another.
constexpr std::size_t MAX_BATCH_WORKERS = 8;

// One step of every record: `each` runs for 0 .. count - 1, then `then` on the calling thread.
struct Phase {
  std::size_t count = 0;
  std::function<void(std::size_t)> each;
  std::function<void()> then;
};

// Runs the phases one after another, the indices of each on up to MAX_BATCH_WORKERS threads
// (the caller's among them, all started once), under the caller's file step hook. A phase
// starts once every index of the one before has ended. After a failure no further index or
// phase starts; the first failure is rethrown once every thread has stopped.
void run_in_phases(const std::vector<Phase>& phases) {
  std::size_t widest = 0;
  for (const Phase& phase : phases) widest = std::max(widest, phase.count);

  std::mutex lock;
  std::condition_variable changed;
  std::size_t opened = 0;         // phases handed to the helpers so far
  std::size_t helpers_done = 0;   // helpers through the phase last opened
  bool closing = false;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_failure;
  const auto note_failure = [&] {
    const std::lock_guard guard(lock);
    if (!first_failure) first_failure = std::current_exception();
    failed = true;
  };
  const auto work = [&](const Phase& phase) {
    while (!failed) {
      const std::size_t index = next++;
      if (index >= phase.count) return;
      try {
        phase.each(index);
      } catch (...) {
        note_failure();
      }
    }
  };
  const auto help = [&] {
    for (std::size_t p = 0; p < phases.size(); ++p) {
      {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return closing || opened > p; });
        if (closing) return;
      }
      work(phases[p]);
      const std::lock_guard guard(lock);
      ++helpers_done;
      changed.notify_all();
    }
  };

  const platform::FileStepHook& hook = platform::installed_file_step_hook();
  std::vector<std::thread> helpers;
  const std::size_t wanted = widest == 0 ? 0 : std::min(widest, MAX_BATCH_WORKERS) - 1;
  helpers.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      helpers.emplace_back([&] {
        std::optional<platform::ScopedFileStepHook> carried;
        try {
          // The caller's hook itself, not a copy, so that its state is one for every thread.
          carried.emplace(hook ? platform::FileStepHook([&hook](platform::FileStep step, const fs::path& path) {
            hook(step, path);
          })
                               : platform::FileStepHook());
        } catch (...) {
          note_failure();  // it still goes through every phase, so that none waits for it
        }
        help();
      });
    } catch (...) {
      break;  // no thread to be had: the ones running and the caller do the rest
    }
  }
  for (const Phase& phase : phases) {
    {
      const std::lock_guard guard(lock);
      next = 0;
      helpers_done = 0;
      ++opened;
    }
    changed.notify_all();
    work(phase);
    {
      std::unique_lock guard(lock);
      changed.wait(guard, [&] { return helpers_done == helpers.size(); });
    }
    if (failed) break;
    if (phase.then) {
      try {
        phase.then();
      } catch (...) {
        note_failure();
        break;
      }
    }
  }
  {
    const std::lock_guard guard(lock);
    closing = true;
  }
  changed.notify_all();
  for (std::thread& helper : helpers) helper.join();
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace

void RecoveryStore::save_batch(const std::vector<RecoveryRecord>& records) {
  save_all_or_none(*this, records, [this](const RecoveryRecord& record) { save(record); }, [] {});
}

DpapiRecoveryStore::DpapiRecoveryStore(fs::path directory,
                                       std::shared_ptr<const CredentialProtector> protector,
                                       ListingObserver on_listing)
    : _directory(std::move(directory)), _on_listing(std::move(on_listing)) {
  if (protector) {
    _protector = std::move(protector);
  } else {
    _protector = guarded([] {
      return std::make_shared<const WindowsDpapiProtector>(
          WindowsDpapiProtector::Options{.entropy = std::string(RECOVERY_ENTROPY), .backend = nullptr});
    });
  }
}

// Every entry named like a record file: files, folders and links alike.
std::vector<fs::path> DpapiRecoveryStore::_list_record_entries() const {
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(_directory)) {
    if (has_record_suffix(entry.path().filename().string())) entries.push_back(entry.path());
  }
  if (_on_listing) _on_listing(entries.size());
  return entries;
}

// The record entries of one listing and the bytes of the regular files among them. A batch
// notes every file it writes here, so each record meets the limits it would have met saved
// alone after the ones before it, without listing the folder again.
class DpapiRecoveryStore::FolderTally {
 public:
  explicit FolderTally(const std::vector<fs::path>& entries) {
    for (const fs::path& entry : entries) {
      const std::uintmax_t size = is_plain_file(entry) ? platform::file_size(entry) : 0;
      _sizes.emplace(entry.filename().native(), size);
      _total += size;
    }
  }

  void check_room_for(const fs::path& target) const {
    if (_sizes.size() >= MAX_RECORDS && !_sizes.contains(target.filename().native())) throw RecoveryStorageError();
    if (_total > MAX_DIRECTORY_BYTES) throw RecoveryStorageError();
  }

  void note_written(const fs::path& target, std::uintmax_t size) {
    std::uintmax_t& noted = _sizes[target.filename().native()];
    _total = _total - noted + size;
    noted = size;
  }

 private:
  // Folders and links count as entries of no bytes.
  std::unordered_map<fs::path::string_type, std::uintmax_t> _sizes;
  std::uintmax_t _total = 0;
};

DpapiRecoveryStore::FolderTally DpapiRecoveryStore::_ensure_directory() const {
  if (detail::is_reparse(_directory)) throw RecoveryStorageError();
  if (platform::entry_kind(_directory) != platform::EntryKind::missing)
    require_plain_directory(_directory);
  fs::create_directories(_directory);
  return FolderTally(_list_record_entries());
}

std::vector<std::uint8_t> DpapiRecoveryStore::_encode_for(const fs::path& target, const RecoveryRecord& record) const {
  // Seen without following links, so this one look refuses a link as well.
  const platform::EntryKind kind = platform::entry_kind(target);
  if (kind != platform::EntryKind::missing && kind != platform::EntryKind::regular) throw RecoveryStorageError();
  return detail::encode_recovery_file(record, *_protector);
}

void DpapiRecoveryStore::save(const RecoveryRecord& record) {
  guarded([&] {
    const fs::path target = detail::recovery_record_path(_directory, record.task_id());
    _ensure_directory().check_room_for(target);
    const std::vector<std::uint8_t> content = _encode_for(target, record);
    platform::write_file_atomically(target, std::span<const std::uint8_t>(content));
  });
}

void DpapiRecoveryStore::save_batch(const std::vector<RecoveryRecord>& records) {
  if (records.empty()) return;
  guarded([&] {
    // One listing and one folder sync for the whole batch.
    FolderTally tally = _ensure_directory();
    const std::size_t count = records.size();
    std::vector<fs::path> targets;
    targets.reserve(count);
    for (const RecoveryRecord& record : records)
      targets.push_back(detail::recovery_record_path(_directory, record.task_id()));

    // A task named twice is written once, with its last record, as saving one after another
    // would leave it.
    std::unordered_map<fs::path::string_type, std::size_t> last;
    for (std::size_t i = 0; i < count; ++i) last[targets[i].native()] = i;
    std::vector<std::size_t> writes;
    for (std::size_t i = 0; i < count; ++i) {
      if (last[targets[i].native()] == i) writes.push_back(i);
    }

    std::vector<std::vector<std::uint8_t>> contents(count);
    std::vector<std::optional<platform::StagedFile>> staged(writes.size());
    std::vector<unsigned char> renamed(writes.size(), 0);
    try {
      run_in_phases({
          {.count = count,
           .each = [&](std::size_t i) { contents[i] = _encode_for(targets[i], records[i]); },
           // Every limit is met before the first file is written.
           .then =
               [&] {
                 for (std::size_t i = 0; i < count; ++i) {
                   tally.check_room_for(targets[i]);
                   tally.note_written(targets[i], contents[i].size());
                 }
               }},
          {.count = writes.size(),
           .each =
               [&](std::size_t k) {
                 staged[k].emplace(targets[writes[k]], std::span<const std::uint8_t>(contents[writes[k]]));
               },
           .then = {}},
          {.count = writes.size(), .each = [&](std::size_t k) { staged[k]->sync(); }, .then = {}},
          {.count = writes.size(),
           .each =
               [&](std::size_t k) {
                 staged[k]->commit();
                 renamed[k] = 1;
               },
           .then = [&] { platform::sync_directory(_directory); }},
      });
    } catch (...) {
      staged.clear();  // the temporaries not renamed go
      for (std::size_t k = 0; k < writes.size(); ++k) {
        if (!renamed[k]) continue;
        try {
          delete_record(records[writes[k]].task_id());
        } catch (...) {
          // Met again, and judged, at the next load.
        }
      }
      throw;
    }
  });
}

std::vector<RecoveryRecord> DpapiRecoveryStore::load_all(std::optional<OffsetDateTime> now) {
  _expired_records.clear();
  const OffsetDateTime reference = now ? *now : OffsetDateTime::now();
  return guarded([&] {
    // A folder that leads nowhere (a dangling link included) holds no records.
    if (!platform::exists_following_links(_directory)) return std::vector<RecoveryRecord>{};
    require_plain_directory(_directory);

    std::vector<fs::path> entries = _list_record_entries();
    std::vector<std::pair<std::string, fs::path>> named;
    named.reserve(entries.size());
    for (fs::path& entry : entries)
      named.emplace_back(text::ascii_lower(entry.filename().string()), std::move(entry));
    std::stable_sort(named.begin(), named.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    if (named.size() > MAX_RECORDS) named.resize(MAX_RECORDS);

    std::vector<RecoveryRecord> records;
    std::vector<RecoveryRecord> expired;
    for (const auto& [key, path] : named) {
      std::optional<RecoveryRecord> record;
      try {
        record.emplace(detail::load_recovery_file(path, *_protector));
      } catch (const detail::CorruptRecoveryRecord&) {
        // The entry itself goes (a link, never its target); a real folder stays.
        platform::remove_entry_quietly(path);
        continue;
      } catch (...) {
        continue;  // unreadable (another user's, or damaged protection): kept for later
      }
      if (record->expires_at() <= reference) {
        platform::remove_entry_quietly(path);
        expired.push_back(std::move(*record));
      } else {
        records.push_back(std::move(*record));
      }
    }
    std::stable_sort(records.begin(), records.end(), [](const RecoveryRecord& a, const RecoveryRecord& b) {
      return a.created_at() < b.created_at();
    });
    _expired_records = std::move(expired);
    return records;
  });
}

void DpapiRecoveryStore::delete_record(std::string_view task_id) {
  guarded([&] {
    const fs::path path = detail::recovery_record_path(_directory, task_id);
    if (detail::is_reparse(path)) throw RecoveryStorageError();
    platform::remove_entry(path);
  });
}

void DpapiRecoveryStore::clear() {
  guarded([&] {
    if (!platform::exists_following_links(_directory)) return;
    require_plain_directory(_directory);
    for (const fs::path& entry : _list_record_entries()) {
      if (is_plain_file(entry)) platform::remove_entry(entry);
    }
  });
}

void UnavailableRecoveryStore::save(const RecoveryRecord&) { throw RecoveryStorageError(); }

}  // namespace velko::storage
