#include "app/storage/recovery_store.h"

#include <algorithm>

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

// Every entry named like a record file: files, folders and links alike.
std::vector<fs::path> list_record_entries(const fs::path& directory) {
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (has_record_suffix(entry.path().filename().string())) entries.push_back(entry.path());
  }
  return entries;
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

}  // namespace

void RecoveryStore::save_batch(const std::vector<RecoveryRecord>& records) {
  save_all_or_none(*this, records, [this](const RecoveryRecord& record) { save(record); }, [] {});
}

DpapiRecoveryStore::DpapiRecoveryStore(fs::path directory,
                                       std::shared_ptr<const CredentialProtector> protector)
    : _directory(std::move(directory)) {
  if (protector) {
    _protector = std::move(protector);
  } else {
    _protector = guarded([] {
      return std::make_shared<const WindowsDpapiProtector>(
          WindowsDpapiProtector::Options{.entropy = std::string(RECOVERY_ENTROPY), .backend = nullptr});
    });
  }
}

void DpapiRecoveryStore::_ensure_directory(const fs::path& target) const {
  if (detail::is_reparse(_directory)) throw RecoveryStorageError();
  if (platform::entry_kind(_directory) != platform::EntryKind::missing)
    require_plain_directory(_directory);
  fs::create_directories(_directory);
  const std::vector<fs::path> entries = list_record_entries(_directory);
  const bool replacing = std::any_of(entries.begin(), entries.end(), [&](const fs::path& entry) {
    return entry.filename() == target.filename();
  });
  if (entries.size() >= MAX_RECORDS && !replacing) throw RecoveryStorageError();
  std::uintmax_t total = 0;
  for (const fs::path& entry : entries) {
    if (detail::is_reparse(entry) || platform::entry_kind(entry) != platform::EntryKind::regular) continue;
    total += platform::file_size(entry);
  }
  if (total > MAX_DIRECTORY_BYTES) throw RecoveryStorageError();
}

void DpapiRecoveryStore::_write(const RecoveryRecord& record, bool sync_directory) {
  const fs::path target = detail::recovery_record_path(_directory, record.task_id());
  _ensure_directory(target);
  const platform::EntryKind kind = platform::entry_kind(target);
  if (detail::is_reparse(target) ||
      (kind != platform::EntryKind::missing && kind != platform::EntryKind::regular))
    throw RecoveryStorageError();
  const std::vector<std::uint8_t> content = detail::encode_recovery_file(record, *_protector);
  platform::AtomicWriteOptions options;
  options.sync_directory = sync_directory;
  platform::write_file_atomically(target, std::span<const std::uint8_t>(content), options);
}

void DpapiRecoveryStore::save(const RecoveryRecord& record) {
  guarded([&] { _write(record, true); });
}

void DpapiRecoveryStore::save_batch(const std::vector<RecoveryRecord>& records) {
  if (records.empty()) return;
  // One folder sync for the whole batch.
  save_all_or_none(
      *this, records, [this](const RecoveryRecord& record) { guarded([&] { _write(record, false); }); },
      [this] { guarded([&] { platform::sync_directory(_directory); }); });
}

std::vector<RecoveryRecord> DpapiRecoveryStore::load_all(std::optional<OffsetDateTime> now) {
  _expired_records.clear();
  const OffsetDateTime reference = now ? *now : OffsetDateTime::now();
  return guarded([&] {
    // A folder that leads nowhere (a dangling link included) holds no records.
    if (!platform::exists_following_links(_directory)) return std::vector<RecoveryRecord>{};
    require_plain_directory(_directory);

    std::vector<fs::path> entries = list_record_entries(_directory);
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
    for (const fs::path& entry : list_record_entries(_directory)) {
      if (detail::is_reparse(entry) || platform::entry_kind(entry) != platform::EntryKind::regular) continue;
      platform::remove_entry(entry);
    }
  });
}

void UnavailableRecoveryStore::save(const RecoveryRecord&) { throw RecoveryStorageError(); }

}  // namespace velko::storage
