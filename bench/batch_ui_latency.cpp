// How the GUI thread keeps up with a running batch: 100 materials pasted into the main window's
// material card and submitted with its primary button, run by the real task service (real
// session service and credential store, download manager, recovery store and history file) over
// a scripted analysis service and a scripted transfer engine; no network, no AI-stage pauses.
// The engine reports progress as fast as it can, or, with "paced", at the rate of a real 10 MB/s
// download (a report every 250 ms, each file of 20 MiB by default taking about two seconds).
// Measures the longest stall of the GUI thread's event loop (a 1 ms timer
// records the largest gap between its ticks) and what one task update costs in the window,
// until every task has ended. The window takes the workers' task and quota updates through its
// own connections and applies them in its turns, together with the pieces of the batch's rows;
// a turn is timed as the event that runs it, and the cost of one task update is a turn's time
// shared among the updates it applied (turns that built no rows only).
//
//   build/<tree>/bench/batch_ui_latency [materials=100] [file KiB=256, paced 20480] [paced|direct]
//
// Every stall over one frame is broken down by the events that filled it, the press by the
// file syncs of its recovery save and the rest, and one update by the pieces of the window's
// handling. With "direct" the window's own task and quota connections are replaced by ones that
// hand it every update, one by one, each timed: what the window cost before it folded them.

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QLineEdit>
#include <QThread>
#include <QTimer>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/domain/account.h"
#include "app/domain/resource.h"
#include "app/domain/secrets.h"
#include "app/main.h"
#include "app/models/task_state.h"
#include "app/platform/file_ops.h"
#include "app/ports/service_gateway.h"
#include "app/ports/transfer_engine.h"
#include "app/runtime/composition.h"
#include "app/services/download_manager.h"
#include "app/services/session_service.h"
#include "app/services/task_service.h"
#include "app/storage/credential_store.h"
#include "app/storage/recovery_store.h"
#include "app/transfers/transfer_types.h"
#include "bench/run_folder.h"
#include "app/ui/main_window.h"
#include "app/ui/widgets/ai_activity.h"
#include "app/ui/widgets/task_view.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/task_list.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velko::OffsetDateTime;
using velko::domain::AccountSnapshot;
using velko::domain::AnalysisResult;
using velko::domain::QuotaScope;
using velko::domain::QuotaSnapshot;
using velko::models::DownloadTask;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// --- the scripted service -----------------------------------------------------------------

QuotaSnapshot daily(std::int64_t remaining) {
  return QuotaSnapshot(QuotaScope::SUBSCRIBER_DAILY, 1000, 1000 - remaining, remaining);
}

// A signed-in subscriber with quota to spare; every analysis finds one video.
class BenchGateway : public velko::ports::ServiceGateway {
 public:
  explicit BenchGateway(std::int64_t video_bytes) : _video_bytes(video_bytes) {}

  velko::domain::LoginSession login(const std::string&, const std::string&, const std::string&) override {
    return {.credential = velko::domain::SessionCredential("bench-token"),
            .expires_at = now() + std::chrono::hours(12)};
  }
  void logout(const velko::domain::SessionCredential&) override {}
  AccountSnapshot bootstrap(const velko::domain::MachineDigest&, const std::string&,
                            const std::optional<velko::domain::SessionCredential>& credential) override {
    const OffsetDateTime server_time = now();
    AccountSnapshot snapshot{.server_time = server_time, .signed_in = credential.has_value()};
    if (credential) {
      snapshot.display_email = "bench@velko.example";
      snapshot.entitlement = {.mode = velko::domain::EntitlementMode::SUBSCRIBER,
                              .active = true,
                              .expires_at = server_time + std::chrono::hours(24 * 30)};
      snapshot.quota = daily(1000);
      snapshot.permanent_quota = QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 0, 50);
      snapshot.subject_id = "bench-subject";
    }
    return snapshot;
  }
  AnalysisResult analyze(const std::string& request_id, const velko::domain::MachineDigest&, const std::string&,
                         const std::string&, const std::optional<velko::domain::SessionCredential>&) override {
    return answer(request_id);
  }
  AnalysisResult resume(const std::string& request_id, const velko::domain::MachineDigest&,
                        const velko::domain::TransferTicket&, const std::string&,
                        const std::optional<velko::domain::SessionCredential>&) override {
    return answer(request_id);
  }
  velko::domain::AnalysisRelease release(const std::string&, const velko::domain::MachineDigest&,
                                         const velko::domain::AnalysisReceipt&,
                                         const std::optional<velko::domain::SessionCredential>&) override {
    return velko::domain::AnalysisRelease{.released = true};
  }

 private:
  static OffsetDateTime now() { return OffsetDateTime::now(); }

  AnalysisResult answer(const std::string& request_id) {
    const std::int64_t remaining = 1000 - (++_analyses % 1000);
    return AnalysisResult({.request_id = request_id,
                           .analysis_receipt = velko::domain::AnalysisReceipt("receipt-" + request_id),
                           .kind = velko::domain::MediaKind::VIDEO,
                           .videos = {velko::domain::VideoCandidate({.candidate_id = "v-" + request_id,
                                                                     .ticket = velko::domain::TransferTicket("t-v"),
                                                                     .quality_label = "原画",
                                                                     .width = 1920,
                                                                     .height = 1080,
                                                                     .size_bytes = _video_bytes})},
                           .quota = daily(remaining),
                           .display_quota = daily(remaining),
                           .permanent_quota = QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 0, 50),
                           .title = "街景 " + request_id.substr(0, 8)});
  }

  std::int64_t _video_bytes;
  std::atomic<std::int64_t> _analyses{0};
};

// Writes the file in 1 KiB pieces and reports after every piece, with no pause anywhere.
class FastEngine : public velko::services::TransferEngine, public velko::transfers::TaskCheckpointOps {
 public:
  explicit FastEngine(std::int64_t bytes) : _bytes(bytes) {}

  velko::transfers::TransferResult transfer(const velko::transfers::TransferCommand& command) override {
    const fs::path partial = command.output_dir / (command.checkpoint_stem + ".mp4.part");
    const std::string piece(1024, 'x');
    std::int64_t written = 0;
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      while (written < _bytes) {
        if (command.cancel_event && command.cancel_event->is_set()) {
          throw velko::transfers::TransferFailure(velko::transfers::TransferFailureKind::CANCELLED);
        }
        const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), _bytes - written);
        out.write(piece.data(), n);
        written += n;
        if (command.progress) command.progress(written, _bytes);
      }
    }
    return publish(command, partial, written);
  }

  bool has_task_checkpoint(const fs::path& output_dir, const std::string& task_id) const override {
    return !partials(output_dir, task_id).empty();
  }
  void discard_task_checkpoint(const fs::path& output_dir, const std::string& task_id, const std::string&) const override {
    for (const fs::path& p : partials(output_dir, task_id)) fs::remove(p);
  }

 protected:
  // Moves the finished partial to the first free name, as a finished transfer does.
  static velko::transfers::TransferResult publish(const velko::transfers::TransferCommand& command,
                                                  const fs::path& partial, std::int64_t written) {
    fs::path final_path = command.output_dir / (command.filename_stem + ".mp4");
    for (int n = 1; fs::exists(final_path); ++n) {
      final_path = command.output_dir / (command.filename_stem + " (" + std::to_string(n) + ").mp4");
    }
    fs::rename(partial, final_path);
    return velko::transfers::TransferResult{final_path, written, false};
  }

 private:
  static std::vector<fs::path> partials(const fs::path& output_dir, const std::string& task_id) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(output_dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(task_id, 0) == 0 && name.ends_with(".part")) found.push_back(entry.path());
    }
    return found;
  }

  std::int64_t _bytes;
};

// A download at a realistic rate: 10 MB/s, reporting every 250 ms, so a file of some MiB takes
// seconds. The partial file only grows in length (sparse): the disk is not what is measured.
class PacedEngine : public FastEngine {
 public:
  static constexpr double BYTES_PER_SECOND = 10e6;
  static constexpr auto REPORT_EVERY = std::chrono::milliseconds(250);

  explicit PacedEngine(std::int64_t bytes) : FastEngine(bytes), _bytes(bytes) {}

  velko::transfers::TransferResult transfer(const velko::transfers::TransferCommand& command) override {
    const fs::path partial = command.output_dir / (command.checkpoint_stem + ".mp4.part");
    const auto per_report = static_cast<std::int64_t>(
        BYTES_PER_SECOND * std::chrono::duration<double>(REPORT_EVERY).count());
    std::ofstream(partial, std::ios::binary | std::ios::trunc).close();
    std::int64_t written = 0;
    Clock::time_point next = Clock::now();
    while (written < _bytes) {
      next += REPORT_EVERY;
      while (Clock::now() < next) {
        if (command.cancel_event && command.cancel_event->is_set()) {
          throw velko::transfers::TransferFailure(velko::transfers::TransferFailureKind::CANCELLED);
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), next - Clock::now()));
      }
      written = std::min(_bytes, written + per_report);
      fs::resize_file(partial, static_cast<std::uintmax_t>(written));
      if (command.progress) command.progress(written, _bytes);
    }
    return publish(command, partial, written);
  }

 private:
  std::int64_t _bytes;
};

// The production store, its saves on the GUI thread timed: what create_tasks spends writing
// recovery records, and how much of it the file syncs take (each from its step to the file
// layer's next step on the same thread, or to the save's end).
class TimedRecoveryStore : public velko::storage::RecoveryStore {
 public:
  explicit TimedRecoveryStore(std::shared_ptr<velko::storage::RecoveryStore> inner) : _inner(std::move(inner)) {}
  void save(const velko::domain::RecoveryRecord& record) override {
    timed([&] { _inner->save(record); }, 1);
  }
  void save_batch(const std::vector<velko::domain::RecoveryRecord>& records) override {
    timed([&] { _inner->save_batch(records); }, static_cast<int>(records.size()));
  }
  std::vector<velko::domain::RecoveryRecord> load_all(std::optional<OffsetDateTime> now) override {
    return _inner->load_all(now);
  }
  void delete_record(std::string_view task_id) override { _inner->delete_record(task_id); }
  void clear() override { _inner->clear(); }
  std::vector<velko::domain::RecoveryRecord> expired_records() const override { return _inner->expired_records(); }

  std::thread::id gui_thread = std::this_thread::get_id();
  double save_ms = 0;
  int saves = 0;    // calls of save or save_batch
  int records = 0;  // the records they saved
  double sync_ms = 0;
  int file_syncs = 0;
  int folder_syncs = 0;

 private:
  template <typename F>
  void timed(F&& body, int n) {
    if (std::this_thread::get_id() != gui_thread) {
      body();
      return;
    }
    // The save may sync on several threads at once: the time counted is the time during which
    // at least one sync ran, so that it stays a part of the press's own time.
    std::mutex lock;
    std::map<std::thread::id, Clock::time_point> syncing;
    Clock::time_point any_sync_since{};
    const auto sync_ended = [&](std::map<std::thread::id, Clock::time_point>::iterator open, Clock::time_point now) {
      syncing.erase(open);
      if (syncing.empty()) sync_ms += ms_between(any_sync_since, now);
    };
    const auto all_syncs_ended = [&](Clock::time_point now) {
      const std::lock_guard guard(lock);
      while (!syncing.empty()) sync_ended(syncing.begin(), now);
    };
    const Clock::time_point start = Clock::now();
    {
      const velko::platform::ScopedFileStepHook hook([&](velko::platform::FileStep step, const fs::path&) {
        const Clock::time_point now = Clock::now();
        const std::lock_guard guard(lock);
        const auto open = syncing.find(std::this_thread::get_id());
        if (open != syncing.end()) sync_ended(open, now);
        if (step == velko::platform::FileStep::sync) ++file_syncs;
        if (step == velko::platform::FileStep::sync_directory) ++folder_syncs;
        if (step == velko::platform::FileStep::sync || step == velko::platform::FileStep::sync_directory) {
          if (syncing.empty()) any_sync_since = now;
          syncing.emplace(std::this_thread::get_id(), now);
        }
      });
      try {
        body();
      } catch (...) {
        all_syncs_ended(Clock::now());
        throw;
      }
    }
    const Clock::time_point end = Clock::now();
    all_syncs_ended(end);
    save_ms += ms_between(start, end);
    ++saves;
    records += n;
  }

  std::shared_ptr<velko::storage::RecoveryStore> _inner;
};

// --- the event loop, watched --------------------------------------------------------------

// One event that the GUI thread handled at the top of the event loop.
struct EventCost {
  QEvent::Type type;
  std::string receiver;
  double ms;
};

// Times every event delivered at the top level (nested deliveries count in their parent).
class TimedApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if (_depth > 0 || !recording) {
      ++_depth;
      const bool result = deliver(receiver, event);
      --_depth;
      return result;
    }
    const QEvent::Type type = event->type();
    // Read now: the delivery may delete the receiver.
    std::string receiver_name = receiver ? receiver->metaObject()->className() : "?";
    if (receiver && !receiver->objectName().isEmpty()) {
      receiver_name += " \"" + receiver->objectName().toStdString() + "\"";
    }
    // The window's turns run on a timer of its own; the press is no turn.
    const bool after_press = pressed;
    const long long applied_before = window != nullptr ? window->applied_task_updates() : 0;
    const int rows_before = window != nullptr ? window->task_list->row_count() : 0;
    const Clock::time_point start = Clock::now();
    ++_depth;
    const bool result = deliver(receiver, event);
    --_depth;
    const double ms = ms_between(start, Clock::now());
    if (window != nullptr && after_press) {
      const long long applied = window->applied_task_updates() - applied_before;
      const int rows = window->task_list->row_count() - rows_before;
      if (applied > 0 || rows > 0) turns.push_back({ms, applied, rows});
    }
    if (ms >= 0.5) {
      gap_events.push_back({type, std::move(receiver_name), ms});
    } else {
      auto& [count, total] = small_events[type];
      ++count;
      total += ms;
    }
    return result;
  }

  bool recording = false;
  bool pressed = false;
  velko::ui::MainWindow* window = nullptr;
  // The window's turns that applied task updates or built rows: how long each took, how many
  // updates and rows it handled.
  struct Turn {
    double ms;
    long long updates;
    int rows;
  };
  std::vector<Turn> turns;
  // The costly events since the probe's last tick.
  std::vector<EventCost> gap_events;
  // The other events since then, by type: how many, how long together.
  std::map<QEvent::Type, std::pair<long, double>> small_events;

 private:
  bool deliver(QObject* receiver, QEvent* event) {
    try {
      return QApplication::notify(receiver, event);
    } catch (...) {
      return false;
    }
  }
  int _depth = 0;
};

const char* event_name(QEvent::Type type) {
  switch (type) {
    case QEvent::MetaCall: return "queued call";
    case QEvent::Timer: return "timer";
    case QEvent::UpdateRequest: return "paint (update request)";
    case QEvent::Paint: return "paint";
    case QEvent::LayoutRequest: return "layout request";
    case QEvent::Expose: return "expose";
    case QEvent::MouseButtonPress: return "mouse press";
    case QEvent::MouseButtonRelease: return "mouse release";
    case QEvent::DeferredDelete: return "deferred delete";
    case QEvent::Polish: return "polish";
    case QEvent::PolishRequest: return "polish request";
    case QEvent::ChildAdded: return "child added";
    case QEvent::ChildRemoved: return "child removed";
    case QEvent::ChildPolished: return "child polished";
    case QEvent::StyleChange: return "style change";
    case QEvent::Resize: return "resize";
    case QEvent::Move: return "move";
    case QEvent::Show: return "show";
    case QEvent::Hide: return "hide";
    default: return nullptr;
  }
}

std::string describe(const EventCost& e) {
  const char* name = event_name(e.type);
  return (name ? std::string(name) : "event " + std::to_string(static_cast<int>(e.type))) + " to " + e.receiver;
}

// A gap of the probe over one frame, with the events that filled it.
struct Stall {
  double ms;
  double at_ms;
  std::vector<EventCost> events;
  std::map<QEvent::Type, std::pair<long, double>> small_events;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The pieces of the window's handling of one task update, and the account it shows after a
// quota update, timed one by one on the finished batch.
struct Breakdown {
  static constexpr int ROUNDS = 200;
  double list_us = 0, activity_us = 0, metrics_us = 0, history_us = 0, account_us = 0;
};

Breakdown breakdown(velko::ui::MainWindow& window) {
  std::vector<DownloadTask> tasks = window.tasks();
  if (tasks.empty()) return {};
  // The window keeps a view beside each task and hands the panel those as they are.
  const QList<velko::ui::TaskView> views = velko::ui::task_views(tasks);
  std::vector<double> list, activity, metrics, history, account;
  const auto time_us = [](auto&& body) {
    const Clock::time_point start = Clock::now();
    body();
    return ms_between(start, Clock::now()) * 1000.0;
  };
  for (int n = 0; n < Breakdown::ROUNDS; ++n) {
    DownloadTask task = tasks[static_cast<std::size_t>(n) % tasks.size()];
    task.progress = 45 + n % 50;
    task.downloaded_text = std::to_string(n) + " KB";
    list.push_back(time_us([&] { window.task_list->update_task(task); }));
    activity.push_back(time_us([&] { window.activity_panel->set_tasks(views); }));
    metrics.push_back(time_us([&] { window._refresh_metrics(); }));
    history.push_back(time_us([&] { window._persist_history(); }));
    // A quota update as the workers send one after each analysis: new figures, same mode.
    const velko::domain::QuotaSummary summary{.quota = daily(900 - n % 2), .display_quota = daily(900 - n % 2),
                                              .permanent_quota = QuotaSnapshot(QuotaScope::ACCOUNT_LIFETIME, 50, 0, 50)};
    account.push_back(time_us([&] { window._on_quota_updated(summary); }));
    // Deferred deletions and repaints, outside the figures.
    QCoreApplication::processEvents();
  }
  window.task_list->set_tasks(tasks);
  QCoreApplication::processEvents();
  return {percentile(list, 0.5), percentile(activity, 0.5), percentile(metrics, 0.5), percentile(history, 0.5),
          percentile(account, 0.5)};
}

}  // namespace

int main(int argc, char** argv) {
  const int materials = argc > 1 ? std::atoi(argv[1]) : 100;
  const bool direct = argc > 3 && std::strcmp(argv[3], "direct") == 0;
  const bool paced = argc > 3 && std::strcmp(argv[3], "paced") == 0;
  const long file_kib = argc > 2 && std::strcmp(argv[2], "-") != 0 ? std::atol(argv[2]) : paced ? 20480 : 256;
  if (materials <= 0 || materials > velko::services::MAX_BATCH_ITEMS || file_kib <= 0 ||
      (argc > 3 && !direct && !paced)) {
    std::fprintf(stderr, "usage: %s [materials 1..100] [file KiB, - for the default] [paced|direct]\n", argv[0]);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

  // Everything the run writes stays in a temporary folder, HOME included.
  const std::optional<fs::path> run_folder = velko::bench::make_run_folder("velko-batch-ui");
  if (!run_folder) return 1;
  const fs::path& root = *run_folder;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
  const fs::path output_dir = root / "out";

  static int qt_argc = 1;
  static char* qt_argv[] = {argv[0], nullptr};
  TimedApplication app(qt_argc, qt_argv);

  const std::int64_t video_bytes = static_cast<std::int64_t>(file_kib) * 1024;
  auto gateway = std::make_shared<BenchGateway>(video_bytes);
  const velko::domain::MachineDigest digest(std::string(64, 'b'));
  std::shared_ptr<velko::services::SessionService> session;
  std::shared_ptr<velko::services::FunctionalTaskService> task_service;
  auto recovery_store = std::make_shared<TimedRecoveryStore>(
      std::make_shared<velko::storage::DpapiRecoveryStore>(root / "local" / "recovery"));
  velko::MainOptions options;
  options.create_services = [&] {
    session = std::make_shared<velko::services::SessionService>(
        gateway, velko::runtime::detail::credential_store(velko::runtime::detail::session_file()), digest,
        velko::runtime::APP_VERSION);
    auto engine = paced ? std::make_shared<PacedEngine>(video_bytes) : std::make_shared<FastEngine>(video_bytes);
    auto manager = std::make_shared<velko::services::DownloadManager>(
        engine, velko::services::DownloadManagerOptions{.sleep = [](double) {}});
    // The production defaults, less the pacing of batch requests and the AI-stage pauses.
    velko::services::FunctionalTaskService::Options o{
        .analysis_gateway = session,
        .download_manager = manager,
        .machine_digest = digest,
        .ticket_endpoint = "https://velko.example/api/downloader/v1/transfers",
        .client_version = velko::runtime::APP_VERSION,
        .credential = std::nullopt,
        .max_workers = 3,
        .batch_request_spacing_seconds = 0.0,
        .ai_stage_delay_seconds = [] { return 0.0; },
        .ai_stage_wait = [](double) {},
        .recovery_store = recovery_store,
    };
    task_service = std::make_shared<velko::services::FunctionalTaskService>(std::move(o));
    // Signed in before the window restores the account; the sign-in keeps its token as the
    // program does, under the user's data-protection key.
    session->login("bench@velko.example", "pw");
    return velko::runtime::DesktopServices(session, task_service, nullptr);
  };

  velko::Application application;
  try {
    application = velko::create_application(qt_argc, qt_argv, options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the window could not start: %s\n", error.what());
    return 1;
  }
  velko::ui::MainWindow& window = *application.window;
  window.show();

  // The account restore of the first turns, until the primary button is enabled.
  const Clock::time_point ready_deadline = Clock::now() + std::chrono::seconds(20);
  while (!window.material_input->primary_button->isEnabled() && Clock::now() < ready_deadline) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  if (!window.material_input->primary_button->isEnabled()) {
    std::fprintf(stderr, "the window never became ready for a batch\n");
    return 1;
  }

  // With "direct", the window's own handling of every update, timed, each handed over as it
  // arrives (queued from the workers, in order), in place of the window's coalescing.
  std::vector<double> update_us;
  std::vector<double> quota_us;
  if (direct) {
    update_us.reserve(static_cast<std::size_t>(materials) * 80);
    // The window takes the task updates through a connection to the service object itself
    // (the only one there so far), the quota updates through one to itself.
    if (!QObject::disconnect(task_service.get(), &velko::services::FunctionalTaskService::task_updated,
                             task_service.get(), nullptr) ||
        !QObject::disconnect(task_service.get(), &velko::services::FunctionalTaskService::quota_updated, &window,
                             nullptr)) {
      std::fprintf(stderr, "the window's task connections were not found\n");
      return 1;
    }
    QObject::connect(task_service.get(), &velko::services::FunctionalTaskService::task_updated, &window,
                     [&](const DownloadTask& task) {
                       const Clock::time_point start = Clock::now();
                       window._on_task_updated(task);
                       update_us.push_back(ms_between(start, Clock::now()) * 1000.0);
                     });
    QObject::connect(task_service.get(), &velko::services::FunctionalTaskService::quota_updated, &window,
                     [&](const velko::domain::QuotaSummary& summary) {
                       const Clock::time_point start = Clock::now();
                       try {
                         window._on_quota_updated(summary);
                       } catch (...) {
                       }
                       quota_us.push_back(ms_between(start, Clock::now()) * 1000.0);
                     });
  }
  app.window = &window;

  // When the workers published, whatever the window made of it.
  std::atomic<long> published{0};
  std::atomic<long> quota_published{0};
  std::atomic<long long> last_published_ns{0};
  QObject::connect(
      task_service.get(), &velko::services::FunctionalTaskService::quota_updated, task_service.get(),
      [&](const velko::domain::QuotaSummary&) { ++quota_published; }, Qt::DirectConnection);
  QObject::connect(
      task_service.get(), &velko::services::FunctionalTaskService::task_updated, task_service.get(),
      [&](const DownloadTask&) {
        ++published;
        last_published_ns = Clock::now().time_since_epoch().count();
      },
      Qt::DirectConnection);

  // The tasks the submission creates, seen after the window has taken each (emitted on the GUI
  // thread, after all the records are saved): what lies between the first and the last is the
  // window's handling.
  std::vector<Clock::time_point> created_seen;
  QObject::connect(task_service.get(), &velko::services::FunctionalTaskService::task_created, &window,
                   [&](const DownloadTask&) { created_seen.push_back(Clock::now()); });

  QString pasted;
  for (int i = 0; i < materials; ++i) {
    pasted += QStringLiteral("看这个https://v.example.com/Bench%1/，复制打开\n").arg(i, 3, 10, QChar(u'0'));
  }
  window.material_input->text_edit->setPlainText(pasted);
  window.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  QCoreApplication::processEvents();

  // The probe: a 1 ms timer; the gap between two ticks is how long the loop was away.
  std::vector<Stall> stalls;
  std::vector<double> gaps;
  int over_frame = 0;
  double submit_ms = 0;
  bool press_in_gap = false;
  double press_gap_ms = 0;
  double longest_after_press_ms = 0;
  const Clock::time_point started = Clock::now();
  Clock::time_point last_tick = started;
  Clock::time_point ended_at = started;
  bool all_ended = false;
  int created = 0;
  long ticks = 0;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(1);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    const double gap = ms_between(last_tick, now);
    gaps.push_back(gap);
    if (press_in_gap) {
      press_gap_ms = gap;
      press_in_gap = false;
    } else if (submit_ms > 0) {
      longest_after_press_ms = std::max(longest_after_press_ms, gap);
    }
    if (gap > 16.0) {
      ++over_frame;
      stalls.push_back({gap, ms_between(started, last_tick), std::move(app.gap_events), std::move(app.small_events)});
    }
    app.gap_events.clear();
    app.small_events.clear();
    last_tick = now;
    // The window's tasks are looked at only now and then: the copy is not free.
    if (++ticks % 25 != 0) return;
    const std::vector<DownloadTask> tasks = window.tasks();
    created = static_cast<int>(tasks.size());
    if (created >= materials &&
        std::none_of(tasks.begin(), tasks.end(), [](const DownloadTask& t) { return t.is_active(); })) {
      all_ended = true;
      ended_at = now;
      QCoreApplication::quit();
    }
  });
  const int deadline_s = paced ? 600 : 120;
  QTimer::singleShot(deadline_s * 1000, [&] { QCoreApplication::quit(); });

  app.recording = true;
  probe.start();
  // The press as the user makes it: the click runs the window's submission at once.
  Clock::time_point press_started;
  Clock::time_point press_ended;
  QTimer press;
  press.setObjectName(QStringLiteral("the press"));
  press.setSingleShot(true);
  QObject::connect(&press, &QTimer::timeout, [&] {
    press_started = Clock::now();
    window.material_input->primary_button->click();
    press_ended = Clock::now();
    submit_ms = ms_between(press_started, press_ended);
    press_in_gap = true;
    app.pressed = true;
  });
  press.start(5);
  QCoreApplication::exec();
  probe.stop();
  app.recording = false;

  const bool flushed = window.flush_history(std::chrono::seconds(30));
  std::map<std::string, int> outcomes;
  for (const DownloadTask& task : window.tasks()) ++outcomes[std::string(velko::models::to_string(task.status))];
  std::string outcome_text;
  for (const auto& [status, count] : outcomes) outcome_text += " " + std::to_string(count) + " " + status;

  std::printf("batch of %d materials, %ld KiB each, %s, through the main window%s\n", materials, file_kib,
              paced ? "downloaded at 10 MB/s with a report every 250 ms" : "downloaded as fast as possible",
              all_ended ? "" : (" - NOT FINISHED within " + std::to_string(deadline_s) + " s").c_str());
  std::printf("tasks:%s; %.0f ms from the press to the last task's end; history %s\n", outcome_text.c_str(),
              ms_between(started, ended_at) - 5, flushed ? "on disk" : "NOT written");
  // The press: the checks, create_tasks (its recovery saves timed in the store, then one
  // task_created per task, each taken by the window before the bench sees it), then the
  // window's wrap-up of the batch (panel, metrics, the service's start, the history hand-off).
  const std::size_t n_created = created_seen.size();
  double created_ms = 0;
  double wrap_up_ms = 0;
  if (n_created > 0) {
    created_ms = n_created > 1 ? ms_between(created_seen.front(), created_seen.back()) * static_cast<double>(n_created) /
                                     static_cast<double>(n_created - 1)
                               : 0.0;
    wrap_up_ms = ms_between(created_seen.back(), press_ended);
  }
  const TimedRecoveryStore& store = *recovery_store;
  std::printf("submission (the press, on the GUI thread): %.1f ms: create_tasks' recovery save of %d records in %d "
              "call%s %.1f ms; the window's handling of %zu created tasks %.1f ms and its wrap-up of the batch %.1f ms; "
              "checks and the rest %.1f ms\n",
              submit_ms, store.records, store.saves, store.saves == 1 ? "" : "s", store.save_ms, n_created, created_ms,
              wrap_up_ms, submit_ms - store.save_ms - created_ms - wrap_up_ms);
  std::printf("the press split: file syncs of the recovery save %.1f ms (%d files, %d of the folder), the rest %.1f ms\n",
              store.sync_ms, store.file_syncs, store.folder_syncs, submit_ms - store.sync_ms);
  std::printf("the press's stall of the event loop: %.1f ms\n", press_gap_ms);
  std::vector<double> turn_ms;
  long long turn_updates = 0;
  long long turn_rows = 0;
  std::size_t row_turns = 0;
  std::size_t update_turns = 0;
  for (const auto& turn : app.turns) {
    turn_ms.push_back(turn.ms);
    turn_updates += turn.updates;
    turn_rows += turn.rows;
    row_turns += turn.rows > 0 ? 1 : 0;
    update_turns += turn.updates > 0 ? 1 : 0;
    // A turn's time shared among its updates, where it built no row.
    if (!direct && turn.rows == 0) {
      for (long long i = 0; i < turn.updates; ++i) update_us.push_back(turn.ms * 1000.0 / static_cast<double>(turn.updates));
    }
  }
  std::printf("the window's turns after the press: %zu, median %.2f ms, longest %.1f ms (its budget %lld ms, the "
              "paint after it not included); %lld rows of the batch built in %zu of them, %lld task updates (the "
              "latest of each task) applied in %zu\n",
              turn_ms.size(), percentile(turn_ms, 0.5),
              turn_ms.empty() ? 0.0 : *std::max_element(turn_ms.begin(), turn_ms.end()),
              static_cast<long long>(velko::ui::MainWindow::TURN_BUDGET.count()), turn_rows, row_turns, turn_updates,
              update_turns);
  std::vector<TimedApplication::Turn> longest_turns = app.turns;
  std::sort(longest_turns.begin(), longest_turns.end(), [](const auto& a, const auto& b) { return a.ms > b.ms; });
  std::string longest_text;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, longest_turns.size()); ++i) {
    const auto& turn = longest_turns[i];
    char piece[96];
    std::snprintf(piece, sizeof piece, "%s%.1f ms (%d rows, %lld updates)", i ? ", " : "", turn.ms, turn.rows,
                  turn.updates);
    longest_text += piece;
  }
  if (!longest_text.empty()) std::printf("the longest turns: %s\n", longest_text.c_str());
  const double published_ms =
      ms_between(started, Clock::time_point(Clock::duration(last_published_ns.load()))) - 5;
  std::printf("the workers published %ld task updates and %ld quota updates by %.0f ms after the press\n",
              published.load(), quota_published.load(), published_ms);
  if (direct) {
    std::printf("%zu task updates handed to the window one by one: median %.1f us, p95 %.1f us, max %.1f us\n",
                update_us.size(), percentile(update_us, 0.5), percentile(update_us, 0.95),
                update_us.empty() ? 0.0 : *std::max_element(update_us.begin(), update_us.end()));
    std::printf("%zu quota updates handed to the window one by one: median %.1f us\n", quota_us.size(),
                percentile(quota_us, 0.5));
  } else {
    if (update_us.empty()) {
      std::printf("per task update: every turn that applied updates also built rows\n");
    } else {
      std::printf("per task update, in the turns that built no rows: median %.1f us, p95 %.1f us\n",
                  percentile(update_us, 0.5), percentile(update_us, 0.95));
    }
  }
  std::printf("event loop: %zu ticks, gap p50 %.2f ms, p99 %.2f ms, %d gaps over 16 ms\n", gaps.size(),
              percentile(gaps, 0.5), percentile(gaps, 0.99), over_frame);
  std::sort(stalls.begin(), stalls.end(), [](const Stall& a, const Stall& b) { return a.ms > b.ms; });
  const double longest_ms = stalls.empty() ? *std::max_element(gaps.begin(), gaps.end()) : stalls.front().ms;
  for (std::size_t i = 0; i < std::min<std::size_t>(5, stalls.size()); ++i) {
    std::printf("stall of %.1f ms at %.0f ms after the start:\n", stalls[i].ms, stalls[i].at_ms);
    std::map<std::string, std::pair<long, double>> by_kind;
    for (const EventCost& e : stalls[i].events) {
      auto& [count, ms] = by_kind[describe(e)];
      ++count;
      ms += e.ms;
    }
    for (const auto& [type, figures] : stalls[i].small_events) {
      const char* name = event_name(type);
      by_kind[(name ? std::string(name) : "event " + std::to_string(static_cast<int>(type))) + ", each under 0.5 ms"] =
          figures;
    }
    std::vector<std::pair<std::string, std::pair<long, double>>> kinds(by_kind.begin(), by_kind.end());
    std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
    double in_events = 0;
    for (const auto& kind : kinds) in_events += kind.second.second;
    for (std::size_t k = 0; k < std::min<std::size_t>(5, kinds.size()); ++k) {
      std::printf("  %6ld x %-58s %8.1f ms\n", kinds[k].second.first, kinds[k].first.c_str(), kinds[k].second.second);
    }
    // The event loop's own work between events, and the time the thread was not running.
    std::printf("  %-67s %8.1f ms\n", "outside any event", stalls[i].ms - in_events);
  }
  const Breakdown parts = breakdown(window);
  std::printf("one task update, piece by piece (median of %d, with %zu tasks in the window):\n", Breakdown::ROUNDS,
              window.tasks().size());
  std::printf("  task list row update %.1f us; activity panel from the window's views %.1f us (only for a new task "
              "or one of the three it shows); metrics and primary action %.1f us; history hand-off %.1f us; once per "
              "turn after quota updates, the account shown (header, notice line, metrics) %.1f us\n",
              parts.list_us, parts.activity_us, parts.metrics_us, parts.history_us, parts.account_us);
  if (update_us.empty()) {
    std::printf("median cost of one task update in the window: not measured\n");
  } else {
    std::printf("median cost of one task update in the window: %.1f us\n", percentile(update_us, 0.5));
  }
  std::printf("longest stall of the GUI event loop, the press's own included: %.1f ms\n", longest_ms);
  std::printf("longest stall while the batch ran, after the press: %.1f ms (target: at most 16)\n",
              longest_after_press_ms);

  application = velko::Application();
  std::error_code ec;
  fs::remove_all(root, ec);
  return all_ended ? 0 : 1;
}
