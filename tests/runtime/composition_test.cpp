// The composition root against the test service over TLS on 127.0.0.1, with the real stores
// in temporary folders.
#include "app/runtime/composition.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/domain/errors.h"
#include "app/services/download_manager.h"
#include "app/storage/credential_store.h"
#include "app/transfers/http_transfer.h"
#include "services/task_service_fixture.h"
#include "support/api_test_service.h"

namespace velko::runtime {
namespace {

using namespace std::chrono_literals;
using domain::ErrorCode;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string DIGEST(64, 'c');

// Sets or unsets environment variables for one test and puts them back afterwards.
class ScopedEnv {
 public:
  // Undoes the changes newest first, because a name changed twice has two entries and the older
  // one holds the value from before the test. If SetUp sets LOCALAPPDATA and a test then unsets
  // it, the temporary path is put back first and the outer value last.
  ~ScopedEnv() {
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

 private:
  // Has to run before the change it records. A null from getenv is kept as nullopt, so an empty
  // variable comes back empty and a missing one is removed again. The value is copied because a
  // later setenv may invalidate the pointer.
  void remember(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    _saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

// Passes every request on to the real transport and notes when the client closes it.
class RecordingTransport final : public net::HttpTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<net::HttpTransport> inner) : _inner(std::move(inner)) {}
  net::HttpResult send(const net::HttpRequest& request, net::HttpResponseSink& sink) override {
    // A late request is counted but still passed on, so the test sees the number of such calls and
    // not a failure inside a worker.
    if (closed) ++sends_after_close;
    return _inner->send(request, sink);
  }
  void close() override {
    char name[32] = {};
    // Reads the name of the calling thread, which tells a test whether the client was closed in
    // the background.
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(_mutex);
      closing_thread = name;
    }
    // Set after the name is stored, so whoever sees the flag also finds the name. It is set before
    // the inner close, so a send that starts during closing already counts as late.
    closed = true;
    _inner->close();
  }
  // Empty until close has been called. Returns a copy made under the lock, since close may run on
  // another thread.
  std::string thread_name() {
    std::lock_guard lock(_mutex);
    return closing_thread;
  }
  std::atomic<bool> closed{false};
  std::atomic<int> sends_after_close{0};

 private:
  std::shared_ptr<net::HttpTransport> _inner;
  std::mutex _mutex;
  std::string closing_thread;
};

// Points the environment into a fresh temporary folder for each test, so the real session and
// recovery stores write there. A test that calls compose twice plays two runs of the program over
// the same folders.
class CompositionTest : public test::ApiServiceSuite {
 protected:
  void SetUp() override {
    ApiServiceSuite::SetUp();
    ASSERT_TRUE(dir.isValid());
    root = fs::path(dir.path().toStdString());
    // LOCALAPPDATA decides where the stores live. The other two bear on data protection: the test
    // that removes both ends up with a token held in memory only.
    env.set("LOCALAPPDATA", (root / "local").string());
    env.set("XDG_CONFIG_HOME", (root / "config").string());
    env.set("HOME", (root / "home").string());
  }

  // Without a transport the test service's own is used. The GUID is fixed, so two compositions in
  // one test have the same machine identity.
  CompositionOptions options(std::shared_ptr<net::HttpTransport> transport = nullptr) {
    CompositionOptions o;
    o.api_client.transport = transport ? transport : api->transport();
    o.machine_guid_reader = [] { return std::string("4c4c4544-0042-3510-8052-b4c04f4e4d32"); };
    return o;
  }
  DesktopServices compose(std::shared_ptr<net::HttpTransport> transport = nullptr) {
    return create_desktop_services(api->settings(), options(std::move(transport)));
  }
  // Matches the stores only while LOCALAPPDATA is as SetUp left it.
  fs::path app_folder() const { return root / "local" / "Velko" / "VelkoAiDownloader"; }

  QTemporaryDir dir;
  fs::path root;
  // Declared after dir and so destroyed before it: the variables are put back before the folder
  // they point into is deleted.
  ScopedEnv env;
};

TEST_F(CompositionTest, StoresLiveUnderTheLocalApplicationDataFolder) {
  EXPECT_EQ(detail::session_file(), app_folder() / "session.dat");
  EXPECT_EQ(detail::recovery_folder(), app_folder() / "recovery");

  // Unset or empty: the platform's own folder, the same for both paths.
  env.set("XDG_DATA_HOME", (root / "data").string());
  for (const bool unset : {true, false}) {
    if (unset) env.unset("LOCALAPPDATA");
    else env.set("LOCALAPPDATA", "");
    EXPECT_EQ(detail::session_file(), root / "data" / "Velko" / "VelkoAiDownloader" / "session.dat");
    EXPECT_EQ(detail::recovery_folder(), root / "data" / "Velko" / "VelkoAiDownloader" / "recovery");
  }

  // Any other value is taken as it is, white space included, and read afresh for each path.
  env.set("LOCALAPPDATA", " ");
  // A single space gives a relative path. Trimming the value first would make it count as empty
  // and select the platform's folder.
  EXPECT_EQ(detail::session_file(), fs::path(" ") / "Velko" / "VelkoAiDownloader" / "session.dat");
  env.set("LOCALAPPDATA", (root / "other").string());
  EXPECT_EQ(detail::recovery_folder(), root / "other" / "Velko" / "VelkoAiDownloader" / "recovery");
}

TEST_F(CompositionTest, TicketEndpointJoinsBaseUrlAndPathWithOneSlash) {
  EXPECT_EQ(ticket_endpoint(ApiSettings()), "https://velko.example/api/downloader/v1/transfers");
  ApiSettings::Options o = api->settings_options();
  // Plain concatenation would now give "//api".
  o.base_url += "/";
  EXPECT_EQ(ticket_endpoint(ApiSettings(o)), api->base_url() + "/api/downloader/v1/transfers");
}

// The settings let a bare "?" or "#" through; the endpoint is built on the parsed origin, so
// the API path never lands in the query or the fragment.
TEST_F(CompositionTest, TicketEndpointIsFormedFromTheOriginOfTheBaseUrl) {
  // The last case shows that scheme and host come out in lower case, while a port that was written
  // out stays, even 443, the default for https.
  const std::pair<const char*, const char*> cases[] = {
      {"https://velko.example/?", "https://velko.example/api/downloader/v1/transfers"},
      {"https://velko.example/#", "https://velko.example/api/downloader/v1/transfers"},
      {"https://velko.example?", "https://velko.example/api/downloader/v1/transfers"},
      {"https://velko.example/?#", "https://velko.example/api/downloader/v1/transfers"},
      {"HTTPS://VELKO.EXAMPLE:443/", "https://velko.example:443/api/downloader/v1/transfers"},
  };
  for (const auto& [base, endpoint] : cases) {
    SCOPED_TRACE(base);
    ApiSettings::Options o;
    o.base_url = base;
    EXPECT_EQ(ticket_endpoint(ApiSettings(o)), endpoint);
  }
  ApiSettings::Options o = api->settings_options();
  o.base_url += "/?";
  EXPECT_EQ(ticket_endpoint(ApiSettings(o)), api->base_url() + "/api/downloader/v1/transfers");
}

TEST_F(CompositionTest, AiStagePausesLastOneToFiveSeconds) {
  // Both start outside the range on the far side, so the first draw replaces them.
  double low = 10, high = 0;
  for (int i = 0; i < 4000; ++i) {
    const double d = random_ai_stage_delay_seconds();
    ASSERT_GE(d, 1.0);
    ASSERT_LE(d, 5.0);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  // If the draws are uniform, each outer strip of 0.2 seconds is a twentieth of the range. 4000
  // draws then miss it with a chance of 0.95 to the power 4000, about 1e-89.
  EXPECT_LT(low, 1.2);
  EXPECT_GT(high, 4.8);
}

TEST_F(CompositionTest, ComposedServicesSignInStoreProtectedAndKeepRecoveryRecords) {
  {
    DesktopServices services = compose();
    EXPECT_FALSE(services.is_demo);
    ASSERT_TRUE(services.session_service && services.task_service && services.api_client);
    EXPECT_FALSE(fs::exists(app_folder()));  // composing creates nothing
    EXPECT_FALSE(services.session_service->restore().signed_in);
    EXPECT_TRUE(services.session_service->login("user@example.com", "pw").signed_in);
    EXPECT_TRUE(fs::is_regular_file(app_folder() / "session.dat"));

    // The task is created but not started, so it is still unfinished at the close. Its recovery
    // record has to be there already.
    const auto created = services.task_service->create_tasks(
        "https://v.example.com/s/Ab3", root / "out", {});
    ASSERT_EQ(created.size(), 1u);
    EXPECT_FALSE(fs::is_empty(app_folder() / "recovery"));
    services.close_async();
    EXPECT_TRUE(services.wait_for_close(10s));
  }
  // The next run finds the stored session and the unfinished task.
  DesktopServices next = compose();
  // Drops the requests of the first run, so that entry 0 below belongs to the second.
  api->reset();
  EXPECT_TRUE(next.session_service->restore().signed_in);
  // A session token in the body shows that the credential was read back from disk, as nobody has
  // logged in during this run.
  const json body = api->requests().at(0).at("envelope").at("body");
  EXPECT_EQ(body.at("client_version"), "V1.23");
  EXPECT_TRUE(body.contains("session_token"));
  const auto restored = next.task_service->restore_recoverable_tasks({});
  EXPECT_EQ(restored.size(), 1u);
  next.close();
}

TEST_F(CompositionTest, SignInHandsTheNewAccountToTheTaskServiceBeforeTheWindowHearsOfIt) {
  DesktopServices services = compose();
  // Until someone signs in, recovery records belong to the machine.
  EXPECT_EQ(services.task_service->recovery_owner().kind(), "machine");
  ASSERT_TRUE(services.session_service->login("user@example.com", "pw").signed_in);
  // No window: only the session service's own step can have told the task service.
  EXPECT_EQ(services.task_service->recovery_owner().kind(), "user");
  services.close();
}

TEST_F(CompositionTest, WithoutDataProtectionTheTokenStaysInMemoryAndNoBatchStarts) {
  env.unset("HOME");
  env.unset("XDG_CONFIG_HOME");
  DesktopServices services = compose();
  EXPECT_TRUE(services.session_service->login("user@example.com", "pw").signed_in);
  // Signing in still works, but the token must not reach the disk unprotected.
  EXPECT_FALSE(fs::exists(app_folder() / "session.dat"));
  api->reset();
  EXPECT_TRUE(services.session_service->refresh_account().signed_in);  // held for this run

  try {
    services.task_service->create_tasks("https://v.example.com/s/Ab3", root / "out", {});
    ADD_FAILURE() << "a batch was accepted";
  } catch (const domain::RecoveryStorageError& e) {
    // The message says that the recovery information cannot be saved safely and asks the user to
    // check the permissions of local storage.
    EXPECT_STREQ(e.what(), "无法安全保存任务恢复信息，请检查本地存储权限");
  }
  // The batch is refused as a whole: no task stays behind that could not be recovered later.
  EXPECT_TRUE(services.task_service->task_ids().empty());
  EXPECT_TRUE(services.task_service->restore_recoverable_tasks({}).empty());
  services.close_async();
  EXPECT_TRUE(services.wait_for_close(10s));
}

TEST_F(CompositionTest, StartUpFailuresPropagate) {
  CompositionOptions no_identity = options();
  no_identity.machine_guid_reader = []() -> std::string { throw domain::MachineIdentityError(); };
  EXPECT_THROW(create_desktop_services(api->settings(), no_identity), domain::MachineIdentityError);
  // Composing touches no folder before it fails.
  EXPECT_FALSE(fs::exists(root / "local"));

  // The API client comes first: a bad key file is the failure seen, whatever the identity.
  ApiSettings::Options o = api->settings_options();
  const fs::path key = root / "not-a-key.pem";
  { std::ofstream(key) << "not a key\n"; }
  o.public_key_path = key;
  // Both parts are now set to fail. A MachineIdentityError here would mean that the identity was
  // read before the client was built.
  no_identity = options();
  no_identity.machine_guid_reader = []() -> std::string { throw domain::MachineIdentityError(); };
  EXPECT_THROW(create_desktop_services(ApiSettings(o), no_identity), domain::ConfigurationError);
}

TEST_F(CompositionTest, ScriptedEngineAndStagePausesReplaceTheRealOnes) {
  auto engine = std::make_shared<services::testing::ScriptedEngine>();
  // Atomic because the callback may run on a worker thread while the test reads the count.
  std::atomic<int> pauses{0};
  CompositionOptions o = options();
  o.transfer_engine = engine;
  o.ai_stage_delay_seconds = [&pauses] {
    ++pauses;
    return 0.0;
  };
  DesktopServices services = create_desktop_services(api->settings(), std::move(o));
  EXPECT_TRUE(services.session_service->login("user@example.com", "pw").signed_in);
  fs::create_directories(root / "out");
  const auto created = services.task_service->create_tasks("https://v.example.com/s/Ab3", root / "out", {});
  ASSERT_EQ(created.size(), 1u);
  services.task_service->start_all(created);
  const std::string id = created[0].id;
  // Waits for the task to stop being active, whatever the outcome. The status check below tells
  // success from failure and prints the error code.
  ASSERT_TRUE(services::testing::wait_until(
      [&] {
        const auto task = services.task_service->task(id);
        return task && !task->is_active();
      },
      60s));
  const auto task = services.task_service->task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, models::TaskStatus::COMPLETED) << task->error_code;
  // The service's ticket reached the scripted engine, which wrote the file itself.
  ASSERT_EQ(engine->commands().size(), 1u);
  EXPECT_EQ(engine->commands()[0], "_video_1080");
  ASSERT_EQ(task->downloaded_files.size(), 1u);
  // Only the file name is taken from the recorded path, so the check does not depend on how its
  // folder is written.
  EXPECT_TRUE(fs::is_regular_file(root / "out" / fs::path(task->downloaded_files[0]).filename()));
  EXPECT_GT(pauses.load(), 0);
  services.close();
}

// A task service over the real client whose worker is held inside a slow analysis.
struct HeldWorker {
  // Wires the services by hand around a recording transport. The session service is also the
  // analysis gateway, so analyses pass through the watched client, and the memory store keeps the
  // credential off the disk.
  explicit HeldWorker(test::ApiTestService& service) {
    transport = std::make_shared<RecordingTransport>(service.transport());
    api::VelkoApiClientOptions client_options;
    client_options.transport = transport;
    client = std::shared_ptr<api::VelkoApiClient>(service.make_client(client_options));
    auto session = std::make_shared<services::SessionService>(
        client, std::make_shared<storage::MemoryCredentialStore>(), domain::MachineDigest(DIGEST),
        APP_VERSION);
    auto manager = std::make_shared<services::DownloadManager>(std::make_shared<transfers::HttpTransfer>());
    services::FunctionalTaskService::Options o{
        .analysis_gateway = session,
        .download_manager = manager,
        .machine_digest = domain::MachineDigest(DIGEST),
        .ticket_endpoint = service.base_url() + "/api/downloader/v1/transfers",
        .client_version = APP_VERSION,
    };
    auto tasks = std::make_shared<services::FunctionalTaskService>(std::move(o));
    services = DesktopServices(session, tasks, client);
  }
  // Held here as well, so a test can still ask about closing after services has been assigned
  // over.
  std::shared_ptr<RecordingTransport> transport;
  std::shared_ptr<api::VelkoApiClient> client;
  DesktopServices services;
};

TEST_F(CompositionTest, CloseAsyncReturnsAtOnceAndClosesTheClientAfterTheWorkers) {
  HeldWorker held(*api);
  // Has to be scripted before the start. The 2 seconds are the time in which the worker is known
  // to be busy.
  api->script("analyze", {{{"delay", 2.0}}});
  const auto created = held.services.task_service->create_tasks("https://v.example.com/s/Ab3", root / "out", {});
  held.services.task_service->start_all(created);
  QElapsedTimer waited;
  waited.start();
  while (api->requests().empty() && waited.elapsed() < 10000) std::this_thread::sleep_for(10ms);
  // The service has seen the request, so the worker is now waiting for the delayed answer. Closing
  // earlier might catch it before it has sent anything.
  ASSERT_FALSE(api->requests().empty());

  QElapsedTimer closing;
  closing.start();
  held.services.close_async();
  // Half of the scripted delay: a close that waited for the worker would take longer. The client
  // must still be open, because the worker is using it.
  EXPECT_LT(closing.elapsed(), 1000);
  EXPECT_FALSE(held.transport->closed);

  EXPECT_TRUE(held.services.wait_for_close(15s));
  EXPECT_TRUE(held.transport->closed);
  EXPECT_EQ(held.transport->sends_after_close, 0);
  // The name has 15 characters, the most Linux allows for a thread; a longer one would be rejected
  // when it is set.
  EXPECT_EQ(held.transport->thread_name(), "velko-api-close");
  // A timeout of zero gives the workers no further time, so they must have finished by now.
  EXPECT_TRUE(held.services.task_service->wait_for_idle(0.0));
}

TEST_F(CompositionTest, ClosingWithoutTasksClosesTheClientPromptly) {
  HeldWorker idle(*api);
  idle.services.close_async();
  EXPECT_TRUE(idle.services.wait_for_close(5s));
  EXPECT_TRUE(idle.transport->closed);

  HeldWorker blocking(*api);
  blocking.services.close();
  // Checked without wait_for_close, since close() must not return before the client is closed.
  EXPECT_TRUE(blocking.transport->closed);

  // A record closed in the background may be assigned over; its closing thread is joined.
  HeldWorker replaced(*api);
  replaced.services.close_async();
  replaced.services = DesktopServices();
  // This holds only because the assignment waits for the closing thread; otherwise the transport
  // could still be open here.
  EXPECT_TRUE(replaced.transport->closed);
}

}  // namespace
}  // namespace velko::runtime
