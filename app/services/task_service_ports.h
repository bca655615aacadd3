#pragma once

// What the task service may use of its analysis gateway besides the analysis calls.

#include "app/domain/account.h"

namespace velko::services {

// Offered by a gateway that can read the account again (the session service does): after a
// completed task the task service publishes the fresh account's quotas. A gateway without it
// publishes nothing then.
class AccountRefresher {
 public:
  virtual ~AccountRefresher() = default;
  virtual domain::AccountSnapshot refresh_account() = 0;
};

}  // namespace velko::services
