/*
 * Turns a recovery record into the bytes of a protected file and back. Writing builds the JSON
 * text by hand, checks its encoding, hands it to the protector and puts the magic in front.
 * Reading goes the other way: entry kind, size and magic are tested before anything is
 * unprotected, then the encoding, the JSON, the exact members of its version and last the file
 * name against the id inside. Content that breaks a rule ends as CorruptRecoveryRecord, whereas a
 * failing read or protector keeps its own exception, and the store deletes files only for the
 * first kind.
 */
#include "app/storage/recovery_record_file.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <optional>
#include <set>

#include "app/domain/datetime.h"
#include "app/domain/errors.h"
#include "app/domain/text.h"
#include "app/platform/file_ops.h"

namespace velko::storage::detail {
namespace fs = std::filesystem;
using namespace velko::domain;
using nlohmann::json;

namespace {

// Plain bytes that must not outlive their use.
struct WipedText {
  std::string text;
  ~WipedText() {
    // A plain memset just before the memory is released could be optimised away; OPENSSL_cleanse
    // is not.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Accepts 32 lower-case hex digits grouped 8-4-4-4-12 by hyphens, 36 characters in all. Upper case
// fails, so the caller lowers the text first. The version and variant digits are not looked at.
bool is_canonical_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!text::is_lower_hex_digit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// JSON string escaping as the payload was always written: quotation mark, reverse solidus and
// control characters only, everything else as itself.
void append_json_string(std::string& out, std::string_view value) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : value) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the control
    // character test below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// The permitted member names by payload version, version 1 at index 0. Each version adds one name
// to the set before it, from seven names up to ten. A new payload member needs a new set here, a
// higher RECOVERY_VERSION and a wider range test in record_from_payload.
const std::array<std::set<std::string>, 4>& member_sets() {
  static const std::array<std::set<std::string>, 4> sets = [] {
    std::set<std::string> v1 = {"version", "task_id", "material", "output_dir", "owner", "created_at", "expires_at"};
    std::set<std::string> v2 = v1;
    v2.insert("recovery_ticket");
    std::set<std::string> v3 = v2;
    v3.insert("filename_stem");
    std::set<std::string> v4 = v3;
    v4.insert("use_analysis_title");
    return std::array<std::set<std::string>, 4>{v1, v2, v3, v4};
  }();
  return sets;
}

// Text members must be strings; anything else makes the file corrupt.
const std::string& text_member(const json& object, const char* name) {
  // at() throws a JSON exception for an absent name, which load_recovery_file turns into
  // corruption. The returned reference points into the object and lives no longer than it.
  const json& value = object.at(name);
  if (!value.is_string()) throw CorruptRecoveryRecord{};
  return value.get_ref<const std::string&>();
}

OffsetDateTime time_member(const json& object, const char* name) {
  const std::optional<OffsetDateTime> parsed = OffsetDateTime::parse(text_member(object, name));
  if (!parsed) throw CorruptRecoveryRecord{};
  return *parsed;
}

RecoveryRecord record_from_payload(const json& data) {
  if (!data.is_object()) throw CorruptRecoveryRecord{};
  const auto version_member = data.find("version");
  // A number written as 4.0 is a float to the parser and is refused.
  if (version_member == data.end() || !version_member->is_number_integer()) throw CorruptRecoveryRecord{};
  const std::int64_t version = version_member->get<std::int64_t>();
  // An unsigned value too large for int64 has turned negative by now, so it fails here as well.
  // The range also keeps the index into member_sets within its four entries.
  if (version < 1 || version > 4) throw CorruptRecoveryRecord{};
  std::set<std::string> names;
  for (const auto& item : data.items()) names.insert(item.key());
  // The names must match exactly, so a version 2 payload holding filename_stem is as corrupt as
  // one lacking recovery_ticket.
  if (names != member_sets()[static_cast<std::size_t>(version - 1)]) throw CorruptRecoveryRecord{};

  const json& owner_value = data.at("owner");
  if (!owner_value.is_object() || owner_value.size() != 2 || !owner_value.contains("kind") ||
      !owner_value.contains("key"))
    throw CorruptRecoveryRecord{};

  // Payloads before version 4 have no such flag and read as false.
  bool use_analysis_title = false;
  if (version >= 4) {
    const json& flag = data.at("use_analysis_title");
    if (!flag.is_boolean()) throw CorruptRecoveryRecord{};
    use_analysis_title = flag.get<bool>();
  }
  try {
    // Members newer than the payload's version are left empty: version 1 yields no ticket and no
    // stem, version 2 a ticket only. A std::invalid_argument raised while the owner or the record
    // is built counts as corruption.
    RecoveryOwner owner(text_member(owner_value, "kind"), text_member(owner_value, "key"));
    return RecoveryRecord(RecoveryRecord::Fields{
        .task_id = text_member(data, "task_id"),
        .material = text_member(data, "material"),
        .output_dir = fs::path(text_member(data, "output_dir")),
        .owner = std::move(owner),
        .created_at = time_member(data, "created_at"),
        .expires_at = time_member(data, "expires_at"),
        .recovery_ticket = version >= 2 ? text_member(data, "recovery_ticket") : std::string(),
        .filename_stem = version >= 3 ? text_member(data, "filename_stem") : std::string(),
        .use_analysis_title = use_analysis_title,
    });
  } catch (const std::invalid_argument&) {
    throw CorruptRecoveryRecord{};
  }
}

}  // namespace

fs::path recovery_record_path(const fs::path& directory, std::string_view task_id) {
  const std::string lowered = text::ascii_lower(task_id);
  // Only hex digits and hyphens get past this test, so the id cannot bring a path separator or a
  // dot into the file name.
  if (!is_canonical_uuid_text(lowered)) throw RecoveryStorageError();
  return directory / (lowered + ".bin");
}

bool is_reparse(const fs::path& path) noexcept { return platform::is_link(path); }

std::string encode_recovery_payload(const RecoveryRecord& record) {
  std::string out;
  // Writes one string member with the comma before it. `first` drops the comma for the opening
  // member of an object, as for "kind" inside the owner.
  const auto add = [&out](const char* name, std::string_view value, bool first = false) {
    if (!first) out.push_back(',');
    append_json_string(out, name);
    out.push_back(':');
    append_json_string(out, value);
  };
  // Reserved up front so the buffer that ends up wiped is the only copy it grew into.
  const std::string output_dir = platform::path_text(record.output_dir());
  out.reserve(256 + 6 * (record.material().size() + record.recovery_ticket().size() +
                         record.filename_stem().size() + output_dir.size() + record.owner().key().size() +
                         record.task_id().size()));
  out += "{\"version\":";
  // The members written here must be exactly the set member_sets holds for this version, or the
  // record could not be loaded again.
  out += std::to_string(RECOVERY_VERSION);
  add("task_id", record.task_id());
  add("material", record.material());
  add("recovery_ticket", record.recovery_ticket());
  add("filename_stem", record.filename_stem());
  out += ",\"use_analysis_title\":";
  out += record.use_analysis_title() ? "true" : "false";
  add("output_dir", output_dir);
  out += ",\"owner\":{";
  add("kind", record.owner().kind(), true);
  add("key", record.owner().key());
  out += "}";
  add("created_at", record.created_at().to_iso8601());
  add("expires_at", record.expires_at().to_iso8601());
  out += "}";
  return out;
}

std::vector<std::uint8_t> encode_recovery_file(const RecoveryRecord& record,
                                               const CredentialProtector& protector) {
  WipedText payload;
  // The returned string is moved in, so its buffer is the one wiped, also when a later step
  // throws.
  payload.text = encode_recovery_payload(record);
  // append_json_string copies bytes from 0x80 up unchecked, so malformed text in a member shows
  // only here. Once written, it would be taken for corruption at the next load and deleted.
  if (!text::is_valid_utf8(payload.text)) throw RecoveryStorageError();
  const std::vector<std::uint8_t> protected_bytes = protector.protect(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.text.data()), payload.text.size()));
  // The same upper limit as in load_recovery_file, so a file written here is never too long to be
  // read.
  if (protected_bytes.empty() || protected_bytes.size() > RECOVERY_MAX_CIPHERTEXT_BYTES)
    throw RecoveryStorageError();
  std::vector<std::uint8_t> content(RECOVERY_FILE_MAGIC.begin(), RECOVERY_FILE_MAGIC.end());
  content.insert(content.end(), protected_bytes.begin(), protected_bytes.end());
  return content;
}

RecoveryRecord load_recovery_file(const fs::path& path, const CredentialProtector& protector) {
  platform::EntryKind kind;
  try {
    kind = platform::entry_kind(path);
  } catch (...) {
    throw CorruptRecoveryRecord{};  // cannot be examined: treated like a link
  }
  // Links, folders and missing entries stop here, before anything is opened.
  if (kind != platform::EntryKind::regular) throw CorruptRecoveryRecord{};

  const std::vector<std::uint8_t> content =
      platform::read_file(path, RECOVERY_FILE_MAGIC.size() + RECOVERY_MAX_CIPHERTEXT_BYTES, true);
  // Exactly 18 bytes would be a magic with nothing behind it; the longest file accepted is 18 +
  // 262144 = 262162 bytes. The length test comes first because memcmp needs 18 bytes to read.
  if (content.size() <= RECOVERY_FILE_MAGIC.size() ||
      content.size() > RECOVERY_FILE_MAGIC.size() + RECOVERY_MAX_CIPHERTEXT_BYTES ||
      std::memcmp(content.data(), RECOVERY_FILE_MAGIC.data(), RECOVERY_FILE_MAGIC.size()) != 0)
    throw CorruptRecoveryRecord{};

  std::vector<std::uint8_t> plain_bytes =
      protector.unprotect(std::span(content).subspan(RECOVERY_FILE_MAGIC.size()));
  WipedText plain;
  plain.text.assign(plain_bytes.begin(), plain_bytes.end());
  // A vector does not clear its memory on release, so it is wiped as soon as the text holds its
  // own copy.
  OPENSSL_cleanse(plain_bytes.data(), plain_bytes.size());

  // The parser would skip a byte-order mark, which encode_recovery_payload never writes.
  if (!text::is_valid_utf8(plain.text) || plain.text.starts_with("\xEF\xBB\xBF"))
    throw CorruptRecoveryRecord{};
  json data;
  try {
    data = json::parse(plain.text);
  } catch (const json::exception&) {
    throw CorruptRecoveryRecord{};
  }
  // The lambda lets the record be initialised from inside a try block; wrong types or absent
  // members met on the way become corruption.
  RecoveryRecord record = [&] {
    try {
      return record_from_payload(data);
    } catch (const json::exception&) {
      throw CorruptRecoveryRecord{};
    }
  }();
  // The store names files in lower case whatever case the id was saved in, so a record kept
  // under an upper-case id must still match its own file.
  const std::string stem = path.stem().string();
  // A record file renamed to another task's id is refused here, so an id always leads to its own
  // record.
  if (stem != record.task_id() && stem != text::ascii_lower(record.task_id())) throw CorruptRecoveryRecord{};
  return record;
}

}  // namespace velko::storage::detail
