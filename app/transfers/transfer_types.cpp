/*
 * Gives transfer failures and results their text forms and turns a failure text back into its
 * kind. The list of kinds drives the parsing and to_string supplies the spelling, so a new kind
 * has to be added to both.
 */
#include "app/transfers/transfer_types.h"

#include <stdexcept>

namespace velko::transfers {

const std::vector<TransferFailureKind>& all_transfer_failure_kinds() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<TransferFailureKind> kinds = {
      TransferFailureKind::AUTHORIZATION, TransferFailureKind::UNAVAILABLE,
      TransferFailureKind::TRANSIENT,     TransferFailureKind::LOCAL,
      TransferFailureKind::CANCELLED,     TransferFailureKind::UNSAFE,
      TransferFailureKind::INTEGRITY,
  };
  return kinds;
}

std::string to_string(TransferFailureKind kind) {
  switch (kind) {
    case TransferFailureKind::AUTHORIZATION: return "authorization";
    case TransferFailureKind::UNAVAILABLE: return "unavailable";
    case TransferFailureKind::TRANSIENT: return "transient";
    case TransferFailureKind::LOCAL: return "local";
    case TransferFailureKind::CANCELLED: return "cancelled";
    case TransferFailureKind::UNSAFE: return "unsafe";
    case TransferFailureKind::INTEGRITY: return "integrity";
  }
  // Reached only by a value outside the enum, for instance one made by a cast.
  return "integrity";
}

TransferFailureKind transfer_failure_kind_from_string(std::string_view text) {
  for (auto kind : all_transfer_failure_kinds()) {
    // The match is exact and case sensitive: "local" is found, "Local" ends in the exception.
    if (to_string(kind) == text) return kind;
  }
  throw std::invalid_argument("unknown transfer failure kind");
}

TransferFailure::TransferFailure(TransferFailureKind kind, TransferFailureOptions options)
    : _kind(kind), _preserve_partial(options.preserve_partial), _message(to_string(kind)) {}

std::string to_string(const TransferResult& result) {
  return "TransferResult(path=" + result.path.string() +
         ", bytes_written=" + std::to_string(result.bytes_written) +
         ", resumed=" + (result.resumed ? "true" : "false") + ")";
}

}  // namespace velko::transfers
