/*
 * Checks that the mock account service turns each scenario name into a fixed account state, and
 * any unknown name into the subscriber state.
 */
#include "app/services/mock_account_service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::services {
namespace {

using models::AccountMode;
using models::AccountState;

TEST(MockAccountService, ScenariosGiveTheirStates) {
  const MockAccountService service;
  // Comparing whole vectors fixes the order of the names as well as the names themselves.
  EXPECT_EQ(MockAccountService::scenario_names(),
            (std::vector<std::string>{"subscriber", "signed_out", "subscriber_exhausted",
                                      "cloud_error"}));

  const AccountState subscriber = service.state("subscriber");
  EXPECT_EQ(subscriber.mode, AccountMode::SUBSCRIBER);
  EXPECT_EQ(subscriber.remaining, 88);
  EXPECT_EQ(subscriber.limit, 100);
  EXPECT_EQ(subscriber.permanent_remaining, std::optional<std::int64_t>(50));
  // The field checks above give a readable failure for each value; this one compares the complete
  // state and ties the factory's argument order to remaining, limit, permanent remaining.
  EXPECT_EQ(subscriber, AccountState::subscriber(88, 100, 50));

  EXPECT_EQ(service.state("signed_out"), AccountState::signed_out());
  EXPECT_EQ(service.state("signed_out").mode, AccountMode::SIGNED_OUT);

  const AccountState exhausted = service.state("subscriber_exhausted");
  EXPECT_EQ(exhausted.mode, AccountMode::EXHAUSTED);
  EXPECT_EQ(exhausted.remaining, 0);
  EXPECT_EQ(exhausted.limit, 100);
  // An optional holding 0 differs from an empty optional, so the exhausted account must report a
  // permanent balance of zero and not a missing one.
  EXPECT_EQ(exhausted.permanent_remaining, std::optional<std::int64_t>(0));

  EXPECT_EQ(service.state("cloud_error"), AccountState::cloud_error());
  EXPECT_EQ(service.state("cloud_error").mode, AccountMode::CLOUD_ERROR);
}

TEST(MockAccountService, UnknownKeysFallBackToTheSubscriber) {
  const MockAccountService service;
  // Names are matched exactly: a capital letter in "Subscriber" or the trailing space in
  // "cloud_error " is enough to miss the scenario.
  for (const char* key : {"", "nope", "Subscriber", "cloud_error "}) {
    EXPECT_EQ(service.state(key), AccountState::subscriber()) << key;
  }
  // Every call builds a new state; two of one key are equal.
  const AccountState a = service.state("cloud_error");
  const AccountState b = service.state("cloud_error");
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace velko::services
