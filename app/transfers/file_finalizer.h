#pragma once

// Naming and finishing of downloaded files: safe names, extensions, free destinations,
// media signatures and the final move of a finished partial file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velko::transfers {

inline constexpr int DEFAULT_NAME_LENGTH = 180;

struct SafeFilenameOptions {
  int max_length = DEFAULT_NAME_LENGTH;
};
// A file name that Windows and Linux accept: the cleaned stem plus the lower-cased
// extension. On Linux the name also stays within 255 bytes with every suffix the download
// adds (".part.meta.tmp").
std::string safe_filename(std::string_view stem, std::string_view extension,
                          SafeFilenameOptions options = {});

// The extension, with its dot, for a response's media type and the requested kind.
std::string extension_for_content_type(std::string_view content_type, std::string_view kind);

// The stem with a fullwidth "（N）" counter, without extension.
std::string numbered_stem(std::string_view stem, long long index, std::string_view extension,
                          SafeFilenameOptions options = {});

struct AllocateOptions {
  bool reserve_partial = false;
  bool reserve_destination = false;
  // Runs with each free candidate destination just before its reservation is created, so that
  // the caller can note the name first; false passes the candidate over as taken, and what it
  // throws propagates and nothing is created.
  std::function<bool(const std::filesystem::path& destination)> before_reserving{};
};
// Chooses a free destination in the output folder (creating the folder) within the path
// budget and, when asked, reserves it (or its partial) with an exclusive create.
std::filesystem::path allocate_destination(const std::filesystem::path& output_dir,
                                           std::string_view stem, std::string_view extension,
                                           AllocateOptions options = {});

// Whether `name` is one that allocate_destination can choose in the output folder for the stem
// and extension: the safe file name, or one of its numbered forms.
bool is_allocation_name(const std::filesystem::path& output_dir, std::string_view stem,
                        std::string_view extension, std::string_view name);

// The component limit for a folder whose text measures `folder_utf16_units`.
int component_limit(std::size_t folder_utf16_units);

// UTF-16 units of the folder path's normalised text form.
std::size_t folder_measure(const std::filesystem::path& output_dir);

bool has_known_image_signature(std::string_view value);

// Whether the first bytes of a file look like media of the kind ("" means any kind).
bool validate_media_prefix(std::string_view prefix, std::string_view kind = {});

struct FinalizeOptions {
  std::int64_t expected_size = 0;
};
// Checks the partial's size and moves it onto the destination in one atomic replace.
// std::invalid_argument for an empty file or a size mismatch; std::system_error for file
// system failures.
void finalize_partial(const std::filesystem::path& partial,
                      const std::filesystem::path& destination, FinalizeOptions options = {});

}  // namespace velko::transfers
