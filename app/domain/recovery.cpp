/*
 * Builds and validates the owner and the record that let an interrupted task be resumed, and
 * prints them with the private parts redacted. The two factories only fill a field set, one with a
 * material and the other with a ticket, and hand it to the record's constructor, where the
 * record's checks sit. The first check that fails throws std::invalid_argument.
 */
#include "app/domain/recovery.h"

#include <stdexcept>

#include "app/domain/repr.h"
#include "app/domain/text.h"
#include "app/domain/uuid.h"

namespace velko::domain {
namespace {

// Limits count characters rather than bytes: 128 characters of three bytes each make 384 bytes and
// still fit a limit of 128.
std::size_t chars(const std::string& s) { return text::utf8_length(s); }

}  // namespace

RecoveryOwner::RecoveryOwner(std::string kind, std::string key) : _kind(std::move(kind)), _key(std::move(key)) {
  if (_kind != "user" && _kind != "machine") throw std::invalid_argument("invalid recovery owner kind");
  // Well-formedness is tested before the count, so the length is only taken of valid UTF-8.
  if (_key.empty() || !text::is_valid_utf8(_key) || chars(_key) > 128) {
    throw std::invalid_argument("invalid recovery owner key");
  }
}

RecoveryOwner RecoveryOwner::user(std::string subject_id) { return RecoveryOwner("user", std::move(subject_id)); }

RecoveryOwner RecoveryOwner::machine(std::string machine_digest) {
  return RecoveryOwner("machine", std::move(machine_digest));
}

std::string RecoveryOwner::repr() const { return "RecoveryOwner(kind=" + repr::quoted(_kind) + ", key=<redacted>)"; }

// The checks read _f, since the parameter has already been moved from.
RecoveryRecord::RecoveryRecord(Fields fields) : _f(std::move(fields)) {
  const auto canonical = uuid::parse_uuid(_f.task_id);
  if (!canonical) throw std::invalid_argument("invalid recovery task id");
  // Only a copy is lower-cased. The stored id keeps its case, so records whose ids differ only in
  // case compare unequal.
  if (text::ascii_lower(_f.task_id) != *canonical) throw std::invalid_argument("recovery task id must be canonical");

  if (!text::is_valid_utf8(_f.material) || !text::is_valid_utf8(_f.recovery_ticket) ||
      !text::is_valid_utf8(_f.filename_stem)) {
    throw std::invalid_argument("invalid recovery payload");
  }
  // Equal answers mean that both are filled or both are blank. A material with an empty ticket
  // gives false == true and passes; two filled texts give false == false and throw.
  if (text::is_blank(_f.material) == text::is_blank(_f.recovery_ticket)) {
    throw std::invalid_argument("invalid recovery payload");
  }
  if (chars(_f.material) > MAX_MATERIAL_CHARS) throw std::invalid_argument("recovery material is too large");
  if (chars(_f.recovery_ticket) > MAX_TICKET_CHARS) throw std::invalid_argument("recovery ticket is too large");
  if (chars(_f.filename_stem) > MAX_STEM_CHARS) throw std::invalid_argument("recovery filename stem is too large");

  // The folder is judged as text only; nothing here looks at the disk, so it need not exist.
  const std::string folder = _f.output_dir.string();
  if (folder.empty() || chars(folder) > MAX_OUTPUT_DIR_CHARS) {
    throw std::invalid_argument("invalid recovery output directory");
  }
  // Instants are compared, not wall clocks: created 08:00+08:00 with expiry 00:30Z passes, being
  // 30 minutes later. Equal instants are refused.
  if (!(_f.expires_at > _f.created_at)) throw std::invalid_argument("invalid recovery expiry");
}

// Expiry is derived from the same reading as the creation time, so the span is exactly seven days:
// 1 March 08:00 gives 8 March 08:00 at the same offset. The ticket stays empty, so a blank
// material fails the payload check.
RecoveryRecord RecoveryRecord::create(CreateOptions options) {
  const OffsetDateTime created = options.now.value_or(OffsetDateTime::now());
  return RecoveryRecord(Fields{
      .task_id = std::move(options.task_id),
      .material = std::move(options.material),
      .output_dir = std::move(options.output_dir),
      .owner = std::move(options.owner),
      .created_at = created,
      .expires_at = created + RECOVERY_TTL,
      .recovery_ticket = "",
      .filename_stem = std::move(options.filename_stem),
      .use_analysis_title = options.use_analysis_title,
  });
}

// Mirror image of create: the material stays empty, so the ticket must be the non-blank one.
RecoveryRecord RecoveryRecord::from_ticket(TicketOptions options) {
  const OffsetDateTime created = options.now.value_or(OffsetDateTime::now());
  return RecoveryRecord(Fields{
      .task_id = std::move(options.task_id),
      .material = "",
      .output_dir = std::move(options.output_dir),
      .owner = std::move(options.owner),
      .created_at = created,
      .expires_at = created + RECOVERY_TTL,
      .recovery_ticket = std::move(options.recovery_ticket),
      .filename_stem = std::move(options.filename_stem),
      .use_analysis_title = options.use_analysis_title,
  });
}

// The payload entry does not tell whether a material or a ticket is held; the stem and the title
// choice are left out altogether.
std::string RecoveryRecord::repr() const {
  return "RecoveryRecord(task_id=" + repr::quoted(_f.task_id) +
         ", payload=<redacted>, output_dir=<redacted>, owner=<redacted>, created_at=" +
         _f.created_at.to_iso8601() + ", expires_at=" + _f.expires_at.to_iso8601() + ")";
}

std::ostream& operator<<(std::ostream& os, const RecoveryOwner& value) { return os << value.repr(); }
std::ostream& operator<<(std::ostream& os, const RecoveryRecord& value) { return os << value.repr(); }
// The parameter is unnamed because no field is read, not even the harmless ones.
std::ostream& operator<<(std::ostream& os, const RecoveryRecord::Fields&) { return os << "RecoveryRecord::Fields(<redacted>)"; }
std::ostream& operator<<(std::ostream& os, const RecoveryRecord::CreateOptions&) {
  return os << "RecoveryRecord::CreateOptions(<redacted>)";
}
std::ostream& operator<<(std::ostream& os, const RecoveryRecord::TicketOptions&) {
  return os << "RecoveryRecord::TicketOptions(<redacted>)";
}

}  // namespace velko::domain
