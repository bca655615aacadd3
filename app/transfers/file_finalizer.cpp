/*
 * Builds file names that fit Windows and Linux limits, finds a free one in the output folder, and
 * checks and moves a finished partial. A stem is cleaned and cut as UTF-32, so a cut falls between
 * characters, and goes back to UTF-8 at the end. allocate_destination measures the folder, derives
 * a length limit from it and tries the plain name, then numbered ones. is_allocation_name repeats
 * that computation to recognise such a name, so a change to the naming rules alters what both
 * accept. The signature checks work on the first bytes they are given and open no file.
 */
#include "app/transfers/file_finalizer.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/domain/text.h"
#include "app/transfers/posix_files.h"

namespace velko::transfers {
namespace {

namespace fs = std::filesystem;

// Linux limits one name to 255 bytes; the longest name a download writes is the
// destination followed by ".part.meta.tmp".
constexpr std::size_t NAME_MAX_BYTES = 255;
// sizeof counts the literal's closing zero byte, hence the minus one: 14 bytes, which leaves 241
// for the name itself.
constexpr std::size_t LONGEST_SUFFIX_BYTES = sizeof(".part.meta.tmp") - 1;

bool is_forbidden(char32_t c) {
  return c < 0x20 || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' ||
         c == U'\\' || c == U'|' || c == U'?' || c == U'*';
}

// Decodes UTF-8, turning any ill-formed byte into U+FFFD, so naming never fails on text.
std::u32string decode_lenient(std::string_view text) {
  if (text::is_valid_utf8(text)) return text::to_utf32(text);
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte only suggests a length; is_valid_utf8 then judges the piece. A stray 0x80
    // keeps length 1, fails that check and becomes U+FFFD.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    std::string_view piece = text.substr(i, len);
    if (piece.size() == len && text::is_valid_utf8(piece)) {
      out += text::to_utf32(piece);
      i += len;
    } else {
      out += U'\uFFFD';
      // Only one byte is skipped, so a good character right after a broken one is still read.
      i += 1;
    }
  }
  return out;
}

// Windows also takes the superscript digits one to three as device numbers. No other
// character upper-cases onto the letters of these names, so ASCII upper case is enough.
bool is_device_number(char32_t c) {
  return (c >= U'1' && c <= U'9') || c == U'\u00B9' || c == U'\u00B2' || c == U'\u00B3';
}

bool is_reserved(const std::u32string& stem) {
  // Only the part before the first dot counts: "con.txt" is reserved, while "COM10" is not, since
  // a numbered device name has exactly four characters.
  std::u32string upper = stem.substr(0, stem.find(U'.'));
  for (char32_t& c : upper) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  }
  if (upper == U"CON" || upper == U"PRN" || upper == U"AUX" || upper == U"NUL") return true;
  return upper.size() == 4 && (upper.starts_with(U"COM") || upper.starts_with(U"LPT")) &&
         is_device_number(upper[3]);
}

void rstrip_chars(std::u32string& s, std::u32string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::u32string_view::npos) s.pop_back();
}

std::u32string strip_space(const std::u32string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && text::is_space(s[b])) ++b;
  while (e > b && text::is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string normalized_extension(std::string_view extension) {
  std::string ext(extension);
  if (!ext.starts_with(".")) ext.insert(ext.begin(), '.');
  return ext;
}

const std::u32string DOWNLOAD = U"download";

// Cuts the stem by whole characters until the name fits NAME_MAX with every suffix.
void apply_byte_cap(std::u32string& stem, std::size_t tail_bytes) {
  // Counts UTF-8 bytes, not characters. With a 4-byte tail, 100 characters of 3 bytes make 304,
  // over the 241 left, and the loop below stops at 79 characters, 237 + 4 = 241.
  auto bytes = [&] { return text::to_utf8(stem).size() + tail_bytes; };
  if (bytes() + LONGEST_SUFFIX_BYTES <= NAME_MAX_BYTES) return;
  while (stem.size() > 1 && bytes() + LONGEST_SUFFIX_BYTES > NAME_MAX_BYTES) stem.pop_back();
  rstrip_chars(stem, U". ");
  if (stem.empty()) stem = DOWNLOAD;
  if (is_reserved(stem)) stem = DOWNLOAD;
}

std::u32string safe_stem(std::string_view stem, const std::string& extension, int max_length) {
  std::u32string cleaned = decode_lenient(stem);
  for (char32_t& c : cleaned) {
    // Separators become underscores too, so a stem such as "a/b" stays one name, "a_b", and cannot
    // reach another folder.
    if (is_forbidden(c)) c = U'_';
  }
  cleaned = strip_space(cleaned);
  rstrip_chars(cleaned, U"._ ");
  if (cleaned.empty() || is_reserved(cleaned)) cleaned = DOWNLOAD;
  long long ext_len = static_cast<long long>(decode_lenient(extension).size());
  long long allowed = std::max<long long>(1, max_length - ext_len);
  if (static_cast<long long>(cleaned.size()) > allowed) cleaned.resize(allowed);
  // Cutting makes a new end, so the end and the reserved names are checked again: with 3
  // characters allowed, "CONSOLE" shrinks to "CON".
  rstrip_chars(cleaned, U". ");
  if (cleaned.empty()) cleaned = DOWNLOAD;
  if (is_reserved(cleaned)) cleaned = DOWNLOAD;
  apply_byte_cap(cleaned, extension.size());
  return cleaned;
}

bool starts_with(std::string_view value, std::string_view prefix) {
  return value.substr(0, prefix.size()) == prefix;
}

using namespace std::string_view_literals;

// The sv suffix keeps the length with its zero bytes. As plain C strings the entries that begin
// with a zero would be empty, and an empty prefix matches every file.
const std::array IMAGE_SIGNATURES = {
    "\xFF\xD8\xFF"sv,
    "\x89PNG\r\n\x1A\n"sv,
    "GIF87a"sv,
    "GIF89a"sv,
    "BM"sv,
    "II\x2A\x00"sv,
    "MM\x00\x2A"sv,
    "\x00\x00\x01\x00"sv,
    "\x00\x00\x02\x00"sv,
    "qoif"sv,
    "8BPS"sv,
    "\xFF\x0A"sv,
};
constexpr auto JPEG_XL_CONTAINER = "\x00\x00\x00\x0CJXL \r\n\x87\n"sv;
const std::array IMAGE_FTYP_BRANDS = {"avif"sv, "avis"sv, "heic"sv, "heix"sv,
                                      "hevc"sv, "hevx"sv, "mif1"sv, "msf1"sv};

std::string ascii_lower_text(std::string_view value) { return text::ascii_lower(value); }

}  // namespace

std::string safe_filename(std::string_view stem, std::string_view extension,
                          SafeFilenameOptions options) {
  std::string ext = normalized_extension(extension);
  std::u32string cleaned = safe_stem(stem, ext, options.max_length);
  return text::to_utf8(cleaned) + ascii_lower_text(ext);
}

std::string extension_for_content_type(std::string_view content_type, std::string_view kind) {
  // Parameters are cut off before the comparison: "Video/MP4; codecs=x" is compared as
  // "video/mp4".
  std::string media =
      text::ascii_lower(text::strip(content_type.substr(0, content_type.find(';'))));
  if (media == "video/mp4") return ".mp4";
  if (media == "video/webm") return ".webm";
  if (media == "video/quicktime") return ".mov";
  if (media == "image/jpeg") return ".jpg";
  if (media == "image/png") return ".png";
  if (media == "image/webp") return ".webp";
  if (media == "image/gif") return ".gif";
  return kind == "image" ? ".jpg" : ".mp4";
}

std::string numbered_stem(std::string_view stem, long long index, std::string_view extension,
                          SafeFilenameOptions options) {
  std::string ext = ascii_lower_text(normalized_extension(extension));
  std::u32string base = safe_stem(stem, ext, options.max_length);
  std::u32string suffix =
      U"\uFF08" + decode_lenient(std::to_string(std::max<long long>(1, index))) + U"\uFF09";
  // The counter is taken out of the length before the stem is cut. For a limit of 180, ".mp4" and
  // counter 1, whose suffix has 3 characters, the stem may keep 173.
  long long allowed = std::max<long long>(
      1, options.max_length - static_cast<long long>(decode_lenient(ext).size()) -
             static_cast<long long>(suffix.size()));
  if (static_cast<long long>(base.size()) > allowed) base.resize(allowed);
  rstrip_chars(base, U". ");
  if (base.empty()) base = DOWNLOAD;
  // Room for the counter too, or the final name's own cut would remove it again.
  apply_byte_cap(base, ext.size() + text::to_utf8(suffix).size());
  return text::to_utf8(base + suffix);
}

std::size_t folder_measure(const fs::path& output_dir) {
  // The path's usual text form: repeated separators and "." components collapse and a
  // trailing separator goes; nothing is made absolute or resolved.
  std::string raw = output_dir.string();
  bool absolute = raw.starts_with("/");
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The <= lets an empty path or one ending in a separator yield one last empty part, which is
  // dropped: "/a//./b/" gives "/a/b".
  while (i <= raw.size()) {
    std::size_t next = raw.find('/', i);
    if (next == std::string::npos) next = raw.size();
    std::string part = raw.substr(i, next - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = next + 1;
  }
  std::string text = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) text += "/";
    text += parts[k];
  }
  if (text.empty()) text = ".";
  std::size_t units = 0;
  // Characters above U+FFFF take a surrogate pair in UTF-16 and count as two.
  for (char32_t c : decode_lenient(text)) units += c > 0xFFFF ? 2 : 1;
  return units;
}

int component_limit(std::size_t folder_utf16_units) {
  long long measure = static_cast<long long>(folder_utf16_units);
  // A folder of 100 units leaves 139; one of 50 would leave 189 and is held to 180; one of 220
  // would leave 19 and is raised to 40.
  return static_cast<int>(std::max<long long>(40, std::min<long long>(180, 240 - measure - 1)));
}

fs::path allocate_destination(const fs::path& output_dir, std::string_view stem,
                              std::string_view extension, AllocateOptions options) {
  if (options.reserve_partial && options.reserve_destination) {
    throw std::invalid_argument("destination cannot use two reservation modes");
  }
  fs::create_directories(output_dir);
  int limit = component_limit(folder_measure(output_dir));
  fs::path candidate = output_dir / safe_filename(stem, extension, {.max_length = limit});
  for (long long counter = 1;; ++counter) {
    fs::path partial = candidate;
    partial += ".part";
    if (!files::exists(candidate) && !files::exists(partial)) {
      if (!options.reserve_partial && !options.reserve_destination) return candidate;
      // Another process can take the name after the check above, so an exclusive create settles
      // it; if that returns false the loop moves on to the next number. Without a reservation mode
      // the returned name was merely free when checked.
      if ((!options.before_reserving || options.before_reserving(candidate)) &&
          files::create_exclusive(options.reserve_destination ? candidate : partial)) {
        return candidate;
      }
    }
    // Numbers the original stem, not the last candidate, so counters do not pile up.
    candidate = output_dir / safe_filename(numbered_stem(stem, counter, extension,
                                                         {.max_length = limit}),
                                           extension, {.max_length = limit});
  }
}

bool is_allocation_name(const fs::path& output_dir, std::string_view stem, std::string_view extension,
                        std::string_view name) {
  const SafeFilenameOptions options{.max_length = component_limit(folder_measure(output_dir))};
  if (name == safe_filename(stem, extension, options)) return true;
  // A numbered form ends in the counter before the extension; recompute it from that counter.
  const std::string ext = ascii_lower_text(normalized_extension(extension));
  constexpr std::string_view open = "\uFF08", close = "\uFF09";
  if (!name.ends_with(std::string(close) + ext)) return false;
  const std::string_view numbered = name.substr(0, name.size() - ext.size() - close.size());
  const auto start = numbered.rfind(open);
  if (start == std::string_view::npos) return false;
  const std::string_view digits = numbered.substr(start + open.size());
  // std::to_string writes no leading zero, and 18 digits always fit a long long, so std::stoll
  // cannot overflow.
  if (digits.empty() || digits.size() > 18 || digits.front() == '0' ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Building the name again checks the stem as well, with the same cuts that allocation makes for
  // that counter.
  return name == safe_filename(numbered_stem(stem, std::stoll(std::string(digits)), extension, options),
                               extension, options);
}

bool has_known_image_signature(std::string_view value) {
  for (auto signature : IMAGE_SIGNATURES) {
    if (starts_with(value, signature)) return true;
  }
  if (starts_with(value, "RIFF") && value.size() >= 12 && value.substr(8, 4) == "WEBP") {
    return true;
  }
  if (starts_with(value, JPEG_XL_CONTAINER)) return true;
  if (value.size() < 12 || value.substr(4, 4) != "ftyp") return false;
  auto is_image_brand = [](std::string_view brand) {
    return std::find(IMAGE_FTYP_BRANDS.begin(), IMAGE_FTYP_BRANDS.end(), brand) !=
           IMAGE_FTYP_BRANDS.end();
  };
  if (is_image_brand(value.substr(8, 4))) return true;
  // Offset 8 holds the major brand and 12 the minor version, so the compatible brands start at 16.
  // An incomplete last entry is left out.
  for (std::size_t offset = 16; offset + 4 <= value.size(); offset += 4) {
    if (is_image_brand(value.substr(offset, 4))) return true;
  }
  return false;
}

bool validate_media_prefix(std::string_view prefix, std::string_view kind) {
  // Must come first: an AVIF or HEIC image also carries "ftyp" and would pass as a video below.
  if (kind == "video" && has_known_image_signature(prefix)) return false;
  if (prefix.size() >= 12) {
    auto box = prefix.substr(4, 4);
    if (box == "ftyp" || box == "moov" || box == "mdat" || box == "free") return true;
  }
  if (starts_with(prefix, "\x1A\x45\xDF\xA3") || starts_with(prefix, "\xFF\xD8\xFF") ||
      starts_with(prefix, "\x89PNG\r\n\x1A\n")) {
    return true;
  }
  if (starts_with(prefix, "GIF87a") || starts_with(prefix, "GIF89a") ||
      starts_with(prefix, "FLV")) {
    return true;
  }
  if (starts_with(prefix, "RIFF") && prefix.size() >= 12) {
    auto form = prefix.substr(8, 4);
    if (form == "WEBP" || form == "AVI ") return true;
  }
  if (starts_with(prefix, "\x00\x00\x01\xBA"sv) || starts_with(prefix, "\x00\x00\x01\xB3"sv)) {
    return true;
  }
  // An MPEG transport stream repeats 0x47 at the start of each 188-byte packet; seeing two of
  // them, at 0 and 188, takes 189 bytes.
  return prefix.size() >= 189 && prefix[0] == 0x47 && prefix[188] == 0x47;
}

void finalize_partial(const fs::path& partial, const fs::path& destination,
                      FinalizeOptions options) {
  // Both checks run before a folder is made or anything moves, so a rejected partial stays where
  // it was. An expected size of 0 or less skips the comparison.
  std::int64_t size = files::size_nofollow(partial);
  if (size <= 0) throw std::invalid_argument("downloaded file is empty");
  if (options.expected_size > 0 && options.expected_size != size) {
    throw std::invalid_argument("downloaded file size does not match the expected size");
  }
  if (destination.has_parent_path()) fs::create_directories(destination.parent_path());
  files::replace(partial, destination);
}

}  // namespace velko::transfers
