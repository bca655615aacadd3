#pragma once

// Partial files and their checkpoint metadata: "<destination>.part" holds the bytes so far,
// "<destination>.part.meta" one line of JSON with the validator, the total and the
// candidate fingerprint.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/transfers/transfer_types.h"

namespace velko::transfers {

// Search order of the partial lookup and filter of the task operations.
const std::vector<std::string>& checkpoint_extensions();

struct TransferCheckpoint {
  std::string validator{};
  std::int64_t total = 0;
  std::string candidate_fingerprint{};

  bool operator==(const TransferCheckpoint&) const = default;
};

std::filesystem::path partial_path(const std::filesystem::path& destination);
std::filesystem::path validator_path(const std::filesystem::path& partial);

// The destination of an existing partial of the stem, or none. A partial that is a link,
// or whose destination already exists, is passed over.
std::optional<std::filesystem::path> find_checkpoint(const std::filesystem::path& output_dir,
                                                     std::string_view stem);

// Moves a partial and its metadata from one destination's names to another's; throws
// std::system_error on a name conflict, a link or a failed rename.
void move_checkpoint(const std::filesystem::path& source, const std::filesystem::path& target);

// The checkpoint of the partial; the empty checkpoint when there is no partial or no usable
// metadata.
TransferCheckpoint read_checkpoint(const std::optional<std::filesystem::path>& partial);

// The version-2 metadata line exactly as written.
std::string encode_checkpoint(const TransferCheckpoint& checkpoint);

// Replaces the metadata file atomically; writes nothing when a value cannot be stored.
void write_checkpoint(const std::filesystem::path& partial, const TransferCheckpoint& checkpoint);

std::filesystem::path published_destination(const TransferCommand& command,
                                            const std::filesystem::path& checkpoint_destination);

std::filesystem::path publish_partial(const TransferCommand& command,
                                      const std::filesystem::path& checkpoint_destination,
                                      const std::filesystem::path& partial,
                                      std::int64_t expected_size);

// Deletes the partial and its metadata for the kinds after which it cannot be resumed.
void remove_unusable_partial(TransferFailureKind kind,
                             const std::optional<std::filesystem::path>& partial);

bool has_task_checkpoint(const std::filesystem::path& output_dir, const std::string& task_id);
void discard_task_checkpoint(const std::filesystem::path& output_dir, const std::string& task_id);

}  // namespace velko::transfers
