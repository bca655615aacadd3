#pragma once

// What is needed to resume one interrupted task: either the pasted material or a recovery
// ticket, the output folder, the owner, the creation and expiry times and the file-naming
// choices. Owners and records validate themselves on construction (std::invalid_argument with
// the texts below); their text forms never show the material, ticket, stem, folder or key.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "app/domain/datetime.h"

namespace velko::domain {

// How long a record made by create / from_ticket stays valid.
inline constexpr std::chrono::days RECOVERY_TTL{7};

// Who may resume a task. kind is exactly "user" or "machine" ("invalid recovery owner kind");
// key has 1..128 characters, kept unchanged ("invalid recovery owner key").
class RecoveryOwner {
 public:
  RecoveryOwner(std::string kind, std::string key);
  // Kind "user" keyed by the account's subject id (or its e-mail alias).
  static RecoveryOwner user(std::string subject_id);
  // Kind "machine" keyed by the revealed machine digest text.
  static RecoveryOwner machine(std::string machine_digest);

  const std::string& kind() const noexcept { return _kind; }
  const std::string& key() const noexcept { return _key; }

  bool operator==(const RecoveryOwner&) const = default;
  // RecoveryOwner(kind='user', key=<redacted>)
  std::string repr() const;

 private:
  std::string _kind{};
  std::string _key{};
};

// Checks, in order: task_id reads as a UUID ("invalid recovery task id") and, lower-cased, is
// its canonical 8-4-4-4-12 text ("recovery task id must be canonical"; upper case passes and is
// kept); texts well-formed ("invalid recovery payload"); exactly one of material and
// recovery_ticket non-blank ("invalid recovery payload"); material <= 20000 characters
// ("recovery material is too large"), ticket <= 8192 ("recovery ticket is too large"), stem
// <= 180 ("recovery filename stem is too large"); output_dir text of 1..4096 characters
// ("invalid recovery output directory"); expires_at later than created_at ("invalid recovery
// expiry").
class RecoveryRecord {
 public:
  static constexpr std::size_t MAX_MATERIAL_CHARS = 20000;
  static constexpr std::size_t MAX_TICKET_CHARS = 8192;
  static constexpr std::size_t MAX_STEM_CHARS = 180;
  static constexpr std::size_t MAX_OUTPUT_DIR_CHARS = 4096;

  struct Fields {
    std::string task_id{};
    std::string material{};
    std::filesystem::path output_dir{};
    RecoveryOwner owner;
    OffsetDateTime created_at{};
    OffsetDateTime expires_at{};
    std::string recovery_ticket{};
    std::string filename_stem{};
    bool use_analysis_title = false;

    bool operator==(const Fields&) const = default;
  };
  explicit RecoveryRecord(Fields fields);

  struct CreateOptions {
    std::string task_id{};
    std::string material{};
    std::filesystem::path output_dir{};
    RecoveryOwner owner;
    std::optional<OffsetDateTime> now{};  // absent: the current time in UTC
    std::string filename_stem{};
    bool use_analysis_title = false;
  };
  // A record holding a material, valid for RECOVERY_TTL from `now`.
  static RecoveryRecord create(CreateOptions options);

  struct TicketOptions {
    std::string task_id{};
    std::string recovery_ticket{};
    std::filesystem::path output_dir{};
    RecoveryOwner owner;
    std::optional<OffsetDateTime> now{};
    std::string filename_stem{};
    bool use_analysis_title = false;
  };
  // A record holding a recovery ticket, valid for RECOVERY_TTL from `now`.
  static RecoveryRecord from_ticket(TicketOptions options);

  const std::string& task_id() const noexcept { return _f.task_id; }
  const std::string& material() const noexcept { return _f.material; }
  const std::filesystem::path& output_dir() const noexcept { return _f.output_dir; }
  const RecoveryOwner& owner() const noexcept { return _f.owner; }
  const OffsetDateTime& created_at() const noexcept { return _f.created_at; }
  const OffsetDateTime& expires_at() const noexcept { return _f.expires_at; }
  const std::string& recovery_ticket() const noexcept { return _f.recovery_ticket; }
  const std::string& filename_stem() const noexcept { return _f.filename_stem; }
  bool use_analysis_title() const noexcept { return _f.use_analysis_title; }
  // The fields, for a changed copy (e.g. another filename_stem).
  const Fields& fields() const noexcept { return _f; }

  bool operator==(const RecoveryRecord&) const = default;
  // RecoveryRecord(task_id='...', payload=<redacted>, output_dir=<redacted>, owner=<redacted>,
  // created_at=<ISO 8601>, expires_at=<ISO 8601>)
  std::string repr() const;

 private:
  Fields _f;
};

std::ostream& operator<<(std::ostream& os, const RecoveryOwner& value);
std::ostream& operator<<(std::ostream& os, const RecoveryRecord& value);
// Field sets print redacted: material, ticket, folder and owner key are never shown.
std::ostream& operator<<(std::ostream& os, const RecoveryRecord::Fields& value);
std::ostream& operator<<(std::ostream& os, const RecoveryRecord::CreateOptions& value);
std::ostream& operator<<(std::ostream& os, const RecoveryRecord::TicketOptions& value);

}  // namespace velko::domain

// Over kind and key, so owners can be kept in hashed sets.
template <>
struct std::hash<velko::domain::RecoveryOwner> {
  std::size_t operator()(const velko::domain::RecoveryOwner& owner) const noexcept {
    const std::size_t h = std::hash<std::string>{}(owner.kind());
    return h ^ (std::hash<std::string>{}(owner.key()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
