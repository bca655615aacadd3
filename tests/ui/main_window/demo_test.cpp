/*
 * Runs the main window with no desktop services behind it and checks that the account, the
 * scenarios, the sample tasks, a batch and sign-in still behave. The tests share the WindowTest
 * fixture, which supplies the window and records the boxes shown and the addresses opened, with a
 * scripted answer for the login prompt. Input goes in through widget signals or the window's own
 * methods, and results are read back from its account, tasks and labels. One test also builds a
 * window with services, to show that scenarios have no effect there.
 */
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "app/services/mock_task_service.h"
#include "app/ui/dialogs/scenario_dialog.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/task_list.h"
#include "ui/main_window/window_fixture.h"

namespace velko::ui::testing {
namespace {

using models::AccountMode;
using models::TaskStage;

using DemoTest = WindowTest;

TEST_F(DemoTest, StartsOnTheDemoAccountWithoutServiceWork) {
  MainWindow& w = demo_window();
  EXPECT_TRUE(w.is_demo());
  EXPECT_EQ(w.account(), models::AccountState::subscriber());
  EXPECT_EQ(notice(), QStringLiteral("就绪，等待添加素材"));
  EXPECT_FALSE(w._announcement_timer->isActive());
  w.resize(1400, 800);
  w.show();
  QCoreApplication::processEvents();
  EXPECT_TRUE(w.header->preview_button->isVisible());
  EXPECT_EQ(w.async_call_count(), 0u);
  // Asked for directly, the account restore and the announcement refresh must still start nothing:
  // the call count stays at 0 and the account is not left busy.
  w._restore_account();
  w._refresh_announcement();
  EXPECT_EQ(w.async_call_count(), 0u);
  EXPECT_FALSE(w.account_busy());
  w.close();
}

TEST_F(DemoTest, ScenariosSwitchTheAccountAndTheNotice) {
  struct Case {
    const char* key;
    AccountMode mode;
    const char* notice;
    const char* role;
    bool can_start;
  };
  // The rows run in order on one window, so each starts from what the one before left: signed_out
  // after cloud_error shows the error notice giving way to the ready one and the role going from
  // error to muted. Signed out and subscriber share notice and role, and differ in whether work
  // can start. An unknown key, tried last, ends with the subscriber's values.
  const Case cases[] = {
      {"subscriber_exhausted", AccountMode::EXHAUSTED, "今日 AI 分析额度已用完", "warning", false},
      {"cloud_error", AccountMode::CLOUD_ERROR, "Velko AI 云端暂时繁忙，请稍后重试", "error", false},
      {"signed_out", AccountMode::SIGNED_OUT, "就绪，等待添加素材", "muted", false},
      {"subscriber", AccountMode::SUBSCRIBER, "就绪，等待添加素材", "muted", true},
      {"no such key", AccountMode::SUBSCRIBER, "就绪，等待添加素材", "muted", true},
  };
  MainWindow& w = demo_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    w.apply_account_scenario(c.key);
    EXPECT_EQ(w.account().mode, c.mode);
    EXPECT_EQ(notice(), QString::fromUtf8(c.notice));
    EXPECT_EQ(role(), QString::fromUtf8(c.role));
    EXPECT_EQ(w.material_input->primary_button->isEnabled(), c.can_start);
  }
}

TEST_F(DemoTest, ThePreviewButtonOpensThePickerOnlyInDemoMode) {
  MainWindow::Options o = seams();
  int runs = 0;
  // Answers the picker without a user: row 3, counted from 0, is the cloud error, and the first
  // push button found under the dialog must be the one that accepts it. The counter is captured by
  // reference, so it counts the pickers of both windows below.
  o.run_scenario_dialog = [&](ScenarioDialog& dialog) {
    ++runs;
    dialog.list_widget->setCurrentRow(3);
    dialog.findChild<QPushButton*>()->click();
  };
  window = std::make_unique<MainWindow>(nullptr, o);
  emit window->header->scenario_requested();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(window->account().mode, AccountMode::CLOUD_ERROR);

  // A window with services: no picker, and scenarios change nothing.
  desktop = make_services();
  // The same hook goes into this window, so a count that stays at 1 shows that the picker was not
  // run again.
  window = std::make_unique<MainWindow>(desktop, o);
  const models::AccountState before = window->account();
  const QString notice_before = notice();
  emit window->header->scenario_requested();
  window->apply_account_scenario("cloud_error");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(window->account(), before);
  EXPECT_EQ(notice(), notice_before);
}

TEST_F(DemoTest, SampleTasksAreSeededOnceIntoAnEmptyWindow) {
  MainWindow& w = demo_window();
  w.seed_review_tasks();
  // A copy taken now: its ids serve for later requests, while changed state has to be read from
  // w.tasks() again.
  const auto tasks = w.tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].title, "AI智能素材 01");
  EXPECT_EQ(tasks[0].stage, TaskStage::DOWNLOADING);
  EXPECT_EQ(tasks[0].progress, 68);
  EXPECT_EQ(tasks[0].speed_text, "8.6 MB/s");
  EXPECT_EQ(tasks[0].eta_text, "剩余约 12 秒");
  EXPECT_EQ(tasks[1].status, TaskStatus::COMPLETED);
  EXPECT_EQ(tasks[1].progress, 100);
  EXPECT_EQ(tasks[2].stage, TaskStage::MATCHING);
  EXPECT_EQ(tasks[2].status, TaskStatus::ACTIVE);
  EXPECT_EQ(w.material_input->primary_button->text(), QStringLiteral("任务执行中"));
  EXPECT_FALSE(w.material_input->primary_button->isEnabled());
  // The whole-number mean of the three tasks: 68 and 100 give 168, and 168 / 3 = 56, so the
  // matching task can add at most 2.
  EXPECT_EQ(w.aggregate_progress->value(), 56);
  EXPECT_EQ(w.task_list->task_count(), 3);
  // A window that already has tasks is left as it is, so seeding twice does not double the list.
  w.seed_review_tasks();
  EXPECT_EQ(w.tasks().size(), 3u);
  // Nothing runs by itself: no task of the demo service has a running timer; a pause acts on
  // the seeded state.
  auto* demo = w.findChild<services::MockTaskService*>();
  ASSERT_NE(demo, nullptr);
  for (const QTimer* timer : demo->findChildren<QTimer*>()) EXPECT_FALSE(timer->isActive());
  EXPECT_EQ(w.tasks()[0].progress, 68);
  emit w.task_list->pause_requested(QString::fromStdString(tasks[0].id));
  EXPECT_EQ(w.tasks()[0].status, TaskStatus::PAUSED);
  EXPECT_EQ(w.tasks()[0].progress, 68);
  ASSERT_TRUE(w.flush_history(10s));
  EXPECT_TRUE(fs::exists(history_path)) << "the demo uses the same history file";
}

TEST_F(DemoTest, ADemoBatchOfTwoLinksRunsToCompletion) {
  MainWindow& w = demo_window();
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_A + "\n" + LINK_B));
  // The notice is checked before any waiting, so its 2 counts the links accepted, not finished
  // work.
  w._process_materials();
  EXPECT_EQ(notice(), QStringLiteral("AI已接收 2 条素材，正在智能分析"));
  ASSERT_TRUE(wait_until([&] { return !w._current_batch_active(); }, 60s));
  for (const auto& t : w.tasks()) EXPECT_EQ(t.status, TaskStatus::COMPLETED);
  EXPECT_TRUE(w.aggregate_progress->isHidden());
  EXPECT_EQ(w.material_input->primary_button->text(), QStringLiteral("AI智能分析并下载"));
  EXPECT_TRUE(w.material_input->primary_button->isEnabled());
}

TEST_F(DemoTest, SignInAndSignOutSwitchTheScenarioAndSendNothing) {
  MainWindow& w = demo_window();
  w.seed_review_tasks();
  w._confirm_logout();
  EXPECT_EQ(w.account().mode, AccountMode::SIGNED_OUT);
  EXPECT_EQ(w.tasks()[0].status, TaskStatus::ACTIVE) << "tasks are not touched";
  login_answer = std::make_pair(QStringLiteral("a@b"), QStringLiteral("pw"));
  // Signed out, this takes the scripted login answer; signed in, the next call shows the user box
  // instead. One box after both means that the sign-in itself showed none.
  w._show_account();
  EXPECT_EQ(w.account().mode, AccountMode::SUBSCRIBER);
  w._show_account();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("用户中心|")));
  EXPECT_TRUE(boxes[0].endsWith(QStringLiteral("\n\nGUI 原型阶段不会连接服务器。")));
  w._show_subscription();
  EXPECT_EQ(boxes.size(), 2u);
  w._open_authenticated_web_target("https://velko.example/user");
  EXPECT_EQ(w.async_call_count(), 0u);
  EXPECT_TRUE(w._open_legal_link(QStringLiteral("https://velko.example/user/invite")));
  EXPECT_EQ(opened.size(), 1u) << "every allowed link opens directly";
  EXPECT_TRUE(gateway->calls().empty());
}

}  // namespace
}  // namespace velko::ui::testing
