/*
 * Runs the real task service and download manager against scriptable ends, so a test can decide
 * what an analysis or a transfer does and then look at files, records and signals. An analysis
 * answer carries tickets of the form "t-" plus candidate id; the ticket comes back to the engine
 * in a transfer command, and the engine cuts the id out of it to look up the scripted step and
 * write real files. Signals reach the recorder through the event loop, which wait_until drives on
 * the calling thread. The recorded lists are guarded by mutexes, but the script functions are
 * plain members, so set them before the service starts work.
 */
#pragma once

// Shared pieces of the task service tests: a scripted analysis gateway, a scripted transfer
// engine under the real download manager, a real recovery store in a temporary folder, and a
// receiver that records every signal.

#include <QCoreApplication>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/domain/account.h"
#include "app/domain/errors.h"
#include "app/domain/event_flag.h"
#include "app/domain/resource.h"
#include "app/domain/secrets.h"
#include "app/models/task_state.h"
#include "app/ports/analysis_gateway.h"
#include "app/ports/transfer_engine.h"
#include "app/services/download_manager.h"
#include "app/services/task_service.h"
#include "app/storage/recovery_store.h"
#include "app/transfers/transfer_types.h"
#include "support/storage_fixtures.h"

namespace velko::services::testing {

using namespace std::chrono_literals;
using domain::AnalysisRelease;
using domain::AnalysisResult;
using domain::ClientError;
using domain::ErrorCode;
using domain::QuotaScope;
using domain::QuotaSnapshot;
using models::DownloadTask;
using models::TaskStage;
using models::TaskStatus;
using transfers::TransferFailureKind;
namespace fs = std::filesystem;

// The same text builds the service's machine digest and, in tests that write recovery records by
// hand, the machine owner of those records. The two have to agree for the service to take such a
// record as its own.
inline const std::string DIGEST_TEXT(64, 'a');
inline domain::MachineDigest digest() { return domain::MachineDigest(DIGEST_TEXT); }

// The last two numbers add up to the limit of 100: a remaining of 90 gives 10 used and 90 left.
inline QuotaSnapshot daily_quota(std::int64_t remaining) {
  return QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 100, 100 - remaining, remaining);
}

// The "t-" prefix of the ticket is a contract with ScriptedEngine, which drops exactly two
// characters to get the candidate id back. The width is multiplied before it is divided, so 1080
// gives 17280 / 9 = 1920 without a rounding loss.
inline domain::VideoCandidate video(const std::string& id, std::int64_t size = 4096, std::int64_t height = 1080,
                                    std::string label = "") {
  return domain::VideoCandidate({.candidate_id = id,
                                 .ticket = domain::TransferTicket("t-" + id),
                                 .quality_label = std::move(label),
                                 .width = height * 16 / 9,
                                 .height = height,
                                 .size_bytes = size});
}

// The receipt text is derived from the request id, so a recorded release can be matched to the
// analysis it belongs to. The lifetime quota is left untouched at 50 of 50, which keeps it
// distinct from the daily one.
inline AnalysisResult analysis_of(const std::string& request_id, std::vector<domain::VideoCandidate> videos,
                                  std::string title = "", std::int64_t remaining = 90) {
  return AnalysisResult({.request_id = request_id,
                         .analysis_receipt = domain::AnalysisReceipt("receipt-" + request_id),
                         .kind = domain::MediaKind::VIDEO,
                         .videos = std::move(videos),
                         .quota = daily_quota(remaining),
                         .display_quota = daily_quota(remaining),
                         .permanent_quota = QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 0, 50),
                         .title = std::move(title)});
}

// A successful analysis with nothing to download as a video: the videos list and the permanent
// quota stay at their defaults.
inline AnalysisResult images_only(const std::string& request_id) {
  return AnalysisResult({.request_id = request_id,
                         .analysis_receipt = domain::AnalysisReceipt("receipt-" + request_id),
                         .kind = domain::MediaKind::IMAGE,
                         .images = {domain::ImageCandidate({.candidate_id = "img",
                                                            .ticket = domain::TransferTicket("t-img")})},
                         .quota = daily_quota(80),
                         .display_quota = daily_quota(80),
                         .title = "图片 标题"});
}

// Polls the event loop until `done` holds or the time is up.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  // The steady clock keeps the timeout independent of changes to the system time. The condition is
  // tested before the deadline, so one that already holds succeeds even with a timeout of zero.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Signals queued from worker threads are delivered only while this thread processes events.
    // With a bare sleep, a condition that depends on such a signal would stay false until the
    // timeout.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The analysis gateway, scripted per call. Thread-safe; records every call.
class ScriptedGateway : public ports::AnalysisGateway, public AccountRefresher {
 public:
  // One recorded gateway call. For analyze and resume, `ended` equals `started` until the answer
  // or the exception is on its way back, so overlapping calls can be told apart by comparing the
  // two times.
  struct Call {
    std::string op;  // "analyze", "resume", "release"
    std::string request_id;
    std::string payload;  // material, ticket or receipt text
    bool had_credential = false;
    std::chrono::steady_clock::time_point started, ended;
  };

  // Answer of analyze/resume; default: one video titled after nothing.
  std::function<AnalysisResult(const std::string& request_id, const std::string& payload, bool resumed)> respond =
      [](const std::string& id, const std::string&, bool) { return analysis_of(id, {video("v1")}); };
  // The default quotas differ by source: 90 left after an analysis, 95 after a release, 77 after
  // an account refresh. A test can tell from the number alone which answer a quota came from.
  std::function<AnalysisRelease(const std::string& request_id)> on_release = [](const std::string&) {
    return AnalysisRelease{.released = true, .quota = daily_quota(95), .display_quota = daily_quota(95)};
  };
  std::function<domain::AccountSnapshot()> on_refresh = [] {
    domain::AccountSnapshot snapshot;
    snapshot.quota = daily_quota(77);
    snapshot.permanent_quota = QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 1, 49);
    return snapshot;
  };

  AnalysisResult analyze(const std::string& request_id, const domain::MachineDigest&, const std::string& material,
                         const std::string& client_version,
                         const std::optional<domain::SessionCredential>& credential) override {
    {
      // The lock gets a block of its own because answer() takes the same mutex, which is not
      // recursive; holding it across the call would deadlock.
      std::lock_guard lock(_mutex);
      _last_client_version = client_version;
    }
    return answer("analyze", request_id, material, false, credential.has_value());
  }
  AnalysisResult resume(const std::string& request_id, const domain::MachineDigest&,
                        const domain::TransferTicket& ticket, const std::string&,
                        const std::optional<domain::SessionCredential>& credential) override {
    return answer("resume", request_id, ticket.reveal(), true, credential.has_value());
  }
  AnalysisRelease release(const std::string& request_id, const domain::MachineDigest&,
                          const domain::AnalysisReceipt& receipt,
                          const std::optional<domain::SessionCredential>& credential) override {
    // A release is recorded before on_release runs, so it shows up even when the script throws.
    // Start and end are the same moment here, as its duration is not measured.
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(_mutex);
      _calls.push_back({"release", request_id, receipt.reveal(), credential.has_value(), now, now});
    }
    return on_release(request_id);
  }
  domain::AccountSnapshot refresh_account() override {
    ++refreshes;
    return on_refresh();
  }

  // Hands out a copy taken under the lock, so a test can walk through it while worker threads add
  // further calls.
  std::vector<Call> calls() const {
    std::lock_guard lock(_mutex);
    return _calls;
  }
  std::vector<Call> calls_of(const std::string& op) const {
    std::vector<Call> found;
    for (const Call& c : calls()) {
      if (c.op == op) found.push_back(c);
    }
    return found;
  }

  std::string last_client_version() const {
    std::lock_guard lock(_mutex);
    return _last_client_version;
  }

  std::atomic<int> refreshes{0};

 private:
  // Common path of analyze and resume: record the call, run the script, stamp the end. The script
  // runs without the lock, so an answer that blocks on purpose does not hold up other calls or a
  // test that reads calls().
  AnalysisResult answer(const std::string& op, const std::string& request_id, const std::string& payload,
                        bool resumed, bool had_credential) {
    const auto started = std::chrono::steady_clock::now();
    std::size_t index;
    {
      std::lock_guard lock(_mutex);
      _calls.push_back({op, request_id, payload, had_credential, started, started});
      // An index is kept rather than a reference, because another thread's push_back may move the
      // vector's elements. Entries are not removed, so the index stays valid.
      index = _calls.size() - 1;
    }
    auto stamp_end = [&] {
      std::lock_guard lock(_mutex);
      _calls[index].ended = std::chrono::steady_clock::now();
    };
    // The end time is stamped on both ways out, and the scripted exception is passed on unchanged
    // for the service to handle.
    try {
      AnalysisResult result = respond(request_id, payload, resumed);
      stamp_end();
      return result;
    } catch (...) {
      stamp_end();
      throw;
    }
  }

  mutable std::mutex _mutex;
  std::vector<Call> _calls;
  std::string _last_client_version;
};

// A gateway without the account refresh.
class PlainGateway : public ports::AnalysisGateway {
 public:
  AnalysisResult analyze(const std::string& request_id, const domain::MachineDigest&, const std::string&,
                         const std::string&, const std::optional<domain::SessionCredential>&) override {
    return analysis_of(request_id, {video("v1")});
  }
  AnalysisResult resume(const std::string& request_id, const domain::MachineDigest&, const domain::TransferTicket&,
                        const std::string&, const std::optional<domain::SessionCredential>&) override {
    return analysis_of(request_id, {video("v1")});
  }
  AnalysisRelease release(const std::string&, const domain::MachineDigest&, const domain::AnalysisReceipt&,
                          const std::optional<domain::SessionCredential>&) override {
    // Every field keeps its default, so this answer brings none of the quotas that ScriptedGateway
    // reports.
    return AnalysisRelease{};
  }
};

// A transfer engine that behaves like the real one towards its flags: it tests them before
// and after each chunk, holds while paused and ends with CANCELLED (removing the partial
// unless the stop keeps it).
class ScriptedEngine : public TransferEngine, public transfers::TaskCheckpointOps {
 public:
  // What one transfer attempt does. With the defaults it writes 4096 bytes in four chunks of 1024
  // and publishes the file.
  struct Step {
    std::optional<TransferFailureKind> fail;  // fail before the first chunk
    std::int64_t bytes = 4096;
    // Has to be at least 1: with no chunk there is no partial written, and the final rename has
    // nothing to move.
    int chunks = 4;
    // Changes only the total given to the progress callback, not the bytes written. Zero is passed
    // on as zero; just negative values fall back to `bytes`.
    std::int64_t reported_total = -1;  // -1: the bytes
    std::shared_ptr<EventFlag> gate;   // hold after the first chunk until set (or cancel)
  };

  // The attempt number counts per candidate and begins at 1, so a script can fail attempt 1 and
  // let attempt 2 succeed.
  std::function<Step(const std::string& candidate_id, int attempt)> script = [](const std::string&, int) {
    return Step{};
  };
  // Stays set after the first transfer, as nothing here clears it. A test that waits for a second
  // transfer has to look at commands() instead.
  std::shared_ptr<EventFlag> entered = std::make_shared<EventFlag>();  // set when a transfer starts

  transfers::TransferResult transfer(const transfers::TransferCommand& command) override {
    const std::string ticket = command.ticket.reveal();
    // Undoes the "t-" prefix: "t-v1" becomes "v1". A ticket shorter than two characters would make
    // substr throw.
    const std::string candidate = ticket.substr(2);
    int attempt;
    {
      std::lock_guard lock(_mutex);
      // A missing map entry starts at zero, so the pre-increment makes the first attempt 1.
      attempt = ++_attempts[candidate];
      _commands.push_back(candidate);
    }
    const Step step = script(candidate, attempt);
    // Set before a scripted failure is thrown, so a test waiting for the start also wakes for a
    // transfer that fails at once.
    entered->set();
    if (step.fail) throw transfers::TransferFailure(*step.fail);
    const fs::path partial = command.output_dir / (command.checkpoint_stem + ".mp4.part");
    const std::int64_t total = step.reported_total < 0 ? step.bytes : step.reported_total;
    std::int64_t written = 0;
    // Never returns: it throws CANCELLED, and the callers rely on that to leave their loops. The
    // keep flag is read at the moment of the stop, and a flag that was not supplied counts as not
    // set.
    auto stop = [&] {
      const bool keep = command.keep_partial_event && command.keep_partial_event->is_set();
      std::error_code ec;
      // The error code form keeps a failed removal from throwing a filesystem error in place of
      // CANCELLED.
      if (!keep) fs::remove(partial, ec);
      throw transfers::TransferFailure(TransferFailureKind::CANCELLED, {.preserve_partial = keep});
    };
    auto hold_while_paused = [&] {
      while (command.pause_event && command.pause_event->is_set()) {
        // The cancel flag is tested inside the pause loop as well; otherwise a task cancelled
        // while paused would hold its worker until someone resumed it.
        if (command.cancel_event && command.cancel_event->is_set()) stop();
        std::this_thread::sleep_for(2ms);
      }
    };
    for (int chunk = 0; chunk < step.chunks; ++chunk) {
      if (command.cancel_event && command.cancel_event->is_set()) stop();
      hold_while_paused();
      // The last chunk takes the remainder, so the sum is exact: 4097 bytes in four chunks are
      // 1024, 1024, 1024 and 1025.
      const std::int64_t size = step.bytes / step.chunks + (chunk == step.chunks - 1 ? step.bytes % step.chunks : 0);
      {
        // The inner block closes the stream, so the bytes are in the file before progress is
        // reported and no handle is open when stop() removes it.
        std::ofstream out(partial, std::ios::binary | std::ios::app);
        out << std::string(static_cast<std::size_t>(size), 'x');
      }
      written += size;
      if (command.progress) command.progress(written, total);
      // Tested again after the progress callback, so a cancel that arrives during the last chunk
      // still prevents publication.
      if (command.cancel_event && command.cancel_event->is_set()) stop();
      if (chunk == 0 && step.gate) {
        // Waits in slices of 2 ms rather than once without limit, so a cancel is noticed while the
        // gate stays closed.
        while (!step.gate->wait_for(2ms)) {
          if (command.cancel_event && command.cancel_event->is_set()) stop();
        }
      }
    }
    fs::path final_path = command.output_dir / (command.filename_stem + ".mp4");
    // Looks for the first free name: with "clip.mp4" and "clip (1).mp4" present, the file becomes
    // "clip (2).mp4". An existing file is not overwritten.
    for (int n = 1; fs::exists(final_path); ++n) {
      final_path = command.output_dir / (command.filename_stem + " (" + std::to_string(n) + ").mp4");
    }
    fs::rename(partial, final_path);
    return transfers::TransferResult{final_path, written, false};
  }

  bool has_task_checkpoint(const fs::path& output_dir, const std::string& task_id) const override {
    return !partials(output_dir, task_id).empty();
  }
  void discard_task_checkpoint(const fs::path& output_dir, const std::string& task_id,
                               const std::string&) const override {
    // Counted and reported before the removal, so on_discard still finds the partials in the
    // folder. The counter is mutable because the interface makes this method const.
    ++discards;
    if (on_discard) on_discard(task_id);
    for (const fs::path& p : partials(output_dir, task_id)) fs::remove(p);
  }

  std::vector<std::string> commands() const {
    std::lock_guard lock(_mutex);
    return _commands;
  }

  mutable std::atomic<int> discards{0};
  // Runs on the worker when the manager cleans up after a published video.
  std::function<void(const std::string& task_id)> on_discard;

 private:
  static std::vector<fs::path> partials(const fs::path& output_dir, const std::string& task_id) {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code form a missing folder gives an empty range, so the answer is "no
    // partials" rather than an exception.
    for (const auto& entry : fs::directory_iterator(output_dir, ec)) {
      const std::string name = entry.path().filename().string();
      // Ties a file to its task by name: it must begin with the task id followed by "_video" and
      // end in ".part". A ".part.meta" file beside it does not match.
      if (name.rfind(task_id + "_video", 0) == 0 && name.size() > 5 && name.ends_with(".part")) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  mutable std::mutex _mutex;
  std::map<std::string, int> _attempts;
  std::vector<std::string> _commands;
};

// Wraps the real store; can fail a chosen save or every load, and counts deletions.
class InstrumentedStore : public storage::RecoveryStore {
 public:
  explicit InstrumentedStore(std::shared_ptr<storage::RecoveryStore> inner) : _inner(std::move(inner)) {}

  void save(const domain::RecoveryRecord& record) override {
    // Each save gets its own number from the atomic counter, starting at 1, so the default
    // fail_save_number of 0 matches none. A failed save is counted too but does not reach the
    // wrapped store.
    const int n = ++saves;
    if (n == fail_save_number) throw domain::RecoveryStorageError();
    _inner->save(record);
  }
  std::vector<domain::RecoveryRecord> load_all(std::optional<OffsetDateTime> now = std::nullopt) override {
    if (fail_load) throw domain::RecoveryStorageError();
    return _inner->load_all(now);
  }
  void delete_record(std::string_view task_id) override {
    {
      // The id is noted before the scripted failure, so deleted_ids() lists attempted deletions,
      // including those that threw and left the record in place.
      std::lock_guard lock(_mutex);
      deleted.emplace_back(task_id);
    }
    if (fail_delete) throw domain::RecoveryStorageError();
    _inner->delete_record(task_id);
  }
  void clear() override { _inner->clear(); }
  std::vector<domain::RecoveryRecord> expired_records() const override { return _inner->expired_records(); }

  // Asks the wrapped store directly, so the answer is not affected by fail_load.
  bool holds(const std::string& task_id) {
    for (const auto& record : _inner->load_all()) {
      if (record.task_id() == task_id) return true;
    }
    return false;
  }
  std::vector<std::string> deleted_ids() {
    std::lock_guard lock(_mutex);
    return deleted;
  }

  std::atomic<int> saves{0};
  // These three are plain fields; set them while no other thread is using the store.
  int fail_save_number = 0;
  bool fail_load = false;
  bool fail_delete = false;

 private:
  std::shared_ptr<storage::RecoveryStore> _inner;
  std::mutex _mutex;
  std::vector<std::string> deleted;
};

// Records every signal of a service; lives on the thread that built it.
class SignalRecorder : public QObject {
 public:
  // Passing `this` as the context makes the handlers run on the recorder's thread: a signal from a
  // worker is queued until that thread processes events. It also ends the connections when the
  // recorder is destroyed.
  explicit SignalRecorder(FunctionalTaskService& service) {
    connect(&service, &FunctionalTaskService::task_created, this, [this](const DownloadTask& task) {
      std::lock_guard lock(_mutex);
      _created.push_back(task);
    });
    connect(&service, &FunctionalTaskService::task_updated, this, [this](const DownloadTask& task) {
      std::lock_guard lock(_mutex);
      _updates.push_back(task);
      // Task, quota and session events share one list, so a test can check their order across
      // kinds. A completed status is listed as "task:" plus its name; created tasks are kept apart
      // and do not appear here.
      _events.push_back("task:" + std::string(models::to_string(task.status)));
    });
    connect(&service, &FunctionalTaskService::quota_updated, this, [this](const domain::QuotaSummary& summary) {
      std::lock_guard lock(_mutex);
      _quotas.push_back(summary);
      _events.push_back("quota");
    });
    connect(&service, &FunctionalTaskService::session_invalidated, this, [this] {
      std::lock_guard lock(_mutex);
      _events.push_back("session_invalidated");
    });
  }

  std::vector<DownloadTask> created() const {
    std::lock_guard lock(_mutex);
    return _created;
  }
  // An empty id selects the updates of all tasks.
  std::vector<DownloadTask> updates(const std::string& id = {}) const {
    std::lock_guard lock(_mutex);
    std::vector<DownloadTask> found;
    for (const auto& t : _updates) {
      if (id.empty() || t.id == id) found.push_back(t);
    }
    return found;
  }
  std::optional<DownloadTask> last(const std::string& id) const {
    auto all = updates(id);
    if (all.empty()) return std::nullopt;
    return all.back();
  }
  std::vector<int> progress_of(const std::string& id) const {
    // The mutex is not taken here because updates() takes it itself and returns a copy.
    std::vector<int> values;
    for (const auto& t : updates(id)) values.push_back(t.progress);
    return values;
  }
  std::vector<domain::QuotaSummary> quotas() const {
    std::lock_guard lock(_mutex);
    return _quotas;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(_mutex);
    return _events;
  }
  // Waits until every signal emitted before the call has reached the recorder: a call queued
  // to the recorder now runs after all of them.
  bool catch_up(std::chrono::milliseconds timeout = 15s) {
    // Shared with the queued call because that call may run after a timeout has ended this
    // function, when a local flag would be gone.
    auto arrived = std::make_shared<std::atomic<bool>>(false);
    // The queued type is spelled out because the default would run the call at once on the
    // recorder's own thread, ahead of signals still waiting.
    QMetaObject::invokeMethod(this, [arrived] { *arrived = true; }, Qt::QueuedConnection);
    return wait_until([&] { return arrived->load(); }, timeout);
  }

 private:
  mutable std::mutex _mutex;
  std::vector<DownloadTask> _created;
  std::vector<DownloadTask> _updates;
  std::vector<domain::QuotaSummary> _quotas;
  std::vector<std::string> _events;
};

// A temporary output folder and store, the scripted collaborators and a service factory.
class TaskServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test runs with a
    // missing folder.
    ASSERT_TRUE(_dir.isValid());
    // The output folder is a subfolder of its own, so the recovery records and the key file beside
    // it do not appear when a test lists its contents.
    output_dir = fs::path(_dir.path().toStdString()) / "out";
    fs::create_directories(output_dir);
    auto real = std::make_shared<storage::DpapiRecoveryStore>(
        fs::path(_dir.path().toStdString()) / "recovery",
        velko::testing::make_file_key_protector(fs::path(_dir.path().toStdString()) / "key",
                                                std::string(storage::RECOVERY_ENTROPY)));
    real_store = real;
    store = std::make_shared<InstrumentedStore>(real);
    gateway = std::make_shared<ScriptedGateway>();
    engine = std::make_shared<ScriptedEngine>();
    // Six attempts with a sleep function that returns at once: retries take their normal path
    // without slowing the test.
    manager = std::make_shared<DownloadManager>(
        engine, DownloadManagerOptions{.transient_attempts = 6, .retry_delays = {0.001}, .sleep = [](double) {}});
  }

  // Builds a fresh value on each call, so a test can alter it before make_service. The
  // collaborators inside are shared, so two services built from it use the same gateway, manager
  // and store.
  FunctionalTaskService::Options options() {
    FunctionalTaskService::Options o{.analysis_gateway = gateway,
                                     .download_manager = manager,
                                     .machine_digest = digest(),
                                     .ticket_endpoint = "https://velko.example/api/downloader/v1/transfers",
                                     .client_version = "V1.23"};
    o.batch_request_spacing_seconds = 0.0;
    o.recovery_store = store;
    return o;
  }

  std::unique_ptr<FunctionalTaskService> make_service() { return make_service(options()); }
  std::unique_ptr<FunctionalTaskService> make_service(FunctionalTaskService::Options o) {
    auto service = std::make_unique<FunctionalTaskService>(std::move(o));
    // Connected before the caller gets the service, so the first task is already recorded. A
    // second make_service replaces the recorder, and with it what the first one gathered.
    recorder = std::make_unique<SignalRecorder>(*service);
    return service;
  }

  // The service's own view of a task (never absent in these tests).
  static DownloadTask live(const FunctionalTaskService& service, const std::string& id) {
    auto task = service.task(id);
    // Reports a missing task without ending the test; the default task returned below then lets
    // the caller's own checks fail with a readable difference.
    EXPECT_TRUE(task.has_value());
    return task.value_or(DownloadTask{});
  }

  static bool ended(const FunctionalTaskService& service, const std::string& id) {
    const auto task = service.task(id);
    // An unknown id counts as not ended, so waiting on this cannot succeed just because the task
    // is absent.
    return task && !task->is_active();
  }

  fs::path recovery_dir() const { return fs::path(_dir.path().toStdString()) / "recovery"; }

  // Declared first and therefore destroyed last: the folder outlives the stores and the manager
  // that work in it.
  QTemporaryDir _dir;
  fs::path output_dir;
  // The same object that `store` wraps. Writing through it puts a record on disk without raising
  // the save counter.
  std::shared_ptr<storage::RecoveryStore> real_store;
  std::shared_ptr<InstrumentedStore> store;
  std::shared_ptr<ScriptedGateway> gateway;
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<DownloadManager> manager;
  std::unique_ptr<SignalRecorder> recorder;
};

}  // namespace velko::services::testing
