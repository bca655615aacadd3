#pragma once

// The composition root of the production program: builds the service API client, the machine
// digest, the two protected stores, the session service, the transfer engine, the download
// manager and the task service, once and in that order, and hands the three services the
// main window needs over as one record, which also carries their shut-down.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/api/velko_client.h"
#include "app/platform/machine_identity.h"
#include "app/runtime/settings.h"
#include "app/services/session_service.h"
#include "app/services/task_service.h"
#include "app/storage/credential_store.h"
#include "app/storage/recovery_store.h"

namespace velko::runtime {

inline constexpr char APP_VERSION[] = "V1.23";

namespace detail {
struct Closer;
}

// What the main window keeps for the life of the process; it closes it once.
struct DesktopServices {
  std::shared_ptr<services::SessionService> session_service;
  std::shared_ptr<services::FunctionalTaskService> task_service;
  std::shared_ptr<api::VelkoApiClient> api_client;
  bool is_demo = false;

  DesktopServices() = default;
  DesktopServices(std::shared_ptr<services::SessionService> session,
                  std::shared_ptr<services::FunctionalTaskService> tasks,
                  std::shared_ptr<api::VelkoApiClient> client);
  DesktopServices(DesktopServices&&) noexcept;
  DesktopServices& operator=(DesktopServices&&) noexcept;
  DesktopServices(const DesktopServices&) = delete;
  DesktopServices& operator=(const DesktopServices&) = delete;
  // Stops the task workers (joining them) before it waits for the closing thread, so neither
  // outlives what it uses.
  ~DesktopServices();

  // Blocking: the task service stops its workers, keeping their recovery records, and returns
  // once they have ended; then the API client is closed. A shut-down failure skips the close.
  void close();
  // Returns at once: the workers are told to stop, and a thread named "velko-api-close" waits
  // for every run they had and then closes the API client. A shut-down failure propagates and
  // starts no thread.
  void close_async();
  // Waits at most `timeout` for the closing thread of close_async; true when it has finished
  // (or none was started). For the process exit, which must not run destructors beside it.
  bool wait_for_close(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<detail::Closer> _closer;
};

// Test seams; production leaves all of them empty.
struct CompositionOptions {
  // The API client's transport, clock and request ids.
  api::VelkoApiClientOptions api_client;
  // The reader of the machine GUID; empty: the system's.
  platform::MachineGuidReader machine_guid_reader;
};

// Builds the production services. Throws ConfigurationError (settings, key file),
// MachineIdentityError (no machine digest) or whatever else a step raises; only the two
// stores fall back (token in memory; a recovery store that refuses every save).
DesktopServices create_desktop_services(std::optional<ApiSettings> settings = std::nullopt,
                                        CompositionOptions options = {});

// A fresh uniform draw from 1.0 to 5.0 s; safe to call from several threads at once.
double random_ai_stage_delay_seconds();

// The origin of the settings' base URL followed by the transfer endpoint's path.
std::string ticket_endpoint(const ApiSettings& settings);

namespace detail {
// LOCALAPPDATA when set and not empty; otherwise the platform's local data folder.
std::filesystem::path local_app_data();
std::filesystem::path session_file();
std::filesystem::path recovery_folder();
// The protected store, or one in memory when data protection cannot be set up.
std::shared_ptr<storage::CredentialStore> credential_store(const std::filesystem::path& path);
// The protected store, or one that holds nothing and refuses every save.
std::shared_ptr<storage::RecoveryStore> recovery_store(const std::filesystem::path& path);
}  // namespace detail

}  // namespace velko::runtime
