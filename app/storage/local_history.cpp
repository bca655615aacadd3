/*
 * Keeps the task history in one JSON file with a version number and a list of tasks. Saving
 * encodes the tasks in order, up to a fixed count, and replaces the whole file atomically. Loading
 * checks size, text encoding, version and shape first, then decodes the entries one by one. A
 * fault in the document as a whole gives an empty history, while a fault inside one entry drops
 * that entry alone. The decoding helpers signal a bad value by throwing, which the loop in load
 * relies on.
 */
#include "app/storage/local_history.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/domain/datetime.h"
#include "app/domain/errors.h"
#include "app/domain/text.h"
#include "app/platform/file_ops.h"
#include "app/storage/json_values.h"

namespace velko::storage {
namespace fs = std::filesystem;
using models::DownloadTask;
using models::DownloadTaskFields;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr const char* INTERRUPTED_CODE = "INTERRUPTED";
constexpr const char* INTERRUPTED_MESSAGE = "上次任务已中断，请重新粘贴素材后创建新任务";

[[noreturn]] void invalid() { throw std::invalid_argument("invalid history entry"); }

// For members an entry cannot do without: a missing one throws, and load then skips the entry.
const json& required(const json& item, const char* name) {
  const auto found = item.find(name);
  if (found == item.end()) invalid();
  return *found;
}

// Accepts an optional sign and ASCII digits after stripping the ends. An empty text, a lone sign,
// any other character or a value out of range gives nullopt.
std::optional<std::int64_t> parse_decimal(const std::string& raw) {
  const std::string text = text::strip(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN fits.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With -922337203685477580 so
    // far, a digit 8 gives exactly INT64_MIN and passes; for a digit 9 the bound becomes
    // -922337203685477579 and the value is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so "9223372036854775808" without a minus sign is
    // refused before the negation could overflow.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

// Integers: as they are; fractions cut toward zero; decimal strings parsed; true and false as
// 1 and 0; anything else, or a value outside the signed 64-bit range, is invalid.
std::int64_t read_integer(const json& value) {
  // The library also reports unsigned numbers as integers, so they are excluded here and get their
  // own range test below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const std::uint64_t u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) invalid();
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Both bounds are powers of two that a double holds exactly. The upper one, 2^63, is already
    // one too many for int64, hence >=. NaN and infinity must go before the cast, which is
    // undefined for them.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) invalid();
    return static_cast<std::int64_t>(d);
  }
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    const auto parsed = parse_decimal(value.get<std::string>());
    if (!parsed) invalid();
    return *parsed;
  }
  invalid();
}

LocalDateTime read_time(const json& value) {
  const auto parsed = parse_local_datetime(detail::json_text(value));
  if (!parsed) invalid();
  return *parsed;
}

// The last component of a Windows path: "\" and "/" both separate, and a drive ("C:") or a
// share ("\\server\share") is no component.
std::string windows_file_name(const std::string& path) {
  std::string rest = path;
  const auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  if (rest.size() >= 2 && is_separator(rest[0]) && is_separator(rest[1])) {
    // Skip the server and the share.
    std::size_t pos = 2;
    // Each round skips one name and the separator after it, first the server, then the share. The
    // bounds tests let a path that ends early leave an empty rest.
    for (int part = 0; part < 2; ++part) {
      while (pos < rest.size() && !is_separator(rest[pos])) ++pos;
      if (pos < rest.size()) ++pos;
    }
    rest = rest.substr(pos);
  } else if (rest.size() >= 2 && rest[1] == ':' &&
             ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
    rest = rest.substr(2);
  }
  const std::size_t last = rest.find_last_of("\\/");
  return last == std::string::npos ? rest : rest.substr(last + 1);
}

// The message is not stored in the file but looked up again from the code. INTERRUPTED is tested
// only once the domain lookup has thrown for it; another unknown code gives an empty message.
std::string error_message_for(const std::string& code) {
  if (code.empty()) return {};
  try {
    return std::string(domain::user_message(domain::error_code_from_string(code)));
  } catch (const std::invalid_argument&) {
    return code == INTERRUPTED_CODE ? INTERRUPTED_MESSAGE : std::string();
  }
}

}  // namespace

LocalHistoryStore::LocalHistoryStore(fs::path path, Options options)
    : path(std::move(path)), _options(std::move(options)) {}

ordered_json LocalHistoryStore::_encode(const DownloadTask& task) {
  ordered_json files = ordered_json::array();
  // Files beyond MAX_FILES are left out of the saved entry without an error.
  for (std::size_t i = 0; i < task.downloaded_files.size() && i < MAX_FILES; ++i)
    files.push_back(task.downloaded_files[i]);
  ordered_json item = ordered_json::object();
  item["id"] = task.id;
  item["title"] = task.title;
  item["output_dir"] = platform::path_text(task.output_dir);
  item["video_count"] = task.media.video_count;
  item["image_count"] = task.media.image_count;
  item["quality_label"] = task.quality_label;
  item["stage"] = std::string(models::to_string(task.stage));
  item["status"] = std::string(models::to_string(task.status));
  item["progress"] = task.progress;
  item["total_bytes"] = task.total_bytes;
  item["error_code"] = task.error_code;
  item["downloaded_files"] = std::move(files);
  item["created_at"] = format_local_iso(task.created_at);
  item["updated_at"] = format_local_iso(task.updated_at);
  return item;
}

// Throws when a required member is missing or unreadable. Only error_code, downloaded_files and
// total_bytes may be absent, and they then become empty or 0.
DownloadTask LocalHistoryStore::_decode(const json& item) {
  if (!item.is_object()) invalid();
  const auto code_member = item.find("error_code");
  const std::string error_code = code_member == item.end() ? std::string() : detail::json_text(*code_member);
  const std::string error_message = error_message_for(error_code);

  std::vector<std::string> files;
  if (const auto listed = item.find("downloaded_files"); listed != item.end() && listed->is_array()) {
    std::size_t looked = 0;
    for (const json& entry : *listed) {
      // Counts the entries looked at, not those kept, so a long list of unusable names cannot
      // prolong the loop.
      if (looked++ >= MAX_FILES) break;
      const std::string name = detail::json_text(entry);
      if (text::is_blank(name) || !text::is_valid_utf8(name) || text::utf8_length(name) > MAX_FILE_NAME_CHARS)
        continue;
      // Only the last component is kept, so a stored name never brings a folder with it.
      std::string last = windows_file_name(name);
      if (!last.empty()) files.push_back(std::move(last));
    }
  }

  const auto total_member = item.find("total_bytes");
  // An absent size is 0, but one that is present and unreadable makes the whole entry invalid.
  // Negative sizes are raised to 0 below.
  const std::int64_t total_bytes = total_member == item.end() ? 0 : read_integer(*total_member);
  DownloadTaskFields fields;
  fields.id = detail::json_text(required(item, "id"));
  fields.title = detail::json_text(required(item, "title"));
  fields.output_dir = fs::path(detail::json_text(required(item, "output_dir")));
  fields.media = models::MediaSummary{.video_count = read_integer(required(item, "video_count")), .image_count = 0};
  fields.quality_label = detail::json_text(required(item, "quality_label"));
  fields.stage = models::task_stage_from_string(detail::json_text(required(item, "stage")));
  fields.status = models::task_status_from_string(detail::json_text(required(item, "status")));
  // Clamped while still 64 bits wide, so the cast to int cannot cut it: 250 becomes 100 and -5
  // becomes 0.
  fields.progress = static_cast<int>(std::clamp<std::int64_t>(read_integer(required(item, "progress")), 0, 100));
  fields.total_bytes = std::max<std::int64_t>(total_bytes, 0);
  fields.error_message = error_message;
  fields.error_code = error_code;
  fields.downloaded_files = std::move(files);
  fields.can_retry = false;
  fields.created_at = read_time(required(item, "created_at"));
  fields.updated_at = read_time(required(item, "updated_at"));
  DownloadTask task(std::move(fields));
  // The timeline is not saved. A failed task with a known message gets a single entry, built from
  // its last update time.
  if (task.status == models::TaskStatus::FAILED && !task.error_message.empty())
    task.timeline = {models::TaskTimelineEntry{format_time_of_day(task.updated_at), task.error_message}};
  return task;
}

std::vector<DownloadTask> LocalHistoryStore::load() const {
  if (!platform::exists_following_links(path)) return {};
  try {
    if (platform::file_size(path) > MAX_BYTES) return {};
    const std::vector<std::uint8_t> bytes = platform::read_file(path, MAX_BYTES, false);
    // Tested again on the bytes read, because the file may have grown since its size was taken.
    if (bytes.size() > MAX_BYTES) return {};
    const std::string content(bytes.begin(), bytes.end());
    // The parser would skip a byte-order mark silently; the file must not have one.
    if (content.starts_with("\xEF\xBB\xBF") || !text::is_valid_utf8(content)) return {};
    const json data = detail::parse_bounded_json(content);
    if (!data.is_object()) return {};
    const auto version = data.find("version");
    if (version == data.end() || !detail::is_json_version(*version, VERSION)) return {};
    const auto tasks = data.find("tasks");
    if (tasks == data.end() || !tasks->is_array()) return {};
    std::vector<DownloadTask> loaded;
    std::size_t looked = 0;
    for (const json& entry : *tasks) {
      // Skipped and invalid entries count toward the limit too, so it bounds the work and not just
      // the result.
      if (looked++ >= MAX_TASKS) break;
      if (!entry.is_object()) continue;
      try {
        loaded.push_back(_decode(entry));
      } catch (const std::exception&) {
        // One invalid entry costs only that entry.
      }
    }
    return loaded;
  } catch (...) {
    // A parse error, too deep nesting or a failed read all end here as an empty history; the file
    // itself is not changed.
    return {};
  }
}

// Writes the complete history, so a task missing from the argument disappears from the file.
// Unlike load, it lets errors reach the caller.
void LocalHistoryStore::save(const std::vector<DownloadTask>& tasks) const {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  ordered_json document = ordered_json::object();
  document["version"] = VERSION;
  ordered_json list = ordered_json::array();
  for (std::size_t i = 0; i < tasks.size() && i < MAX_TASKS; ++i) list.push_back(_encode(tasks[i]));
  document["tasks"] = std::move(list);
  std::string content;
  try {
    // The strict handler throws on invalid UTF-8. The text is complete before the write starts, so
    // such an error leaves the existing file as it was.
    content = document.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument("history text is not valid UTF-8");
  }
  platform::AtomicWriteOptions options;
  // Delays for trying again when access is denied; the sleep and replace functions come from the
  // options given to the constructor.
  options.access_denied_retry_delays.assign(std::begin(REPLACE_RETRY_DELAYS), std::end(REPLACE_RETRY_DELAYS));
  options.sleep = _options.sleep;
  options.replace = _options.replace;
  platform::write_file_atomically(path, content, options);
}

void LocalHistoryStore::clear() const { platform::remove_entry(path); }

}  // namespace velko::storage
