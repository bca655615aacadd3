// The window over the production services: create_desktop_services against the TLS test
// service on 127.0.0.1, with a scripted transfer engine under the real download manager,
// the real protected token and recovery stores under LOCALAPPDATA, and the real history and
// preference files under HOME. Only the dialogs and the desktop opener are seams.

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/domain/event_flag.h"
#include "app/runtime/composition.h"
#include "app/services/task_service.h"
#include "app/storage/local_history.h"
#include "app/storage/recovery_record_file.h"
#include "app/storage/recovery_store.h"
#include "app/ui/main_window.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/quota_cards.h"
#include "app/ui/widgets/task_detail_drawer.h"
#include "app/ui/widgets/task_list.h"
#include "app/ui/widgets/task_row.h"
#include "services/task_service_fixture.h"
#include "support/api_test_service.h"

namespace velko::ui::testing {
namespace {

using namespace std::chrono_literals;
using models::DownloadTask;
using models::TaskStatus;
using nlohmann::json;
using services::testing::ScriptedEngine;
using services::testing::wait_until;
namespace fs = std::filesystem;

const QString LINKS = QStringLiteral(
    "看这个https://v.example.com/s/Aa1/，复制打开\n"
    "https://v.example.com/s/Bb2/\n"
    "https://v.example.com/s/Cc3/\n"
    "https://v.example.com/s/Dd4/");

// Transfers after the first `free` ones hold after their first chunk until `gate` opens (or
// the task is stopped): those tasks are still downloading when the test acts.
void hold_after(ScriptedEngine& engine, int free, std::shared_ptr<EventFlag> gate) {
  engine.script = [free, gate](const std::string&, int attempt) {
    ScriptedEngine::Step step;
    if (attempt > free) step.gate = gate;
    return step;
  };
}

class ProductionRoadTest : public test::ApiServiceSuite {
 protected:
  void SetUp() override {
    ApiServiceSuite::SetUp();
    ASSERT_TRUE(_dir.isValid());
    root = fs::path(_dir.path().toStdString());
    set_env("HOME", root / "home");
    set_env("LOCALAPPDATA", root / "local");
    set_env("XDG_CONFIG_HOME", root / "config");
    fs::create_directories(root / "home");
    output_dir = root / "out";
    history_path = root / "home" / ".velkoaidownloader" / "local_history.json";
    app_folder = root / "local" / "Velko" / "VelkoAiDownloader";
    engine = std::make_shared<ScriptedEngine>();
  }

  void TearDown() override {
    shut_down();
    for (auto it = _saved_env.rbegin(); it != _saved_env.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }

  // One start of the program: the production services and a window on the default files.
  MainWindow& start(bool sign_in_first = false) {
    runtime::CompositionOptions o;
    o.api_client.transport = api->transport();
    o.machine_guid_reader = [] { return std::string("4c4c4544-0042-3510-8052-b4c04f4e4d32"); };
    o.transfer_engine = engine;
    o.ai_stage_delay_seconds = [] { return 0.0; };
    services = std::make_shared<runtime::DesktopServices>(runtime::create_desktop_services(api->settings(), std::move(o)));
    if (sign_in_first) services->session_service->login("user@example.com", "pw");
    window = std::make_unique<MainWindow>(services, seams());
    window->show();
    settle();
    return *window;
  }

  // The end of one run as the program has it: the window closes (saving the history and
  // closing the services without waiting), the closing thread ends, then the window and the
  // services go. No queued task update reaches the window after its close.
  void shut_down() {
    if (!window) return;
    window->close();
    EXPECT_TRUE(window->services_closed());
    EXPECT_TRUE(services->wait_for_close(60s));
    // As the program's end does: what the runs published while they stopped is saved too.
    window->save_after_services_closed();
    window.reset();
    services.reset();
    // As the program's end does: the pool threads that made the account calls are joined
    // here, while the TLS library they used is still set up.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(60000));
  }

  MainWindow::Options seams() {
    MainWindow::Options o;
    o.open_url = [](const QUrl&) { return true; };
    o.ask_yes_no = [this](const QString& title, const QString& text) {
      questions.push_back(title + "|" + text);
      return true;
    };
    o.show_information = [this](const QString& title, const QString&) { boxes.push_back(title); };
    o.show_warning = [this](const QString& title, const QString&) { boxes.push_back(title); };
    o.login_prompt = [this](QWidget*) { return login_answer; };
    return o;
  }

  // Until no account call or announcement is left.
  void settle() {
    QCoreApplication::processEvents();
    ASSERT_TRUE(wait_until(
        [&] {
          return window->async_call_count() == 0 && !window->account_busy() && !window->announcement_fetch_inflight();
        },
        60s));
    QCoreApplication::processEvents();
  }

  void submit(const QString& text) {
    window->material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
    window->material_input->text_edit->setPlainText(text);
    ASSERT_TRUE(window->material_input->primary_button->isEnabled());
    window->material_input->primary_button->click();
  }

  std::vector<DownloadTask> with_status(TaskStatus status) const {
    std::vector<DownloadTask> found;
    for (const auto& task : window->tasks()) {
      if (task.status == status) found.push_back(task);
    }
    return found;
  }

  // Holding tasks have their first chunk in.
  bool completed_and_holding(std::size_t completed, std::size_t holding) const {
    std::size_t downloading = 0;
    for (const auto& task : window->tasks()) {
      if (task.is_active() && task.stage == models::TaskStage::DOWNLOADING && task.progress > 0) ++downloading;
    }
    return with_status(TaskStatus::COMPLETED).size() == completed && downloading == holding;
  }

  // Every request the service received was well-formed (keys, canonical form, envelope).
  void expect_well_formed_requests() const {
    for (const json& request : api->requests()) EXPECT_TRUE(request.at("problems").empty()) << request.dump();
  }

  int requests_of(const std::string& operation) const {
    int n = 0;
    for (const json& request : api->requests()) n += request.value("operation", "") == operation ? 1 : 0;
    return n;
  }

  std::vector<std::string> stored_record_ids() const {
    storage::DpapiRecoveryStore store(app_folder / "recovery");
    std::vector<std::string> ids;
    for (const auto& record : store.load_all()) ids.push_back(record.task_id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  QString notice() const { return window->notice_label->text(); }

  fs::path root, output_dir, history_path, app_folder;
  std::shared_ptr<ScriptedEngine> engine;
  std::shared_ptr<runtime::DesktopServices> services;
  std::unique_ptr<MainWindow> window;
  std::vector<QString> questions, boxes;
  std::optional<std::pair<QString, QString>> login_answer;

 private:
  void set_env(const std::string& name, const fs::path& value) {
    const char* old = std::getenv(name.c_str());
    _saved_env.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  QTemporaryDir _dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> _saved_env;
};

// Daily quota members as the service sends them after the batch has started.
json daily_quota(int remaining, bool with_reset) {
  json q = {{"scope", "subscriber_daily"}, {"limit", 100}, {"used", 100 - remaining}, {"remaining", remaining}};
  if (with_reset) q["resets_at"] = "2025-03-02T00:00:00+08:00";
  return q;
}

TEST_F(ProductionRoadTest, BatchRunsThroughTheWindowAndARestartShowsInterruptedAndRecoveredTasks) {
  // --- first run -----------------------------------------------------------------------
  auto gate = std::make_shared<EventFlag>();
  hold_after(*engine, 2, gate);
  MainWindow& w = start(/*sign_in_first=*/true);
  EXPECT_EQ(w.header->account_label->text(), QStringLiteral("user@example.com"));
  EXPECT_EQ(w.header->quota_remaining_label->text(), QStringLiteral("88"));
  EXPECT_EQ(w.quota_cards->remaining_card->value_label->text(), QStringLiteral("88"));
  EXPECT_EQ(w.task_list->announcement_text(), QStringLiteral("系统公告"));

  // From here the service counts 61 left, in every analysis and every account answer.
  api->set_default("analyze", {{"body_patch", {{"display_quota", daily_quota(61, false)}}}});
  api->set_default("bootstrap", {{"body_patch", {{"display_quota", daily_quota(61, true)}}}});
  submit(LINKS);
  EXPECT_EQ(notice(), QStringLiteral("AI已接收 4 条素材，正在智能分析"));
  EXPECT_TRUE(w.material_input->text_edit->toPlainText().isEmpty());
  EXPECT_EQ(w.material_input->primary_button->text(), QStringLiteral("任务执行中"));
  EXPECT_FALSE(w.aggregate_progress->isHidden());
  const std::vector<DownloadTask> created = w.tasks();
  ASSERT_EQ(created.size(), 4u);
  // The rows follow over the next turns.
  EXPECT_TRUE(wait_until([&] { return w.task_list->row_count() == 4; }));

  // The drawer opened on the first task follows its updates.
  const QString first_id = QString::fromStdString(created[0].id);
  ASSERT_NE(w.task_list->row_for(first_id), nullptr);
  w.task_list->row_for(first_id)->detail_button->click();
  ASSERT_TRUE(w.detail_drawer->isVisible());
  EXPECT_EQ(w.detail_drawer->title_label->text(), QStringLiteral("AI智能素材 01"));

  ASSERT_TRUE(wait_until([&] { return completed_and_holding(2, 2); }, 120s));
  ASSERT_TRUE(wait_until([&] { return requests_of("analyze") == 4 && requests_of("bootstrap") >= 4; }, 60s));
  settle();

  // List, drawer, progress bar and cards show the window's copies.
  int sum = 0;
  for (const auto& task : w.tasks()) {
    const TaskRow* row = w.task_list->row_for(QString::fromStdString(task.id));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->title_label->text(), QString::fromStdString(task.title));
    EXPECT_EQ(row->progress_bar->value(), task.progress);
    sum += std::clamp(task.progress, 0, 100);
  }
  const DownloadTask first = *w.task(first_id);
  EXPECT_NE(first.stage, models::TaskStage::READING);
  EXPECT_EQ(w.detail_drawer->status_label->text(), QString::fromStdString(first.stage_text()));
  EXPECT_EQ(w.aggregate_progress->value(), sum / 4);
  EXPECT_GT(w.aggregate_progress->value(), 0);
  EXPECT_LT(w.aggregate_progress->value(), 100);
  EXPECT_FALSE(w.aggregate_progress->isHidden());
  EXPECT_EQ(w.quota_cards->remaining_card->value_label->text(), QStringLiteral("61"));
  EXPECT_EQ(w.header->quota_remaining_label->text(), QStringLiteral("61"));
  EXPECT_EQ(w.quota_cards->processed_card->value_label->text(), QStringLiteral("2"));
  EXPECT_EQ(w.quota_cards->active_card->value_label->text(), QStringLiteral("2"));
  for (const auto& task : with_status(TaskStatus::COMPLETED)) {
    ASSERT_EQ(task.downloaded_files.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(output_dir / task.downloaded_files[0]));
  }

  // The history file holds the four, newest first, as the window shows them.
  ASSERT_TRUE(w.flush_history(30s));
  {
    const auto stored = storage::LocalHistoryStore(history_path).load();
    ASSERT_EQ(stored.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      const DownloadTask shown = *w.task(QString::fromStdString(stored[i].id));
      EXPECT_EQ(stored[i].id, created[3 - i].id);
      EXPECT_EQ(stored[i].title, shown.title);
      EXPECT_EQ(stored[i].status, shown.status);
    }
  }

  std::vector<std::string> holding;
  std::vector<std::string> done;
  for (const auto& task : w.tasks()) (task.is_active() ? holding : done).push_back(task.id);
  ASSERT_EQ(holding.size(), 2u);
  shut_down();  // two tasks still downloading

  // The end saved them as stopped, their records kept to go on from.
  {
    const auto stored = storage::LocalHistoryStore(history_path).load();
    ASSERT_EQ(stored.size(), 4u);
    for (const auto& task : stored) {
      if (std::find(holding.begin(), holding.end(), task.id) == holding.end()) continue;
      EXPECT_EQ(task.status, TaskStatus::FAILED) << task.id;
      EXPECT_EQ(task.error_code, "LOCAL_STORAGE_ERROR") << task.id;
    }
  }
  std::vector<std::string> expected_records = holding;
  std::sort(expected_records.begin(), expected_records.end());
  EXPECT_EQ(stored_record_ids(), expected_records);
  // One record is lost between the runs: that task can only be shown as interrupted.
  const std::string interrupted_id = holding[0];
  const std::string recovered_id = holding[1];
  ASSERT_TRUE(fs::remove(storage::detail::recovery_record_path(app_folder / "recovery", interrupted_id)));

  expect_well_formed_requests();

  // --- second run: new services and window on the same folders --------------------------
  api->reset();
  engine = std::make_shared<ScriptedEngine>();
  MainWindow& again = start();
  EXPECT_EQ(again.header->account_label->text(), QStringLiteral("user@example.com")) << "the stored sign-in";
  EXPECT_EQ(again.header->quota_remaining_label->text(), QStringLiteral("88"));
  const std::vector<DownloadTask> shown = again.tasks();
  ASSERT_EQ(shown.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(shown[i].id, created[i].id);
    EXPECT_EQ(shown[i].title, created[i].title);
  }
  for (const std::string& id : done) EXPECT_EQ(again.task(QString::fromStdString(id))->status, TaskStatus::COMPLETED);
  const DownloadTask interrupted = *again.task(QString::fromStdString(interrupted_id));
  EXPECT_EQ(interrupted.status, TaskStatus::FAILED);
  EXPECT_EQ(interrupted.error_code, "INTERRUPTED");
  EXPECT_EQ(interrupted.error_message, "上次任务已中断，请重新粘贴素材后创建新任务");
  EXPECT_FALSE(interrupted.can_retry);
  const DownloadTask recovered = *again.task(QString::fromStdString(recovered_id));
  EXPECT_EQ(recovered.status, TaskStatus::FAILED);
  EXPECT_EQ(recovered.error_code, "LOCAL_STORAGE_ERROR");
  EXPECT_EQ(recovered.error_message, services::UNFINISHED_DOWNLOAD_MESSAGE);
  EXPECT_TRUE(recovered.can_retry);
  EXPECT_EQ(again.task_list->task_count(), 4);
  EXPECT_EQ(again.quota_cards->processed_card->value_label->text(), QStringLiteral("2"));
  EXPECT_EQ(again.quota_cards->active_card->value_label->text(), QStringLiteral("0"));
  EXPECT_EQ(again.next_task_sequence(), 5);

  // The recovered task goes on from the drawer and completes; the history file follows.
  again.task_list->row_for(QString::fromStdString(recovered_id))->detail_button->click();
  ASSERT_TRUE(again.detail_drawer->isVisible());
  EXPECT_EQ(again.detail_drawer->retry_button->text(), QStringLiteral("继续下载当前任务"));
  again.detail_drawer->retry_button->click();
  ASSERT_TRUE(wait_until([&] { return again.task(QString::fromStdString(recovered_id))->status == TaskStatus::COMPLETED; },
                         120s));
  EXPECT_EQ(again.quota_cards->processed_card->value_label->text(), QStringLiteral("3"));
  EXPECT_EQ(again.detail_drawer->status_label->text(),
            QString::fromStdString(again.task(QString::fromStdString(recovered_id))->stage_text()));
  EXPECT_TRUE(wait_until([&] { return stored_record_ids().empty(); }, 30s));
  ASSERT_TRUE(again.flush_history(30s));
  const auto stored = storage::LocalHistoryStore(history_path).load();
  ASSERT_EQ(stored.size(), 4u);
  for (const auto& task : stored) {
    if (task.id == recovered_id) {
      EXPECT_EQ(task.status, TaskStatus::COMPLETED);
    }
    if (task.id == interrupted_id) {
      EXPECT_EQ(task.error_code, "INTERRUPTED");
    }
  }
  EXPECT_GE(requests_of("resume") + requests_of("analyze"), 1);
  expect_well_formed_requests();
}

TEST_F(ProductionRoadTest, SignInRunSignOutOverTheRealSessionService) {
  auto gate = std::make_shared<EventFlag>();
  hold_after(*engine, 1, gate);
  MainWindow& w = start();
  // No stored sign-in: the anonymous account may not analyse.
  EXPECT_EQ(w.header->account_label->text(), QStringLiteral("尚未登录"));
  EXPECT_FALSE(w.material_input->primary_button->isEnabled());
  EXPECT_FALSE(fs::exists(app_folder / "session.dat"));

  login_answer = std::make_pair(QStringLiteral("user@example.com"), QStringLiteral("pa55-word"));
  w.header->identity_frame->click();
  settle();
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(w.header->account_label->text(), QStringLiteral("user@example.com"));
  EXPECT_EQ(w.header->quota_remaining_label->text(), QStringLiteral("88"));
  EXPECT_EQ(w.header->quota_total_label->text(), QStringLiteral("/ 100"));
  EXPECT_EQ(w.header->badge_label->text(), QStringLiteral("订阅已激活"));
  EXPECT_EQ(w.quota_cards->remaining_card->value_label->text(), QStringLiteral("88"));
  EXPECT_EQ(notice(), QStringLiteral("就绪，等待添加素材"));
  EXPECT_TRUE(fs::is_regular_file(app_folder / "session.dat"));
  expect_well_formed_requests();
  bool saw_login = false;
  for (const json& request : api->requests()) {
    if (request.at("operation") == "login") {
      saw_login = true;
      EXPECT_EQ(request.at("envelope").at("body").at("email"), "user@example.com");
      EXPECT_EQ(request.at("envelope").at("body").at("password"), "pa55-word");
    }
  }
  EXPECT_TRUE(saw_login);

  submit(QStringLiteral("https://v.example.com/s/Aa1/\nhttps://v.example.com/s/Bb2/"));
  ASSERT_TRUE(wait_until([&] { return completed_and_holding(1, 1); }, 120s));
  std::string held_id, done_id;
  for (const auto& task : w.tasks()) (task.is_active() ? held_id : done_id) = task.id;
  EXPECT_EQ(stored_record_ids(), std::vector<std::string>{held_id});

  // Every call of the batch has been answered (the finished task's quota re-read included).
  ASSERT_TRUE(wait_until([&] { return requests_of("analyze") == 2 && requests_of("bootstrap") >= 3; }, 60s));
  api->reset();
  w.header->logout_button->click();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0], QStringLiteral("退出登录|确定退出当前 Velko 账号吗？\n本机任务记录和已下载文件不会被删除。"));
  // The running task was set aside before the request went out (its copy reaches the
  // window through the event queue).
  const DownloadTask set_aside = *services->task_service->task(held_id);
  EXPECT_EQ(set_aside.status, TaskStatus::FAILED);
  EXPECT_TRUE(set_aside.can_retry);
  EXPECT_EQ(set_aside.error_code, "LOCAL_STORAGE_ERROR");
  settle();

  EXPECT_EQ(w.header->account_label->text(), QStringLiteral("尚未登录"));
  EXPECT_FALSE(w.header->logout_button->isVisible());
  EXPECT_FALSE(w.material_input->primary_button->isEnabled());
  EXPECT_FALSE(fs::exists(app_folder / "session.dat"));
  EXPECT_EQ(notice(), QStringLiteral("今日 AI 分析额度已用完"));
  // The token was revoked at the service, then the anonymous account read.
  std::vector<std::string> account_calls;
  for (const json& request : api->requests()) {
    const std::string op = request.at("operation");
    if (op != "logout" && op != "bootstrap") continue;
    account_calls.push_back(op + (request.at("envelope").at("body").contains("session_token") ? "+token" : ""));
  }
  EXPECT_EQ(account_calls, (std::vector<std::string>{"logout+token", "bootstrap"}));
  expect_well_formed_requests();
  // The set-aside task keeps its record (and its partial file); the finished one has none.
  ASSERT_TRUE(wait_until([&] { return services->task_service->wait_for_idle(0.0); }, 60s));
  EXPECT_EQ(stored_record_ids(), std::vector<std::string>{held_id});
  EXPECT_EQ(w.task(QString::fromStdString(done_id))->status, TaskStatus::COMPLETED);
  // Its worker has stopped: failed, retryable, the unfinished-download text.
  ASSERT_TRUE(wait_until(
      [&] { return w.task(QString::fromStdString(held_id))->error_message == services::UNFINISHED_DOWNLOAD_MESSAGE; },
      30s));
  const DownloadTask held = *w.task(QString::fromStdString(held_id));
  EXPECT_EQ(held.status, TaskStatus::FAILED);
  EXPECT_TRUE(held.can_retry);
  EXPECT_EQ(held.error_code, "LOCAL_STORAGE_ERROR");
  EXPECT_EQ(held.error_message, services::UNFINISHED_DOWNLOAD_MESSAGE);
  ASSERT_TRUE(w.flush_history(30s));
  EXPECT_EQ(storage::LocalHistoryStore(history_path).load().size(), 2u) << "the local history stays";
}

}  // namespace
}  // namespace velko::ui::testing
