#include "app/transfers/checkpoint_files.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "app/domain/text.h"
#include "app/transfers/file_finalizer.h"
#include "app/transfers/posix_files.h"

namespace velko::transfers {
namespace {

namespace fs = std::filesystem;
using files::EntryKind;

constexpr std::size_t MAX_VALIDATOR_CHARS = 512;
// Far above the longest file-name stem a task holds.
constexpr std::size_t MAX_STEM_CHARS = 512;
// Far above any real metadata line; a planted huge file is not read whole.
constexpr std::size_t MAX_METADATA_BYTES = 1 << 20;

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  fs::path out = path;
  out += std::string(suffix);
  return out;
}

bool valid_fingerprint(std::string_view value) {
  return value.empty() || text::is_lower_hex(value, 64);
}

bool valid_validator(std::string_view value) {
  return text::is_valid_utf8(value) && text::utf8_length(value) <= MAX_VALIDATOR_CHARS &&
         value.find('\r') == std::string_view::npos && value.find('\n') == std::string_view::npos;
}

// Equality with a small integer the way a dynamically typed reader sees it (true == 1,
// 2.0 == 2).
bool json_equals(const nlohmann::json& value, int expected) {
  if (value.is_boolean()) return (value.get<bool>() ? 1 : 0) == expected;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return value.is_number_unsigned() ? value.get<std::uint64_t>() == std::uint64_t(expected)
                                      : value.get<std::int64_t>() == expected;
  }
  if (value.is_number_float()) return value.get<double>() == expected;
  return false;
}

bool has_exact_keys(const nlohmann::json& object, std::initializer_list<const char*> keys) {
  if (object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// A single file name in the output folder, as safe_filename makes them.
bool valid_reserved_name(std::string_view value) {
  if (value.empty()) return true;
  if (value.size() > 255 || value == "." || value == ".." || !text::is_valid_utf8(value)) return false;
  for (unsigned char c : value) {
    if (c < 0x20 || c == '/' || c == '\\') return false;
  }
  return true;
}

// The stem an earlier build noted beside the reserved name; checked as that build did, so the
// same files load.
bool valid_reserved_stem(std::string_view value) {
  return text::is_valid_utf8(value) && text::utf8_length(value) <= MAX_STEM_CHARS;
}

// An empty regular file, never a link: what a reservation is until it is filled.
bool is_empty_regular_file(const fs::path& path) {
  return files::entry_kind(path) == EntryKind::regular && files::size_nofollow(path) == 0;
}

// The last extension of a file name, dot included, as a path's suffix gives it.
std::string name_suffix(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

fs::path without_suffix(const fs::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  return path.parent_path() / name;
}

// The stem a download's publication allocates its name from; none for a download published
// onto its checkpoint destination, which reserves nothing.
std::optional<std::string_view> publication_stem(const TransferCommand& command) {
  if (command.checkpoint_stem.empty()) return std::nullopt;
  return command.filename_stem;
}

// The checkpoint with its reserved name kept only when publication could have made it in the
// folder for the stem and the partial's extension; otherwise it counts as never noted.
TransferCheckpoint owned_reservation(TransferCheckpoint checkpoint, const fs::path& folder,
                                     const fs::path& partial, std::optional<std::string_view> stem) {
  const std::string extension = name_suffix(without_suffix(partial, ".part").filename().string());
  if (stem && !checkpoint.reserved_name.empty() &&
      is_allocation_name(folder, *stem, extension, checkpoint.reserved_name)) {
    return checkpoint;
  }
  checkpoint.reserved_name.clear();
  return checkpoint;
}

// The reservation an earlier attempt made and did not fill: the owned name, while it is still an
// empty regular file (never a link).
std::optional<fs::path> empty_reservation(const fs::path& folder, const TransferCheckpoint& owned) {
  if (owned.reserved_name.empty()) return std::nullopt;
  fs::path reserved = folder / owned.reserved_name;
  if (!is_empty_regular_file(reserved)) return std::nullopt;
  return reserved;
}

// The folder's real path and the name: one key for every spelling of a reservation's path.
fs::path reservation_key(const fs::path& path) {
  std::error_code error;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::path real = fs::weakly_canonical(folder, error);
  if (error) real = fs::absolute(folder, error).lexically_normal();
  if (error) real = folder.lexically_normal();
  return real / path.filename();
}

// The reservations that downloads of this process are filling or removing right now, each with
// the partial of the download that holds it. A note in a download's metadata may outlive the
// file it named (left by an earlier build, or the file deleted by hand), and then name another
// download's reservation: a name held here by another download is never taken, filled or
// removed, whatever a note says.
class HeldReservations {
 public:
  bool take(const fs::path& name, const fs::path& owner) {
    std::lock_guard lock(_mutex);
    auto [entry, added] = _held.try_emplace(name, owner);
    return added || entry->second == owner;
  }
  void release(const fs::path& name, const fs::path& owner) {
    std::lock_guard lock(_mutex);
    if (auto entry = _held.find(name); entry != _held.end() && entry->second == owner) _held.erase(entry);
  }

 private:
  std::mutex _mutex;
  std::map<fs::path, fs::path> _held;
};

HeldReservations& held_reservations() {
  static HeldReservations held;
  return held;
}

// One download's hold on a reservation name, from its choice until it is filled or removed.
class ReservationHold {
 public:
  // None while another download of the process holds the name.
  static std::optional<ReservationHold> take(const fs::path& reserved, const fs::path& partial) {
    ReservationHold hold(reserved, reservation_key(reserved), reservation_key(partial));
    if (!held_reservations().take(hold._key, hold._owner)) return std::nullopt;
    hold._held = true;
    return hold;
  }
  ReservationHold(ReservationHold&& other) noexcept
      : _path(std::move(other._path)), _key(std::move(other._key)), _owner(std::move(other._owner)),
        _held(std::exchange(other._held, false)) {}
  ReservationHold& operator=(ReservationHold&& other) noexcept {
    if (this != &other) {
      release();
      _path = std::move(other._path);
      _key = std::move(other._key);
      _owner = std::move(other._owner);
      _held = std::exchange(other._held, false);
    }
    return *this;
  }
  ~ReservationHold() { release(); }
  const fs::path& path() const { return _path; }

 private:
  ReservationHold(fs::path path, fs::path key, fs::path owner)
      : _path(std::move(path)), _key(std::move(key)), _owner(std::move(owner)) {}
  void release() noexcept {
    if (std::exchange(_held, false)) held_reservations().release(_key, _owner);
  }
  fs::path _path;
  fs::path _key;
  fs::path _owner;
  bool _held = false;
};

// Deletes the metadata file, and after it the empty reservation it notes when publication could
// have made that name for the stem and no other download of the process holds it. The note goes
// first: a stop between the two leaves an empty file that nothing notes, never a note naming a
// name that another download may reserve next.
void remove_metadata_owned(const fs::path& metadata, const fs::path& folder, std::optional<std::string_view> stem) {
  std::optional<ReservationHold> hold;
  try {
    if (files::entry_kind(metadata) == EntryKind::regular) {
      const fs::path partial = without_suffix(metadata, ".meta");
      const TransferCheckpoint owned = owned_reservation(read_checkpoint_file(metadata), folder, partial, stem);
      if (auto reserved = empty_reservation(folder, owned)) hold = ReservationHold::take(*reserved, partial);
    }
  } catch (...) {
  }
  files::remove_if_exists(metadata);
  try {
    if (hold && is_empty_regular_file(hold->path())) files::remove_if_exists(hold->path());
  } catch (const std::system_error&) {
  }
}

// Whether write_checkpoint stores the checkpoint rather than skipping it.
bool storable(const TransferCheckpoint& checkpoint) {
  return valid_validator(checkpoint.validator) && checkpoint.total >= 0 &&
         !(checkpoint.validator.empty() && checkpoint.total == 0 && checkpoint.reserved_name.empty()) &&
         valid_fingerprint(checkpoint.candidate_fingerprint) && valid_reserved_name(checkpoint.reserved_name);
}

// The metadata without its note: rewritten, or deleted when nothing else in it can be stored.
void forget_note(const fs::path& partial, TransferCheckpoint checkpoint) {
  checkpoint.reserved_name.clear();
  if (storable(checkpoint)) {
    write_checkpoint(partial, checkpoint);
  } else {
    files::remove_if_exists(validator_path(partial));
  }
}

// The clean-up of a publication that could not fill its reservation. The note goes before the
// empty file, so that no note outlives the file it names: another download may reserve that name
// next. When the note cannot go, both stay, still this download's reservation for its retry.
void release_reservation(const fs::path& partial, const TransferCheckpoint& noted,
                         const ReservationHold& hold) noexcept {
  try {
    const bool empty = is_empty_regular_file(hold.path());
    if (noted.reserved_name == hold.path().filename().string()) forget_note(partial, noted);
    if (!empty) return;
    try {
      files::remove_if_exists(hold.path());
    } catch (const std::system_error&) {
      // Still there, so still this download's: noted again, the retry takes it back.
      write_checkpoint(partial, noted);
    }
  } catch (...) {
  }
}

std::string task_stem(const std::string& task_id) { return task_id + "_video"; }

bool is_checkpoint_extension(const std::string& extension) {
  for (const auto& known : checkpoint_extensions()) {
    if (known == extension) return true;
  }
  return false;
}

std::vector<fs::path> legacy_partials(const fs::path& output_dir, const std::string& task_id) {
  std::vector<fs::path> out;
  for (const auto& extension : checkpoint_extensions()) {
    out.push_back(partial_path(output_dir / safe_filename(task_stem(task_id), extension)));
  }
  return out;
}

// The per-candidate partials of the task, as partial paths. With `with_leftovers`, also those
// of which only the metadata (or its staging file) is left.
std::vector<fs::path> candidate_partials(const fs::path& output_dir, const std::string& task_id,
                                         bool with_leftovers = false) {
  std::vector<fs::path> out;
  std::error_code error;
  fs::directory_iterator it(output_dir, error);
  if (error) return out;
  const std::string prefix = task_stem(task_id) + "_";
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    std::string name = it->path().filename().string();
    if (with_leftovers) {
      for (std::string_view leftover : {".meta.tmp", ".meta"}) {
        if (name.ends_with(leftover)) {
          name.resize(name.size() - leftover.size());
          break;
        }
      }
    }
    if (name.size() < prefix.size() + 5 || !name.starts_with(prefix) || !name.ends_with(".part")) {
      continue;
    }
    if (is_checkpoint_extension(name_suffix(name.substr(0, name.size() - 5)))) {
      fs::path partial = output_dir / name;
      if (std::find(out.begin(), out.end(), partial) == out.end()) out.push_back(std::move(partial));
    }
  }
  return out;
}

// A free name from the display stem, reserved by creating it empty after noting it in the
// partial's metadata (`checkpoint` gets the note), or the empty reservation that an earlier
// attempt noted there while no other download holds that name. `hold` receives the name chosen.
fs::path published_destination(const TransferCommand& command, const fs::path& checkpoint_destination,
                               const fs::path& partial, TransferCheckpoint& checkpoint,
                               std::optional<ReservationHold>& hold) {
  if (auto earlier = empty_reservation(command.output_dir, checkpoint)) {
    hold = ReservationHold::take(*earlier, partial);
    if (hold && is_empty_regular_file(*earlier)) return *earlier;
    hold.reset();
  }
  std::string extension = name_suffix(checkpoint_destination.filename().string());
  auto note_name = [&](const fs::path& candidate) {
    // Dropped first: a candidate that another allocator took is not this call's to clean.
    hold.reset();
    hold = ReservationHold::take(candidate, partial);
    if (!hold) return false;
    checkpoint.reserved_name = candidate.filename().string();
    write_checkpoint(partial, checkpoint);
    return true;
  };
  return allocate_destination(command.output_dir, command.filename_stem, extension,
                              {.reserve_destination = true, .before_reserving = note_name});
}

}  // namespace

const std::vector<std::string>& checkpoint_extensions() {
  static const std::vector<std::string> extensions = {".mp4", ".webm", ".mov", ".jpg",
                                                      ".png", ".webp", ".gif"};
  return extensions;
}

fs::path partial_path(const fs::path& destination) { return with_suffix(destination, ".part"); }

fs::path validator_path(const fs::path& partial) { return with_suffix(partial, ".meta"); }

std::optional<fs::path> find_checkpoint(const fs::path& output_dir, std::string_view stem) {
  for (const auto& extension : checkpoint_extensions()) {
    fs::path candidate = output_dir / safe_filename(stem, extension);
    // Only a real file is resumed: a link named like a partial is never written through.
    if (files::entry_kind(partial_path(candidate)) == EntryKind::regular &&
        !files::exists(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

void move_checkpoint(const fs::path& source, const fs::path& target) {
  fs::path source_partial = partial_path(source);
  fs::path target_partial = partial_path(target);
  fs::path source_meta = validator_path(source_partial);
  fs::path target_meta = validator_path(target_partial);
  const EntryKind source_meta_kind = files::entry_kind(source_meta);
  if (files::entry_kind(source_partial) == EntryKind::symlink ||
      source_meta_kind == EntryKind::symlink || files::exists(target_partial)) {
    throw std::system_error(std::make_error_code(std::errc::file_exists));
  }
  // The metadata goes first, so a move cut short leaves it at the target with the partial
  // still at the source and no metadata there: this call then moves the partial after it.
  const bool half_done = source_meta_kind == EntryKind::missing &&
                         files::entry_kind(target_meta) == EntryKind::regular &&
                         files::entry_kind(source_partial) == EntryKind::regular;
  if (!half_done && files::exists(target_meta)) {
    throw std::system_error(std::make_error_code(std::errc::file_exists));
  }
  bool moved_meta = false;
  if (!half_done && source_meta_kind == EntryKind::regular) {
    files::replace(source_meta, target_meta);
    moved_meta = true;
  }
  try {
    files::replace(source_partial, target_partial);
  } catch (const std::system_error&) {
    if (moved_meta) {
      try {
        files::replace(target_meta, source_meta);
      } catch (const std::system_error&) {
      }
    }
    throw;
  }
}

TransferCheckpoint read_checkpoint(const std::optional<fs::path>& partial) {
  if (!partial || !files::exists(*partial)) return {};
  return read_checkpoint_file(validator_path(*partial));
}

TransferCheckpoint read_checkpoint(const TransferCommand& command, const std::optional<fs::path>& partial) {
  if (!partial) return {};
  return owned_reservation(read_checkpoint(partial), command.output_dir, *partial, publication_stem(command));
}

TransferCheckpoint read_checkpoint_file(const fs::path& metadata) {
  std::string raw;
  try {
    raw = files::read_small_file(metadata, MAX_METADATA_BYTES + 1);
  } catch (const std::system_error&) {
    return {};
  }
  if (raw.size() > MAX_METADATA_BYTES || !text::is_valid_utf8(raw) || raw.starts_with("\xEF\xBB\xBF")) {
    return {};
  }
  nlohmann::json data = nlohmann::json::parse(raw, nullptr, false);
  if (data.is_discarded() || !data.is_object()) return {};

  if (has_exact_keys(data, {"validator"})) {
    const auto& value = data["validator"];
    TransferCheckpoint checkpoint;
    if (value.is_string()) {
      std::string text_value = value.get<std::string>();
      std::size_t length = text::utf8_length(text_value);
      if (length >= 1 && length <= MAX_VALIDATOR_CHARS) checkpoint.validator = text_value;
    }
    return checkpoint;
  }

  bool version_one = data.contains("version") && json_equals(data["version"], 1);
  if (version_one) {
    if (!has_exact_keys(data, {"version", "validator", "total"})) return {};
  } else {
    // The reserved name is optional, so files written before it was noted still load. A stem
    // beside it was written by an earlier build: still accepted, never used.
    if (!has_exact_keys(data, {"version", "validator", "total", "candidate_fingerprint"}) &&
        !has_exact_keys(data, {"version", "validator", "total", "candidate_fingerprint", "reserved_name"}) &&
        !has_exact_keys(data, {"version", "validator", "total", "candidate_fingerprint", "reserved_name",
                               "reserved_stem"})) {
      return {};
    }
    if (!json_equals(data["version"], 2)) return {};
  }

  const auto& validator = data["validator"];
  const auto& total = data["total"];
  if (!validator.is_string() || !valid_validator(validator.get<std::string>())) return {};
  std::int64_t total_value = 0;
  if (total.is_number_unsigned()) {
    if (total.get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return {};
    }
    total_value = static_cast<std::int64_t>(total.get<std::uint64_t>());
  } else if (total.is_number_integer()) {
    total_value = total.get<std::int64_t>();
    if (total_value < 0) return {};
  } else {
    return {};
  }
  std::string fingerprint;
  std::string reserved_name;
  if (!version_one) {
    const auto& value = data["candidate_fingerprint"];
    if (!value.is_string() || !valid_fingerprint(value.get<std::string>())) return {};
    fingerprint = value.get<std::string>();
    if (data.contains("reserved_name")) {
      const auto& name = data["reserved_name"];
      if (!name.is_string() || name.get<std::string>().empty() ||
          !valid_reserved_name(name.get<std::string>())) {
        return {};
      }
      reserved_name = name.get<std::string>();
    }
    if (data.contains("reserved_stem")) {
      const auto& stem = data["reserved_stem"];
      if (!stem.is_string() || stem.get<std::string>().empty() || !valid_reserved_stem(stem.get<std::string>())) {
        return {};
      }
    }
  }
  return TransferCheckpoint{validator.get<std::string>(), total_value, fingerprint, reserved_name};
}

std::string encode_checkpoint(const TransferCheckpoint& checkpoint) {
  auto quoted = [](const std::string& value) {
    return nlohmann::json(value).dump(-1, ' ', true, nlohmann::json::error_handler_t::strict);
  };
  std::string line = "{\"version\": 2, \"validator\": " + quoted(checkpoint.validator) +
                     ", \"total\": " + std::to_string(checkpoint.total) +
                     ", \"candidate_fingerprint\": " + quoted(checkpoint.candidate_fingerprint);
  if (!checkpoint.reserved_name.empty()) line += ", \"reserved_name\": " + quoted(checkpoint.reserved_name);
  return line + "}";
}

void write_checkpoint(const fs::path& partial, const TransferCheckpoint& checkpoint) {
  if (!storable(checkpoint)) return;
  std::string line = encode_checkpoint(checkpoint);
  fs::path meta = validator_path(partial);
  fs::path staging = with_suffix(meta, ".tmp");
  try {
    files::Fd fd = files::open_nofollow(staging, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    files::write_all(fd, line.data(), line.size());
    fd.close();
    files::replace(staging, meta);
  } catch (const std::system_error&) {
    if (files::entry_kind(staging) == EntryKind::regular) platform::remove_entry_quietly(staging);
    throw;
  }
}

fs::path publish_partial(const TransferCommand& command, const fs::path& checkpoint_destination,
                         const fs::path& partial, std::int64_t expected_size) {
  if (command.checkpoint_stem.empty()) {
    finalize_partial(partial, checkpoint_destination, {.expected_size = expected_size});
    return checkpoint_destination;
  }
  TransferCheckpoint checkpoint = read_checkpoint(command, partial);
  // Held as soon as a name is chosen, also when reserving it fails half-way (a failed close).
  std::optional<ReservationHold> hold;
  try {
    fs::path final_path = published_destination(command, checkpoint_destination, partial, checkpoint, hold);
    finalize_partial(partial, final_path, {.expected_size = expected_size});
    // A rewrite of the metadata that a stop cut short leaves its staging file; nothing else would
    // remove it once the task is done.
    const fs::path staging = with_suffix(validator_path(partial), ".tmp");
    if (files::entry_kind(staging) == EntryKind::regular) platform::remove_entry_quietly(staging);
    return final_path;
  } catch (...) {
    if (hold) release_reservation(partial, checkpoint, *hold);
    throw;
  }
}

std::optional<PublishedCheckpoint> find_published(const TransferCommand& command) {
  const fs::path& output_dir = command.output_dir;
  for (const auto& extension : checkpoint_extensions()) {
    fs::path partial = partial_path(output_dir / safe_filename(command.checkpoint_stem, extension));
    fs::path meta = validator_path(partial);
    if (files::entry_kind(partial) != EntryKind::missing || files::entry_kind(meta) != EntryKind::regular) {
      continue;
    }
    TransferCheckpoint checkpoint =
        owned_reservation(read_checkpoint_file(meta), output_dir, partial, publication_stem(command));
    if (checkpoint.reserved_name.empty() || checkpoint.total <= 0) continue;
    if (!checkpoint.candidate_fingerprint.empty() && !command.candidate_fingerprint.empty() &&
        checkpoint.candidate_fingerprint != command.candidate_fingerprint) {
      continue;
    }
    fs::path published = output_dir / checkpoint.reserved_name;
    if (files::entry_kind(published) == EntryKind::regular &&
        files::size_nofollow(published) == checkpoint.total) {
      return PublishedCheckpoint{published, checkpoint.total, meta};
    }
  }
  return std::nullopt;
}

void remove_metadata(const TransferCommand& command, const fs::path& metadata) {
  remove_metadata_owned(metadata, command.output_dir, publication_stem(command));
}

void remove_unusable_partial(const TransferCommand& command, TransferFailureKind kind,
                             const std::optional<fs::path>& partial) {
  if (kind != TransferFailureKind::CANCELLED && kind != TransferFailureKind::UNAVAILABLE &&
      kind != TransferFailureKind::UNSAFE && kind != TransferFailureKind::INTEGRITY) {
    return;
  }
  if (!partial) return;
  files::remove_if_exists(*partial);
  remove_metadata(command, validator_path(*partial));
}

bool has_task_checkpoint(const fs::path& output_dir, const std::string& task_id) {
  for (const auto& partial : legacy_partials(output_dir, task_id)) {
    if (files::entry_kind(partial) == EntryKind::regular) return true;
  }
  for (const auto& partial : candidate_partials(output_dir, task_id)) {
    if (files::entry_kind(partial) == EntryKind::regular) return true;
  }
  return false;
}

void discard_task_checkpoint(const fs::path& output_dir, const std::string& task_id, const std::string& stem) {
  std::vector<fs::path> partials = legacy_partials(output_dir, task_id);
  // Metadata whose partial is gone (its file published, say) belongs to the task as well.
  for (auto& partial : candidate_partials(output_dir, task_id, true)) partials.push_back(partial);
  for (const auto& partial : partials) {
    try {
      if (files::entry_kind(partial) != EntryKind::symlink) files::remove_if_exists(partial);
      fs::path meta = validator_path(partial);
      if (files::entry_kind(meta) != EntryKind::symlink) remove_metadata_owned(meta, output_dir, stem);
      fs::path staging = with_suffix(meta, ".tmp");
      if (files::entry_kind(staging) == EntryKind::regular) files::remove_if_exists(staging);
    } catch (const std::system_error&) {
    }
  }
}

}  // namespace velko::transfers
