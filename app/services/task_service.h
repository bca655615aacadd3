#pragma once

#include <QMetaType>
#include <QObject>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/domain/account.h"
#include "app/domain/errors.h"
#include "app/domain/resource.h"
#include "app/domain/recovery.h"
#include "app/domain/secrets.h"
#include "app/models/task_state.h"
#include "app/ports/analysis_gateway.h"
#include "app/services/download_manager.h"
#include "app/services/task_executor.h"
#include "app/services/task_service_ports.h"
#include "app/storage/recovery_store.h"

namespace velko::services {

inline constexpr int MAX_BATCH_ITEMS = 100;
inline constexpr std::size_t MAX_MATERIAL_CHARS = 20000;

namespace detail {
struct TaskSlot;
}

// The named options of create_tasks.
struct TaskCreateOptions {
  std::optional<std::string> filename_prefix;
  long long sequence_start = 1;
};

// Owns every live download task: creates tasks from pasted materials with their recovery
// records, runs each one's pipeline on its own worker pool, and publishes every change as a
// deep copy. Lives on the GUI thread; its controls are called there.
class FunctionalTaskService : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::shared_ptr<ports::AnalysisGateway> analysis_gateway;
    std::shared_ptr<DownloadManager> download_manager;
    domain::MachineDigest machine_digest;
    std::string ticket_endpoint;
    std::string client_version;
    std::optional<domain::SessionCredential> credential;
    int max_workers = 3;
    double batch_request_spacing_seconds = 2.0;
    // Length of each AI-stage pause; empty means no pauses.
    std::function<double()> ai_stage_delay_seconds;
    // How a worker makes that pause; empty means sleeping the calling thread.
    std::function<void(double)> ai_stage_wait;
    // Null means no recovery records are kept.
    std::shared_ptr<storage::RecoveryStore> recovery_store;
  };

  using CreateOptions = TaskCreateOptions;

  explicit FunctionalTaskService(Options options, QObject* parent = nullptr);
  // Stops every worker and joins it (blocking); call shutdown() first to keep it short.
  ~FunctionalTaskService() override;

  void set_credential(std::optional<domain::SessionCredential> credential);
  void set_recovery_subject(domain::QuotaScope scope, std::string_view subject_id = {},
                            std::string_view display_email = {});
  // Whether the task belongs to the account that set_recovery_subject with these values would
  // describe, so that it may go on running under it; true for a task without an owner or one
  // the service does not hold.
  bool belongs_to_subject(const std::string& task_id, domain::QuotaScope scope, std::string_view subject_id = {},
                          std::string_view display_email = {}) const;
  // Makes the account of `snapshot` the recovery subject. When it signs in as another owner,
  // every active task that does not belong to it is set aside at once (as at a sign-out), so
  // that none of them goes on under the new account's session and quota; the same account
  // keeps its tasks running. Safe on any thread.
  void change_recovery_account(const domain::AccountSnapshot& snapshot);

  // Copies of the new tasks in batch order; throws ClientError(PROTOCOL_ERROR) on the batch
  // limits and passes a failing store's exception on (no task registered then).
  std::vector<models::DownloadTask> create_tasks(std::string_view material_text,
                                                 const std::filesystem::path& output_dir,
                                                 CreateOptions options = {});
  // The history with every stored record merged in (as failed, retryable tasks).
  std::vector<models::DownloadTask> restore_recoverable_tasks(std::vector<models::DownloadTask> history);

  // Starts the given tasks as one paced batch, in the given order.
  void start_all(const std::vector<models::DownloadTask>& tasks);
  void start_all(const std::vector<std::string>& task_ids);
  void start(const std::string& task_id);
  void pause(const std::string& task_id);
  void resume(const std::string& task_id);
  void cancel(const std::string& task_id);
  void retry(const std::string& task_id);
  void suspend_for_account_change(const std::string& task_id);
  // The same for several tasks at once, all stopped before any is published.
  void suspend_for_account_change(const std::vector<std::string>& task_ids);
  void forget_ephemeral(const std::string& task_id);
  // True when no run of any task is left unfinished; no time limit without a timeout.
  bool wait_for_idle(std::optional<double> timeout_seconds = std::nullopt);
  // Stops every run keeping its record; the handles let the caller wait for the workers.
  std::vector<RunHandle> shutdown(bool wait = true);

  // What the window may read of the service's tasks: ids in the order they were added.
  std::vector<std::string> task_ids() const;
  bool holds_task(const std::string& task_id) const;
  std::optional<models::DownloadTask> task(const std::string& task_id) const;

  double batch_request_spacing_seconds() const noexcept { return _batch_request_spacing_seconds; }
  int max_workers() const noexcept { return _executor->max_workers(); }
  domain::RecoveryOwner recovery_owner() const;
  std::vector<domain::RecoveryOwner> recovery_owner_aliases() const;

 signals:
  void task_created(const velko::models::DownloadTask& task);
  void task_updated(const velko::models::DownloadTask& task);
  void quota_updated(const velko::domain::QuotaSummary& summary);
  void session_invalidated();

 private:
  using Slot = std::shared_ptr<detail::TaskSlot>;
  struct Lookup {
    Slot slot;
    RunHandle handle;
  };

  Lookup _lookup(const std::string& task_id) const;
  bool _owner_matches(const std::optional<domain::RecoveryOwner>& owner) const;
  // Makes `owners` (primary first) the recovery owner and its aliases; returns the aliases
  // they replace.
  std::vector<domain::RecoveryOwner> _set_recovery_owners(std::vector<domain::RecoveryOwner> owners);
  // The owners a subject stands for: the primary one first, then its aliases.
  std::vector<domain::RecoveryOwner> _owners_of_subject(domain::QuotaScope scope, std::string_view subject_id,
                                                        std::string_view display_email) const;
  void _delete_recovery(const std::string& task_id);
  // A task that can never run again: its record and its partial files go. No task lock held.
  // `filename_stem` is the task's, as its download is given it.
  void _forget_for_good(const std::filesystem::path& output_dir, const std::string& task_id,
                        const std::string& filename_stem);
  // The same for the slot whose lock `lock` holds: its content is wiped, and the lock is let go
  // while the store and the files are touched, then taken again.
  void _forget_for_good(detail::TaskSlot& slot, std::unique_lock<std::recursive_mutex>& lock);
  void _discard_partial(const std::filesystem::path& output_dir, const std::string& task_id,
                        const std::string& filename_stem);
  bool _has_partial(const std::filesystem::path& output_dir, const std::string& task_id);
  // Call with the slot's lock held: takes the copy and publishes it in the same step, so
  // the copies of one task reach receivers in the order the task changed.
  void _publish_locked(detail::TaskSlot& slot);
  std::optional<domain::SessionCredential> _current_credential() const;

  // The worker body and its pieces (task_service_run.cpp).
  void _run(const Slot& slot);
  void _pipeline(const Slot& slot, std::optional<domain::AnalysisResult>& analysis);
  void _stage_step(const Slot& slot, models::TaskStage stage, int progress, bool check_before);
  void _wait_after_ai_stage(const Slot& slot);
  void _apply_analysis_title(const Slot& slot, const std::string& title);
  domain::AnalysisResult _request_analysis(const Slot& slot);
  void _wait_for_batch_request_turn(const Slot& slot);
  void _on_client_error(const Slot& slot, const std::optional<domain::AnalysisResult>& analysis,
                        const domain::ClientError& error);
  void _on_download_failure(const Slot& slot, const std::optional<domain::AnalysisResult>& analysis,
                            const DownloadBatchFailure& failure);
  void _on_unexpected_failure(const Slot& slot, const std::optional<domain::AnalysisResult>& analysis);
  void _finish_cancelled(const Slot& slot, const std::optional<domain::AnalysisResult>& analysis);
  void _release_unused_analysis(const Slot& slot, const std::optional<domain::AnalysisResult>& result,
                                const DownloadBatchFailure& error);
  // Hands an unused analysis back; not once another account has signed in over the task's
  // owner (the release would carry that account's session).
  void _release_analysis(const Slot& slot, const std::optional<domain::AnalysisResult>& result);
  void _emit_quota_summary(const domain::QuotaSnapshot& quota, const domain::QuotaSnapshot& display,
                           const domain::QuotaSnapshot& permanent);
  void _refresh_quota_after_commit();
  void _restart_after_previous_run(const std::string& task_id, std::uint64_t restart);

  const std::shared_ptr<ports::AnalysisGateway> _analysis_gateway;
  const std::shared_ptr<DownloadManager> _download_manager;
  const domain::MachineDigest _machine_digest;
  const std::string _ticket_endpoint;
  const std::string _client_version;
  const double _batch_request_spacing_seconds;
  const std::function<double()> _ai_stage_delay_seconds;
  const std::function<void(double)> _ai_stage_wait;
  const std::shared_ptr<storage::RecoveryStore> _recovery_store;

  mutable std::mutex _credential_mutex;
  std::optional<domain::SessionCredential> _credential;

  // Primary owner and aliases change together, so a test sees the whole old or new set.
  mutable std::mutex _owner_mutex;
  domain::RecoveryOwner _recovery_owner;
  std::vector<domain::RecoveryOwner> _recovery_owner_aliases;

  // Guards the task maps and the run handles; taken before any task's own lock, never after.
  mutable std::recursive_mutex _lock;
  std::vector<std::string> _order;
  std::unordered_map<std::string, Slot> _slots;
  std::unordered_map<std::string, RunHandle> _futures;
  bool _shutting_down = false;

  std::unique_ptr<TaskExecutor> _executor;
};

// Fixed texts the service writes into tasks.
inline constexpr std::string_view OWNER_MISMATCH_MESSAGE = "请登录创建此任务的 Velko 账号后继续";
inline constexpr std::string_view UNFINISHED_DOWNLOAD_MESSAGE = "上次下载未完成，处理保存空间后可继续下载";
inline constexpr std::string_view CONTENT_GONE_MESSAGE = "任务内容未保留，请重新粘贴素材后创建新任务";

}  // namespace velko::services
