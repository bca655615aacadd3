#pragma once

// Account states of the offline demo mode, by scenario key. No account call, no token.

#include <string>
#include <string_view>
#include <vector>

#include "app/models/account_state.h"

namespace velko::services {

class MockAccountService {
 public:
  MockAccountService() = default;

  // "subscriber", "signed_out", "subscriber_exhausted", "cloud_error", in that order.
  static const std::vector<std::string>& scenario_names();

  // A fresh state for the key; an unknown key (the empty one too) gives the subscriber state.
  models::AccountState state(std::string_view scenario) const;
};

}  // namespace velko::services
