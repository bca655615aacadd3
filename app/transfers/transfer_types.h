#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/domain/event_flag.h"
#include "app/domain/secrets.h"

namespace velko::transfers {

enum class TransferFailureKind {
  AUTHORIZATION,
  UNAVAILABLE,
  TRANSIENT,
  LOCAL,
  CANCELLED,
  UNSAFE,
  INTEGRITY,
};

const std::vector<TransferFailureKind>& all_transfer_failure_kinds();
std::string to_string(TransferFailureKind kind);
TransferFailureKind transfer_failure_kind_from_string(std::string_view text);

// Why a transfer gave up. Its text is the kind's string; it never carries the error that
// caused it.
struct TransferFailureOptions {
  bool preserve_partial = false;
};

class TransferFailure : public std::exception {
 public:
  explicit TransferFailure(TransferFailureKind kind, TransferFailureOptions options = {});

  TransferFailureKind kind() const { return _kind; }
  bool preserve_partial() const { return _preserve_partial; }
  const char* what() const noexcept override { return _message.c_str(); }

 private:
  TransferFailureKind _kind;
  bool _preserve_partial;
  std::string _message;
};

// Bytes held so far, total bytes (0 when unknown).
using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

inline constexpr std::int64_t DEFAULT_MAX_BYTES = 53687091200;  // 50 GiB

// One transfer. Deliberately has no text form: the ticket must never reach a text.
struct TransferCommand {
  domain::TransferTicket ticket;
  std::string ticket_endpoint{};
  std::filesystem::path output_dir{};
  std::string filename_stem{};
  std::string kind{};  // "video" or "image"
  std::int64_t expected_size = 0;
  std::optional<std::filesystem::path> destination{};
  std::string validator{};
  std::string candidate_fingerprint{};
  std::string checkpoint_stem{};
  std::string legacy_checkpoint_stem{};
  std::shared_ptr<EventFlag> pause_event{};
  std::shared_ptr<EventFlag> cancel_event{};
  // Set by a stop that keeps the task for a later retry: that cancel keeps the partial.
  std::shared_ptr<EventFlag> keep_partial_event{};
  ProgressCallback progress{};
  std::int64_t max_bytes = DEFAULT_MAX_BYTES;
};

struct TransferResult {
  std::filesystem::path path{};
  std::int64_t bytes_written = 0;
  bool resumed = false;

  bool operator==(const TransferResult&) const = default;
};

// "TransferResult(path=..., bytes_written=..., resumed=...)"
std::string to_string(const TransferResult& result);

// The partial-file operations an engine may offer besides `transfer`.
class TaskCheckpointOps {
 public:
  virtual ~TaskCheckpointOps() = default;
  virtual bool has_task_checkpoint(const std::filesystem::path& output_dir,
                                   const std::string& task_id) const = 0;
  // `publication_stem`: the stem the task's downloads publish under (TransferCommand's
  // filename_stem); an empty reservation noted in the metadata goes only when publication could
  // have made its name from it.
  virtual void discard_task_checkpoint(const std::filesystem::path& output_dir, const std::string& task_id,
                                       const std::string& publication_stem) const = 0;
};

}  // namespace velko::transfers
