/*
 * Serves canned account states from one static table that pairs a scenario key with a factory. The
 * list of names and the look-up both walk that table, so a new row shows up in both and its
 * position sets the order of the names.
 */
#include "app/services/mock_account_service.h"

#include <array>
#include <utility>

namespace velko::services {
namespace {

using models::AccountState;
using Factory = AccountState (*)();

const std::array<std::pair<std::string_view, Factory>, 4>& factories() {
  // Lambdas without captures convert to plain function pointers, so a row stores how to build a
  // state, not the state.
  static const std::array<std::pair<std::string_view, Factory>, 4> table = {{
      {"subscriber", [] { return AccountState::subscriber(88, 100, 50); }},
      {"signed_out", [] { return AccountState::signed_out(); }},
      {"subscriber_exhausted", [] { return AccountState::subscriber_exhausted(100); }},
      {"cloud_error", [] { return AccountState::cloud_error(); }},
  }};
  return table;
}

}  // namespace

const std::vector<std::string>& MockAccountService::scenario_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& entry : factories()) out.emplace_back(entry.first);
    return out;
  }();
  return names;
}

AccountState MockAccountService::state(std::string_view scenario) const {
  for (const auto& [key, make] : factories()) {
    if (key == scenario) return make();
  }
  // Uses the factory's default arguments, not the 88, 100, 50 of the table's row.
  return AccountState::subscriber();
}

}  // namespace velko::services
