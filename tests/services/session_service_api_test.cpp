// The session service over the real API client, against the test service over TLS on
// 127.0.0.1, with the real protected token file in a temporary folder.
#include "app/services/session_service.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/domain/errors.h"
#include "app/platform/data_protection.h"
#include "app/storage/credential_store.h"
#include "support/api_test_service.h"

namespace velko::services {
namespace {

using namespace velko::domain;
using nlohmann::json;

const std::string DIGEST =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string TOKEN = "st_9f8e7d6c";  // the test service's sign-in answer
const std::string REQUEST_ID = "3f2c6f0e-8a1b-4c3d-9e4f-5a6b7c8d9e0f";

// A file that cannot be opened gives an empty string and no error, so callers have to check that
// it exists first.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Wires a real session service to the test service, with the token file and its key in a temporary
// folder. The protector and client are shared by all runs within a test, while each run gets its
// own service and store, so a sign-in can pass from one run to the next only through the file.
class SessionOverApiTest : public test::ApiServiceSuite {
 protected:
  // The base class must be set up first, because the client is made from its api object.
  void SetUp() override {
    ApiServiceSuite::SetUp();
    ASSERT_TRUE(dir.isValid());
    token_file = std::filesystem::path(dir.path().toStdString()) / "Velko" / "session.dat";
    // The key lives in the same temporary folder, so the test neither reads nor changes the user's
    // own key.
    auto backend = std::make_shared<platform::UserKeyDataProtection>(
        std::filesystem::path(dir.path().toStdString()) / "keys" / "data-protection.key");
    protector = std::make_shared<storage::WindowsDpapiProtector>(
        storage::WindowsDpapiProtector::Options{.backend = backend});
    client = std::shared_ptr<api::VelkoApiClient>(api->make_client());
  }

  // A session service as one run of the program has it: a fresh in-memory state over the
  // same stored file.
  std::unique_ptr<SessionService> new_run() {
    auto store = std::make_shared<storage::DpapiCredentialStore>(token_file, protector);
    return std::make_unique<SessionService>(client, store, MachineDigest(DIGEST), "V1.23");
  }

  // The session token each request carried ("-" for none), in order, with its operation.
  std::vector<std::string> tokens_sent() {
    std::vector<std::string> out;
    for (const json& r : api->requests()) {
      const json& body = r.at("envelope").at("body");
      // Gives entries such as "login:-" or "bootstrap:" followed by the token, so one comparison
      // checks the order of the calls and the credentials together.
      out.push_back(r.at("operation").get<std::string>() + ":" +
                    (body.contains("session_token") ? body.at("session_token").get<std::string>()
                                                    : "-"));
    }
    return out;
  }

  QTemporaryDir dir;
  std::filesystem::path token_file;
  std::shared_ptr<storage::WindowsDpapiProtector> protector;
  std::shared_ptr<api::VelkoApiClient> client;
};

TEST_F(SessionOverApiTest, SignInIsRestoredOnTheNextRunAndSignOutEndsIt) {
  auto first = new_run();
  EXPECT_FALSE(first->restore().signed_in);
  const AccountSnapshot signed_in = first->login("user@example.com", "pw");
  EXPECT_TRUE(signed_in.signed_in);
  EXPECT_EQ(signed_in.display_email, "user@example.com");
  // The first bootstrap comes from restore(), which found no file. The login itself carries no
  // token, and the bootstrap after it already uses the new one.
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"bootstrap:-", "login:-",
                                                     "bootstrap:" + TOKEN}));
  const std::vector<json> seen = api->requests();
  // Entry 1 is the login, since the bootstrap of restore() precedes it.
  EXPECT_EQ(seen[1].at("envelope").at("body").at("client_version"), "V1.23");
  for (const json& r : seen) EXPECT_TRUE(r.at("problems").empty()) << r.dump();

  // Stored protected: the file exists and does not hold the token in the clear.
  ASSERT_TRUE(std::filesystem::exists(token_file));
  // The search would also find nothing in an unreadable file, which is why existence is asserted
  // just before.
  EXPECT_EQ(file_text(token_file).find(TOKEN), std::string::npos);

  // Clears the recorded requests, so the following comparison covers the second run alone.
  api->reset();
  auto second = new_run();
  EXPECT_TRUE(second->restore().signed_in);
  EXPECT_EQ(second->logout().signed_in, false);
  // Signing out sends the token one last time and then reads the account again without it, which
  // yields the signed-out snapshot.
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"bootstrap:" + TOKEN, "logout:" + TOKEN,
                                                     "bootstrap:-"}));
  EXPECT_FALSE(std::filesystem::exists(token_file));

  api->reset();
  // A third run proves that the sign-out reached the disk and not just the second run's memory.
  EXPECT_FALSE(new_run()->restore().signed_in);
  EXPECT_EQ(tokens_sent(), std::vector<std::string>{"bootstrap:-"});
}

TEST_F(SessionOverApiTest, AnalysisCarriesTheServicesOwnDigestVersionAndToken) {
  auto run = new_run();
  run->login("user@example.com", "pw");
  api->reset();
  // The digest, version and credential passed in all differ from the service's own, so the body
  // shows whose values were sent. The service overrides these three, while the material and
  // request id go through as given.
  const MachineDigest foreign(std::string(64, 'e'));
  const AnalysisResult result =
      run->analyze(REQUEST_ID, foreign, "https://v.example.com/s/Ab3", "V0.1",
                   SessionCredential("someone-else"));
  EXPECT_EQ(result.request_id(), REQUEST_ID);
  const json body = api->requests().at(0).at("envelope").at("body");
  EXPECT_EQ(body.at("machine_digest"), DIGEST);
  EXPECT_EQ(body.at("client_version"), "V1.23");
  EXPECT_EQ(body.at("session_token"), TOKEN);
  EXPECT_EQ(body.at("material"), "https://v.example.com/s/Ab3");

  const AnalysisRelease released =
      run->release(REQUEST_ID, foreign, result.analysis_receipt(), std::nullopt);
  EXPECT_TRUE(released.released);
  // The caller passed no credential at all, and the stored token is sent all the same.
  EXPECT_EQ(api->requests().at(1).at("envelope").at("body").at("session_token"), TOKEN);
}

TEST_F(SessionOverApiTest, ARejectedStoredSessionIsDroppedAndTheReadGoesOnAnonymously) {
  // The temporary service is gone at the end of this statement; the file is all that remains of
  // the sign-in.
  new_run()->login("user@example.com", "pw");
  ASSERT_TRUE(std::filesystem::exists(token_file));
  api->reset();
  // The scripted refusal answers just the first bootstrap. The second gets a normal answer, so
  // restore() can return a signed-out account instead of throwing.
  api->script("bootstrap", {{{"status", 401}, {"error_code", "AUTH_REQUIRED"}}});
  auto run = new_run();
  EXPECT_FALSE(run->restore().signed_in);
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"bootstrap:" + TOKEN, "bootstrap:-"}));
  EXPECT_FALSE(std::filesystem::exists(token_file));
}

TEST_F(SessionOverApiTest, ADisabledAccountMetByAWorkerEndsTheSession) {
  auto run = new_run();
  run->login("user@example.com", "pw");
  api->reset();
  api->script("analyze", {{{"status", 403}, {"error_code", "ACCOUNT_DISABLED"}}});
  try {
    // Signed in and stored at this point, so the refusal has a live session to end.
    run->analyze(REQUEST_ID, MachineDigest(DIGEST), "https://v.example.com/s/Ab3", "V1.23",
                 std::nullopt);
    ADD_FAILURE() << "no error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), ErrorCode::ACCOUNT_DISABLED);
    // The message may reach the screen or a log, so it must not contain the session token.
    EXPECT_EQ(std::string(e.what()).find(TOKEN), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(token_file));
  // The same service object is used again: the bootstrap without a token shows that the session
  // was dropped from memory as well as from the file.
  run->refresh_account();
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"analyze:" + TOKEN, "bootstrap:-"}));
}

TEST_F(SessionOverApiTest, ASignInWhoseBootstrapFailsIsSignedOutAndNotStored) {
  auto run = new_run();
  api->script("bootstrap", {{{"status", 503}, {"error_code", "NETWORK_UNSTABLE"}}});
  try {
    run->login("user@example.com", "pw");
    ADD_FAILURE() << "no error";
  } catch (const ClientError& e) {
    EXPECT_EQ(e.code(), ErrorCode::NETWORK_UNSTABLE);
  }
  // The login succeeded, so a session exists on the server when the bootstrap fails. The service
  // sends that token with a logout, leaving no session behind, and passes on the bootstrap's
  // error.
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"login:-", "bootstrap:" + TOKEN,
                                                     "logout:" + TOKEN}));
  EXPECT_FALSE(std::filesystem::exists(token_file));

  // A wrong password changes nothing and sends nothing more.
  api->reset();
  // The error code is nested here, unlike the flat error_code above, so both answer shapes reach
  // the caller as a ClientError.
  api->script("login", {{{"status", 401}, {"error", {{"code", "INVALID_CREDENTIALS"}}}}});
  EXPECT_THROW(run->login("user@example.com", "wrong"), ClientError);
  // No token was issued, so neither a bootstrap nor a logout may follow the failed login.
  EXPECT_EQ(tokens_sent(), std::vector<std::string>{"login:-"});
}

}  // namespace
}  // namespace velko::services
