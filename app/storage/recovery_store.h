#pragma once

// The recovery records of unfinished tasks, one protected file each in one folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/domain/datetime.h"
#include "app/domain/recovery.h"
#include "app/storage/credential_store.h"

namespace velko::storage {

class RecoveryStore {
 public:
  virtual ~RecoveryStore() = default;
  // Stores or replaces the record of record.task_id(). Throws RecoveryStorageError.
  virtual void save(const domain::RecoveryRecord& record) = 0;
  // Stores every record, all or nothing: after a failure the records saved before it are
  // deleted again (quietly) and the failure is rethrown. By default one save after another.
  virtual void save_batch(const std::vector<domain::RecoveryRecord>& records);
  // The stored records not expired at `now` (default: the current UTC time), oldest first.
  virtual std::vector<domain::RecoveryRecord> load_all(std::optional<OffsetDateTime> now = std::nullopt) = 0;
  // Removes a task's record; a missing record is no failure. (`delete` in the design.)
  virtual void delete_record(std::string_view task_id) = 0;
  virtual void clear() = 0;
  // The records the last completed load_all found expired (and deleted); none by default.
  virtual std::vector<domain::RecoveryRecord> expired_records() const { return {}; }
  virtual std::string to_string() const { return "RecoveryStore(<redacted>)"; }
};

inline std::ostream& operator<<(std::ostream& out, const RecoveryStore& store) {
  return out << store.to_string();
}

// The entropy of recovery files: 29 ASCII bytes, distinct from the sign-in token's.
inline constexpr std::string_view RECOVERY_ENTROPY = "VelkoAiDownloader.recovery.v1";

class DpapiRecoveryStore final : public RecoveryStore {
 public:
  static constexpr std::size_t MAX_RECORDS = 100;
  static constexpr std::uintmax_t MAX_DIRECTORY_BYTES = 33554432;

  // Test seam: runs after every listing of the folder with the number of record entries found.
  using ListingObserver = std::function<void(std::size_t entries)>;

  // Touches nothing on disk. Without a protector it sets up WindowsDpapiProtector with
  // RECOVERY_ENTROPY and raises RecoveryStorageError when that fails.
  explicit DpapiRecoveryStore(std::filesystem::path directory,
                              std::shared_ptr<const CredentialProtector> protector = nullptr,
                              ListingObserver on_listing = {});

  void save(const domain::RecoveryRecord& record) override;
  // Lists the folder once and syncs it once for the whole batch; each record meets the limits
  // it would have met saved alone after the ones before it, all checked before the first file
  // is written. The records are encrypted, written, synced and renamed on a few threads side
  // by side; the call returns once all of them and the folder's sync are done.
  void save_batch(const std::vector<domain::RecoveryRecord>& records) override;
  // Purges expired and corrupt files, skips unreadable ones (they stay). Throws
  // RecoveryStorageError when the folder itself is a link, not a folder or cannot be listed.
  std::vector<domain::RecoveryRecord> load_all(std::optional<OffsetDateTime> now = std::nullopt) override;
  void delete_record(std::string_view task_id) override;
  void clear() override;
  std::vector<domain::RecoveryRecord> expired_records() const override { return _expired_records; }
  std::string to_string() const override { return "DpapiRecoveryStore(<redacted>)"; }

 private:
  class FolderTally;

  FolderTally _ensure_directory() const;
  // The record's file content for `target`; refuses a target that is neither missing nor a
  // plain file.
  std::vector<std::uint8_t> _encode_for(const std::filesystem::path& target, const domain::RecoveryRecord& record) const;
  std::vector<std::filesystem::path> _list_record_entries() const;

  std::filesystem::path _directory;
  std::shared_ptr<const CredentialProtector> _protector;
  ListingObserver _on_listing;
  std::vector<domain::RecoveryRecord> _expired_records;
};

// Holds nothing and refuses every save, so no batch can be created without recovery.
class UnavailableRecoveryStore final : public RecoveryStore {
 public:
  void save(const domain::RecoveryRecord& record) override;
  std::vector<domain::RecoveryRecord> load_all(std::optional<OffsetDateTime> = std::nullopt) override {
    return {};
  }
  void delete_record(std::string_view) override {}
  void clear() override {}
  std::string to_string() const override { return "UnavailableRecoveryStore(<redacted>)"; }
};

}  // namespace velko::storage
