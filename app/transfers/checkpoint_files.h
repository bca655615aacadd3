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
  // The name in the output folder that publication reserved for the finished file, noted
  // before the reservation is made, so that a later attempt finishes under that name instead
  // of leaving it empty. Empty: none yet.
  std::string reserved_name{};

  bool operator==(const TransferCheckpoint&) const = default;
};

std::filesystem::path partial_path(const std::filesystem::path& destination);
std::filesystem::path validator_path(const std::filesystem::path& partial);

// The destination of an existing partial of the stem, or none. A partial that is a link,
// or whose destination already exists, is passed over.
std::optional<std::filesystem::path> find_checkpoint(const std::filesystem::path& output_dir,
                                                     std::string_view stem);

// Moves a partial and its metadata from one destination's names to another's; throws
// std::system_error on a name conflict, a link or a failed rename. A move that stopped
// between the metadata and the partial (metadata at the target, partial at the source) is
// completed.
void move_checkpoint(const std::filesystem::path& source, const std::filesystem::path& target);

// The checkpoint of the partial; the empty checkpoint when there is no partial or no usable
// metadata.
TransferCheckpoint read_checkpoint(const std::optional<std::filesystem::path>& partial);

// The checkpoint of the partial as this download may use it. A reserved name is kept only when
// the download's publication could have made it (its stem's safe name with the partial's
// extension, or a numbered form) and then carries the command's stem; any other name counts
// as never noted, so nothing it names is ever filled or deleted.
TransferCheckpoint read_checkpoint(const TransferCommand& command,
                                   const std::optional<std::filesystem::path>& partial);

// The checkpoint a metadata file holds, whether or not its partial exists.
TransferCheckpoint read_checkpoint_file(const std::filesystem::path& metadata);

// The version-2 metadata line exactly as written.
std::string encode_checkpoint(const TransferCheckpoint& checkpoint);

// Replaces the metadata file atomically; writes nothing when a value cannot be stored.
void write_checkpoint(const std::filesystem::path& partial, const TransferCheckpoint& checkpoint);

// Moves the partial to its final path. With a checkpoint stem that is a free name from the
// display stem, reserved by creating it empty after noting it in the partial's metadata, or the
// empty reservation that an earlier attempt noted there. A name that another download of the
// process is filling or removing is never taken. When the move fails, the note goes and then the
// empty reservation; a note that cannot go stays with its reservation.
std::filesystem::path publish_partial(const TransferCommand& command,
                                      const std::filesystem::path& checkpoint_destination,
                                      const std::filesystem::path& partial,
                                      std::int64_t expected_size);

// A download of the command's checkpoint stem that was published but whose metadata outlived
// the partial (the attempt stopped before deleting it): the published file is the reserved
// name the metadata notes, one the publication could have made, a regular file of the
// recorded total and of the command's candidate.
struct PublishedCheckpoint {
  std::filesystem::path path;
  std::int64_t size = 0;
  std::filesystem::path metadata;
};
std::optional<PublishedCheckpoint> find_published(const TransferCommand& command);

// Deletes the metadata file, and after it the reservation it notes while that is still empty
// and no other download of the process holds it (a failure there is ignored); throws
// std::system_error when the metadata stays, and then the reservation stays too. Only a name
// the command's publication could have made is removed.
void remove_metadata(const TransferCommand& command, const std::filesystem::path& metadata);

// Deletes the partial and its metadata for the kinds after which it cannot be resumed.
void remove_unusable_partial(const TransferCommand& command, TransferFailureKind kind,
                             const std::optional<std::filesystem::path>& partial);

bool has_task_checkpoint(const std::filesystem::path& output_dir, const std::string& task_id);
// Deletes the task's partials and their metadata, and the empty reservations noted there that
// publication could have made from `publication_stem` (the stem the task's downloads publish
// under); any other noted name is left alone.
void discard_task_checkpoint(const std::filesystem::path& output_dir, const std::string& task_id,
                             const std::string& publication_stem);

}  // namespace velko::transfers
