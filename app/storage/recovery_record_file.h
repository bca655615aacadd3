#pragma once

// One protected recovery record file: "<task id>.bin" holding a magic and the protected JSON
// payload. Only the recovery store reads and writes these files.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/domain/recovery.h"
#include "app/storage/credential_store.h"

namespace velko::storage {

// "VELKO-RECOVERY-V1" and a NUL: 18 bytes.
inline constexpr std::string_view RECOVERY_FILE_MAGIC{"VELKO-RECOVERY-V1\0", 18};
inline constexpr std::size_t RECOVERY_MAX_CIPHERTEXT_BYTES = 262144;
inline constexpr int RECOVERY_VERSION = 4;

namespace detail {

// A file that cannot be taken as a record; the store deletes it. Never leaves the store.
struct CorruptRecoveryRecord {};

// The file of a task id inside `directory`: the canonical lower-case id and ".bin". Only the
// canonical hyphenated form is accepted, in any letter case; anything else is a
// RecoveryStorageError.
std::filesystem::path recovery_record_path(const std::filesystem::path& directory,
                                           std::string_view task_id);

// True for a symbolic link or junction, and for an entry that cannot be examined.
bool is_reparse(const std::filesystem::path& path) noexcept;

// The compact JSON payload of a record (version 4), into a buffer the caller wipes.
std::string encode_recovery_payload(const domain::RecoveryRecord& record);

// The complete file content: magic and protected payload. The plain payload is wiped whatever
// happens. Failures: RecoveryStorageError for an empty or over-long protected result, or
// whatever the protector raised.
std::vector<std::uint8_t> encode_recovery_file(const domain::RecoveryRecord& record,
                                               const CredentialProtector& protector);

// Reads one listed file. Throws CorruptRecoveryRecord for a file that is not a record; a read
// failure or the protector's failure passes unchanged (the file is unreadable, not corrupt).
domain::RecoveryRecord load_recovery_file(const std::filesystem::path& path,
                                  const CredentialProtector& protector);

}  // namespace detail
}  // namespace velko::storage
