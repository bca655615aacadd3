#include "app/runtime/composition.h"

#include <QRandomGenerator>

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "app/domain/errors.h"
#include "app/domain/event_flag.h"
#include "app/platform/file_ops.h"
#include "app/services/download_manager.h"
#include "app/transfers/http_transfer.h"

namespace velko::runtime {

namespace detail {

// The closing thread of close_async. It is joined, never detached: the record's destructor
// (or the process exit, through wait_for_close) makes sure it has ended before anything it
// uses goes away.
struct Closer {
  // Also when a record is assigned over: a joinable thread must never be destroyed.
  ~Closer() {
    if (thread.joinable()) thread.join();
  }
  std::thread thread;
  std::shared_ptr<EventFlag> finished = std::make_shared<EventFlag>();
};

std::filesystem::path local_app_data() { return platform::local_app_data_folder(); }

std::filesystem::path session_file() {
  return local_app_data() / "Velko" / "VelkoAiDownloader" / "session.dat";
}

std::filesystem::path recovery_folder() {
  return local_app_data() / "Velko" / "VelkoAiDownloader" / "recovery";
}

std::shared_ptr<storage::CredentialStore> credential_store(const std::filesystem::path& path) {
  try {
    return std::make_shared<storage::DpapiCredentialStore>(path);
  } catch (const domain::CredentialStorageError&) {
    // Without data protection the sign-in lasts for this run only.
    return std::make_shared<storage::MemoryCredentialStore>();
  }
}

std::shared_ptr<storage::RecoveryStore> recovery_store(const std::filesystem::path& path) {
  try {
    return std::make_shared<storage::DpapiRecoveryStore>(path);
  } catch (const domain::RecoveryStorageError&) {
  } catch (const domain::CredentialStorageError&) {
  }
  // Refuses every save, so no batch starts without its recovery records.
  return std::make_shared<storage::UnavailableRecoveryStore>();
}

}  // namespace detail

DesktopServices::DesktopServices(std::shared_ptr<services::SessionService> session,
                                 std::shared_ptr<services::FunctionalTaskService> tasks,
                                 std::shared_ptr<api::VelkoApiClient> client)
    : session_service(std::move(session)),
      task_service(std::move(tasks)),
      api_client(std::move(client)) {}

DesktopServices::DesktopServices(DesktopServices&&) noexcept = default;
DesktopServices& DesktopServices::operator=(DesktopServices&&) noexcept = default;

DesktopServices::~DesktopServices() {
  // The task service joins its workers as it goes; after that every run the closing thread
  // waits for has ended, so the join below is short.
  task_service.reset();
  _closer.reset();
}

void DesktopServices::close() {
  task_service->shutdown(true);
  api_client->close();
}

void DesktopServices::close_async() {
  if (_closer) return;  // closed once; a second thread would only race the first
  std::vector<services::RunHandle> runs = task_service->shutdown(false);
  auto closer = std::make_shared<detail::Closer>();
  closer->thread = std::thread(
      [runs = std::move(runs), client = api_client, finished = closer->finished]() mutable {
        pthread_setname_np(pthread_self(), "velko-api-close");
        try {
          for (const services::RunHandle& run : runs) {
            if (run.valid()) run.wait();
          }
          // No worker can reach the client any more.
          if (client) client->close();
        } catch (...) {
          // Nothing reports a failed close; the process is on its way out.
        }
        runs.clear();
        client.reset();
        finished->set();
      });
  _closer = std::move(closer);
}

bool DesktopServices::wait_for_close(std::chrono::milliseconds timeout) const {
  if (!_closer) return true;
  return _closer->finished->wait_for(timeout);
}

double random_ai_stage_delay_seconds() {
  // The global generator is thread-safe; the pauses need no cryptographic strength.
  const double unit = QRandomGenerator::global()->generateDouble();
  return std::clamp(1.0 + unit * 4.0, 1.0, 5.0);
}

std::string ticket_endpoint(const ApiSettings& settings) {
  // On the parsed origin, as every API request is: a base URL the settings accept may still
  // end in a bare "?" or "#", which would carry the path into the query.
  return settings.origin() + "/api/downloader/v1/transfers";
}

DesktopServices create_desktop_services(std::optional<ApiSettings> settings,
                                        CompositionOptions options) {
  ApiSettings api_settings = settings ? std::move(*settings) : ApiSettings();
  auto client = std::make_shared<api::VelkoApiClient>(api_settings, std::move(options.api_client));

  const platform::WindowsMachineIdentityProvider identity(std::move(options.machine_guid_reader));
  const domain::MachineDigest digest = identity.product_digest();

  auto credentials = detail::credential_store(detail::session_file());
  auto recovery = detail::recovery_store(detail::recovery_folder());

  auto session = std::make_shared<services::SessionService>(client, credentials, digest, APP_VERSION);

  std::shared_ptr<services::TransferEngine> transfer = std::move(options.transfer_engine);
  if (!transfer) transfer = std::make_shared<transfers::HttpTransfer>();
  auto manager = std::make_shared<services::DownloadManager>(std::move(transfer));

  services::FunctionalTaskService::Options task_options{
      .analysis_gateway = session,
      .download_manager = manager,
      .machine_digest = digest,
      .ticket_endpoint = ticket_endpoint(api_settings),
      .client_version = APP_VERSION,
      .ai_stage_delay_seconds = options.ai_stage_delay_seconds ? std::move(options.ai_stage_delay_seconds)
                                                               : std::function<double()>(&random_ai_stage_delay_seconds),
      .recovery_store = recovery,
  };
  auto tasks = std::make_shared<services::FunctionalTaskService>(std::move(task_options));
  // The previous account's tasks stop before the session holds another account's credential.
  session->set_before_account_change(
      [weak = std::weak_ptr<services::FunctionalTaskService>(tasks)](const domain::AccountSnapshot& next) {
        if (const auto held = weak.lock()) held->change_recovery_account(next);
      });

  return DesktopServices(std::move(session), std::move(tasks), std::move(client));
}

}  // namespace velko::runtime
