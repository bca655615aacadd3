/*
 * Checks what the main window shows and stores from construction through its first event loop turn
 * to its close. The tests write history, preference and recovery files first, then open a window
 * on them and compare its task list, counters, folders and notices with what was stored. Several
 * checks depend on the moment they are made: before the event loop turns nothing has been fetched
 * and a long history has only part of its rows, while after it the account and the announcement
 * have been asked for. The helpers at the top build tasks whose ids, times and states follow from
 * a number, so expected lists can be computed.
 */
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include "app/storage/local_history.h"
#include "app/storage/local_preferences.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/ai_activity.h"
#include "app/ui/widgets/contact_footer.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/quota_cards.h"
#include "app/ui/widgets/task_detail_drawer.h"
#include "app/ui/widgets/task_list.h"
#include "app/ui/widgets/task_row.h"
#include "ui/main_window/window_fixture.h"

namespace velko::ui::testing {
namespace {

DownloadTask history_task(const std::string& id, int minute, TaskStatus status, const fs::path& folder) {
  DownloadTask task({.id = id, .title = "stored " + id, .output_dir = folder});
  task.status = status;
  // Only the minute differs between tasks, so it alone sets their age; equal minutes give the ties
  // that the ordering test needs.
  task.created_at = make_local(2026, 7, 1, 10, minute);
  return task;
}

// A history as a long-used window leaves it, newest first: `count` tasks a minute apart, ids
// "t001" (oldest) and up, every fifth failed and the others completed.
std::vector<DownloadTask> long_history(const fs::path& folder, int count) {
  std::vector<DownloadTask> newest_first;
  for (int n = count; n >= 1; --n) {
    // Eight bytes hold "t", three digits and the terminator with room to spare; snprintf would cut
    // a longer id rather than overrun the array.
    char id[8];
    std::snprintf(id, sizeof id, "t%03d", n);
    DownloadTask task({.id = id, .title = "stored", .output_dir = folder});
    // Of 200 tasks this makes 40 failed and 160 completed; of 40 tasks, 8 failed.
    task.status = n % 5 == 0 ? TaskStatus::FAILED : TaskStatus::COMPLETED;
    // Minutes are added to a time point rather than passed as a field, so numbers above 59 carry
    // into the hours: task 200 is created at 03:20.
    task.created_at = make_local(2026, 7, 1, 0, 0) + std::chrono::minutes(n);
    newest_first.push_back(std::move(task));
  }
  return newest_first;
}

// Gives the ids of long_history in the same order, optionally only those whose number passes
// `keep`. The number is padded to three digits to match: 5 becomes "t005".
QStringList ids_newest_first(int count, const std::function<bool(int)>& keep = [](int) { return true; }) {
  QStringList ids;
  for (int n = count; n >= 1; --n) {
    if (keep(n)) ids << QStringLiteral("t%1").arg(n, 3, 10, QChar(u'0'));
  }
  return ids;
}

using StartupTest = WindowTest;

TEST_F(StartupTest, WidgetTreeAndStartState) {
  MainWindow& w = open_window();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("VelkoAiDownloader V1.23"));
  EXPECT_EQ(w.minimumSize(), QSize(1024, 680));
  EXPECT_EQ(w.size(), QSize(1180, 760));
  EXPECT_EQ(w.windowIcon().availableSizes().size(), 8);
  EXPECT_EQ(w.centralWidget()->objectName(), QStringLiteral("appRoot"));
  EXPECT_EQ(w._body_layout->indexOf(w.material_input), 0);
  EXPECT_EQ(w._body_layout->indexOf(w.task_list), 1);
  EXPECT_EQ(w._body_layout->indexOf(w.bottom_action_bar), 2);
  // An empty list gets the smaller share, 3 to 2 in favour of the input card. Stored tasks turn
  // this round to 2 to 3, as the next test checks.
  EXPECT_EQ(w._body_layout->stretch(0), 3);
  EXPECT_EQ(w._body_layout->stretch(1), 2);
  EXPECT_EQ(w.bottom_action_bar->objectName(), QStringLiteral("bottomActionBar"));
  EXPECT_EQ(w.bottom_action_bar->minimumHeight(), 66);
  EXPECT_EQ(w.material_input->primary_button->parent(), w.bottom_action_bar);
  EXPECT_EQ(w.privacy_label->text(), QStringLiteral("历史记录仅保存在本机 · 不上传素材内容或下载记录"));
  EXPECT_EQ(w.open_output_button->text(), QStringLiteral("打开下载目录"));
  EXPECT_TRUE(w.aggregate_progress->isHidden());
  EXPECT_EQ(w.aggregate_progress->format(), QStringLiteral("%p%"));
  EXPECT_EQ(w.aggregate_progress->width(), 130);
  EXPECT_TRUE(w.detail_drawer->isHidden());
  // The quota cards and the activity panel exist but sit in no parent widget. They are still kept
  // up to date, and a later test reads their labels.
  EXPECT_EQ(w.quota_cards->parent(), nullptr);
  EXPECT_EQ(w.activity_panel->parent(), nullptr);
  EXPECT_EQ(w.footer_credit_label->parent(), w.bottom_action_bar);
  // An index of -1 means that the label is a child of the bar but not managed by its layout; its
  // place is set by hand.
  EXPECT_EQ(w.bottom_action_bar->layout()->indexOf(w.footer_credit_label), -1);
  // methodOffset() counts the inherited methods, so the difference is what the window class itself
  // declares to the meta-object system: no signals, slots or invokable methods.
  EXPECT_EQ(w.metaObject()->methodCount() - w.metaObject()->methodOffset(), 0) << "the window declares no signals";

  // Before the first turn: the provisional account, the preview withdrawn, nothing sent.
  EXPECT_EQ(w.header->badge_label->text(), QStringLiteral("正在验证权益"));
  EXPECT_EQ(w.header->service_label->text(), QStringLiteral("正在安全连接"));
  EXPECT_EQ(notice(), QStringLiteral("就绪，等待添加素材"));
  EXPECT_EQ(role(), QStringLiteral("muted"));
  EXPECT_FALSE(w.material_input->primary_button->isEnabled());
  EXPECT_TRUE(gateway->calls().empty());
  EXPECT_FALSE(w._announcement_timer->isActive()) << "no announcement operation without an API client";
  EXPECT_EQ(w.next_task_sequence(), 1);
  // Opening a window without history must not even create the folder for it.
  EXPECT_FALSE(fs::exists(history_path.parent_path()));
}

TEST_F(StartupTest, HistoryIsLoadedOldestFirstWithInterruptedTasksMarkedAndRenumbered) {
  const fs::path folder = root / "earlier";
  // Saved newest first, as c, b, a, while the window is expected to hold them as a, b, c.
  storage::LocalHistoryStore(history_path)
      .save({history_task("c", 3, TaskStatus::ACTIVE, folder), history_task("b", 2, TaskStatus::COMPLETED, root),
             history_task("a", 1, TaskStatus::PAUSED, root / "first")});
  MainWindow& w = open_window();
  const auto tasks = w.tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].id, "a");
  EXPECT_EQ(tasks[2].id, "c");
  // Titles are given anew by position from the oldest, replacing the stored "stored a".
  EXPECT_EQ(tasks[0].title, "AI智能素材 01");
  EXPECT_EQ(tasks[2].title, "AI智能素材 03");
  EXPECT_EQ(tasks[1].status, TaskStatus::COMPLETED);
  // Index 0 was stored as paused and index 2 as active. Neither can still be running after a
  // restart, whereas the completed task between them keeps its state.
  for (int i : {0, 2}) expect_interrupted(tasks[i]);
  // Three tasks took the numbers 1 to 3, so the next new one gets 4.
  EXPECT_EQ(w.next_task_sequence(), 4);
  EXPECT_EQ(w.task_list->task_count(), 3);
  EXPECT_EQ(w._body_layout->stretch(0), 2);
  EXPECT_EQ(w._body_layout->stretch(1), 3);
  // No preference saved: the newest task's folder becomes the card's and is saved.
  EXPECT_EQ(w.material_input->output_path(), QString::fromStdString(folder.string()));
  EXPECT_EQ(storage::LocalPreferencesStore(preferences_path).load_output_dir(), folder);
}

// A task that failed on the local road (a storage failure, or a run stopped with its record
// kept) goes on only from its record; without it (lost, or past its time) it shows as
// interrupted. Other failures keep their own text.
TEST_F(StartupTest, ATaskStoppedWithItsRecordComesBackInterruptedWhenTheRecordIsGone) {
  const std::string kept_id = "0f8c1e2a-3b4d-4c5e-8f90-000000000001";
  const std::string expired_id = "0f8c1e2a-3b4d-4c5e-8f90-000000000002";
  const std::string lost_id = "0f8c1e2a-3b4d-4c5e-8f90-000000000003";
  const std::string network_id = "0f8c1e2a-3b4d-4c5e-8f90-000000000004";
  const auto failed = [&](const std::string& id, int minute, const std::string& code) {
    DownloadTask task = history_task(id, minute, TaskStatus::FAILED, root);
    task.error_code = code;
    return task;
  };
  // The lost and the network task both have no recovery record, so only their error codes can
  // explain why they come back differently.
  storage::LocalHistoryStore(history_path)
      .save({failed(network_id, 4, "NETWORK_UNSTABLE"), failed(lost_id, 3, "LOCAL_STORAGE_ERROR"),
             failed(expired_id, 2, "LOCAL_STORAGE_ERROR"), failed(kept_id, 1, "LOCAL_STORAGE_ERROR")});
  const auto record = [&](const std::string& id, OffsetDateTime now) {
    return domain::RecoveryRecord::create({.task_id = id,
                                           .material = LINK_A,
                                           .output_dir = root,
                                           .owner = domain::RecoveryOwner::machine(std::string(64, 'a')),
                                           .now = now});
  };
  recovery->save(record(kept_id, OffsetDateTime::now()));
  // Dated one hour more than the record lifetime ago, so the record exists on disk but has run
  // out.
  recovery->save(record(expired_id, OffsetDateTime::now() - domain::RECOVERY_TTL - std::chrono::hours(1)));
  MainWindow& w = open_window();
  const DownloadTask kept = *w.task(QString::fromStdString(kept_id));
  EXPECT_EQ(kept.error_code, "LOCAL_STORAGE_ERROR");
  EXPECT_EQ(kept.error_message, services::UNFINISHED_DOWNLOAD_MESSAGE);
  EXPECT_TRUE(kept.can_retry);
  for (const std::string& id : {lost_id, expired_id}) {
    SCOPED_TRACE(id);
    expect_interrupted(*w.task(QString::fromStdString(id)));
  }
  const DownloadTask network = *w.task(QString::fromStdString(network_id));
  EXPECT_EQ(network.error_code, "NETWORK_UNSTABLE");
  // The stored task had no message; the text shown is the one that belongs to its error code.
  EXPECT_EQ(network.error_message, domain::user_message(domain::ErrorCode::NETWORK_UNSTABLE));
  EXPECT_FALSE(network.can_retry);
}

// The rows of a history that the first paint does not show are built after it; whatever
// counts tasks counts all of them from the start.
TEST_F(StartupTest, ARestartWithAFullHistoryShowsEveryTaskNewestFirst) {
  storage::LocalHistoryStore(history_path).save(long_history(root, 200));
  MainWindow& w = open_window();
  TaskList& list = *w.task_list;
  EXPECT_TRUE(w.task_rows_pending());
  // The gap between rows built and tasks counted is the point here: labels and counters must
  // already say 200 while the list still has fewer rows.
  EXPECT_LT(list.row_count(), 200);
  EXPECT_EQ(list.task_count(), 200);
  EXPECT_EQ(list.count_label->text(), QStringLiteral("200 个任务 · 仅保存在本机"));
  EXPECT_TRUE(list.empty_state->isHidden());
  EXPECT_FALSE(list.clear_button->isHidden());
  // Every fifth task failed, so 200 less 40 are counted as processed.
  EXPECT_EQ(w.quota_cards->processed_card->value_label->text(), QStringLiteral("160"));
  EXPECT_EQ(w.activity_panel->summary_label->text(), QStringLiteral("200 个本地任务"));
  EXPECT_EQ(w._body_layout->stretch(1), 3);

  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // The remaining rows are built from the event loop, which this wait keeps turning.
  ASSERT_TRUE(wait_until([&] { return !w.task_rows_pending(); }, 120s));
  const QStringList all = ids_newest_first(200);
  EXPECT_EQ(list.visible_task_ids(), all);
  for (int i = 0; i < all.size(); ++i) {
    TaskRow* row = list.row_for(all[i]);
    ASSERT_NE(row, nullptr) << all[i].toStdString();
    // A row's place in the layout must equal its place in the id list, so rows added late may not
    // land out of order.
    EXPECT_EQ(list.rows_layout->indexOf(row), i) << all[i].toStdString();
    EXPECT_TRUE(row->isVisible()) << all[i].toStdString();
  }
  // Numbering starts at the oldest task, so the newest, on top, has the highest number. Numbers
  // are padded to two digits only: 01, but 200.
  EXPECT_EQ(list.row_for("t200")->title_label->text(), QStringLiteral("AI智能素材 200"));
  EXPECT_EQ(list.row_for("t001")->title_label->text(), QStringLiteral("AI智能素材 01"));
  EXPECT_EQ(list.row_for("t005")->progress_label->text(), QStringLiteral("未完成"));
  EXPECT_EQ(list.count_label->text(), QStringLiteral("200 个任务 · 仅保存在本机"));
  w.close();
}

// What the user does while the history's rows are still being built, each on a fresh window
// before its first turn: an action that needs the rows builds them all first.
TEST_F(StartupTest, ActionsDuringTheRowFillSeeTheWholeList) {
  struct Case {
    const char* name;
    std::function<void(MainWindow&)> act;
    std::function<void(MainWindow&)> check;
  };
  const std::vector<Case> cases = {
      {"a filter", [](MainWindow& w) { w.task_list->set_filter(QStringLiteral("failed")); },
       [](MainWindow& w) {
         // Failed tasks are the multiples of five, so t040, t035 and so on down to t005.
         EXPECT_EQ(w.task_list->visible_task_ids(), ids_newest_first(40, [](int n) { return n % 5 == 0; }));
         EXPECT_TRUE(w.task_list->empty_state->isHidden());
       }},
      {"the drawer of the oldest task", [](MainWindow& w) { w._show_task_detail(QStringLiteral("t001")); },
       [](MainWindow& w) {
         EXPECT_TRUE(w.detail_drawer->isVisible());
         EXPECT_EQ(w.detail_drawer->task_id(), QStringLiteral("t001"));
         EXPECT_EQ(w.task_list->visible_task_ids(), ids_newest_first(40));
       }},
      {"a retry of the oldest task", [](MainWindow& w) { w._retry_task(QStringLiteral("t005")); },
       [](MainWindow& w) { EXPECT_EQ(w.task_list->visible_task_ids(), ids_newest_first(40)); }},
      {"clearing the history", [](MainWindow& w) { w.clear_local_history(); },
       [](MainWindow& w) {
         EXPECT_EQ(w.task_list->row_count(), 0);
         EXPECT_EQ(w.task_list->count_label->text(), QStringLiteral("等待素材"));
         EXPECT_FALSE(w.task_list->empty_state->isHidden());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous window and its services go before the history is written again, since closing a
    // window saves its own list. The case that clears the history would otherwise leave nothing
    // for a later one.
    window.reset();
    desktop.reset();
    storage::LocalHistoryStore(history_path).save(long_history(root, 40));
    MainWindow& w = open_window();
    w.show();
    // Guards the premise: if the rows were complete already, the action would prove nothing.
    ASSERT_TRUE(w.task_rows_pending());
    c.act(w);
    // No event loop turn is asked for in between, so the action itself must have built the missing
    // rows.
    EXPECT_FALSE(w.task_rows_pending());
    c.check(w);
    w.close();
  }
}

TEST_F(StartupTest, OldestFirstOrderingRules) {
  // Joins the ids into one string, so that a whole order is compared at once.
  auto ids = [](const std::vector<DownloadTask>& tasks) {
    std::string out;
    for (const auto& t : tasks) out += t.id;
    return out;
  };
  const fs::path f = "/x";
  // The first list runs from new to old and is turned round; the second already runs from old to
  // new and stays.
  EXPECT_EQ(ids(_oldest_first_history({history_task("b", 2, TaskStatus::FAILED, f), history_task("a", 1, TaskStatus::FAILED, f)})), "ab");
  EXPECT_EQ(ids(_oldest_first_history({history_task("a", 1, TaskStatus::FAILED, f), history_task("b", 2, TaskStatus::FAILED, f)})), "ab");
  // With all times equal nothing shows a direction, and the list is taken as newest first and
  // reversed. A stable sort by time alone would leave "abc".
  EXPECT_EQ(ids(_oldest_first_history({history_task("a", 1, TaskStatus::FAILED, f), history_task("b", 1, TaskStatus::FAILED, f),
                                       history_task("c", 1, TaskStatus::FAILED, f)})),
            "cba");
  // Here the later time at the end shows an oldest-first list, so the tied a and b keep their
  // order. Reversing first and then sorting stably would give "bac".
  EXPECT_EQ(ids(_oldest_first_history({history_task("a", 1, TaskStatus::FAILED, f), history_task("b", 1, TaskStatus::FAILED, f),
                                       history_task("c", 5, TaskStatus::FAILED, f)})),
            "abc");
}

TEST_F(StartupTest, SavedPreferenceWinsAndCustomHistoryCarriesItsPreferences) {
  const fs::path custom = root / "custom" / "h.json";
  storage::LocalHistoryStore(custom).save({history_task("a", 1, TaskStatus::COMPLETED, root / "task-folder")});
  // The preferences file is looked for beside the custom history file. The folder saved in it must
  // win over the folder of the stored task.
  storage::LocalPreferencesStore(custom.parent_path() / "preferences.json").save_output_dir(root / "chosen");
  MainWindow::Options o = seams();
  o.history_path = custom;
  MainWindow& w = open_window(std::move(o));
  EXPECT_EQ(w.material_input->output_path(), QString::fromStdString((root / "chosen").string()));
  EXPECT_EQ(w.tasks().size(), 1u);
  // The fixture's usual preferences file must stay untouched when another history path is given.
  EXPECT_FALSE(fs::exists(preferences_path));
}

TEST_F(StartupTest, AnOldTaskInAnEmptyOrRelativeFolderGivesNoPreferredFolder) {
  for (const fs::path& folder : {fs::path(""), fs::path("relative/out")}) {
    SCOPED_TRACE(folder.string());
    // Removes the history folder left by the pass before, so each folder is tried from a fresh
    // start.
    fs::remove_all(history_path.parent_path());
    storage::LocalHistoryStore(history_path).save({history_task("a", 1, TaskStatus::COMPLETED, folder)});
    MainWindow& w = open_window();
    EXPECT_FALSE(fs::exists(preferences_path)) << "never remembered";
    EXPECT_EQ(w.material_input->output_path(),
              QDir::toNativeSeparators(QDir::home().filePath(QStringLiteral("VelkoAiDownloads"))))
        << "the card's own default serves";
    ASSERT_EQ(w.tasks().size(), 1u);
    // Destroys this window before the next pass deletes and rewrites the files it was opened on.
    window.reset();
  }
}

TEST_F(StartupTest, FirstTurnFetchesTheAnnouncementBeforeRestoringAndPlacesTheFooter) {
  std::vector<std::string> order;
  // The two callbacks run on pool threads, so the shared list needs a lock.
  std::mutex order_mutex;
  gateway->on_bootstrap = [&](bool) {
    std::lock_guard lock(order_mutex);
    order.push_back("restore");
    return anonymous_snapshot();
  };
  MainWindow::Options o = seams();
  o.announcement = [&] {
    std::lock_guard lock(order_mutex);
    order.push_back("announcement");
    return std::string("新版  上线");
  };
  MainWindow& w = open_window(std::move(o));
  EXPECT_TRUE(w._announcement_timer->isActive());
  EXPECT_EQ(w._announcement_timer->interval(), 30000);
  EXPECT_TRUE(order.empty()) << "nothing is fetched during construction";
  // One pool thread runs the calls in the order they were started.
  QThreadPool* pool = QThreadPool::globalInstance();
  // The global pool is shared by the whole process, so its limit is put back afterwards, ahead of
  // the first ASSERT, which could return early and skip that.
  const int threads = pool->maxThreadCount();
  pool->setMaxThreadCount(1);
  w.show();
  settle();
  pool->setMaxThreadCount(threads);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], "announcement");
  EXPECT_EQ(order[1], "restore");
  // The fetched text has two spaces; the list shows it with one.
  EXPECT_EQ(w.task_list->announcement_text(), QStringLiteral("新版 上线"));

  const QRect bar = w.bottom_action_bar->rect();
  const QRect credit = w.footer_credit_label->geometry();
  // QRect::bottom() is the last row inside the rectangle, so height - 3 leaves two rows free: in a
  // bar 66 px high the label ends at row 63, with 64 and 65 below it.
  EXPECT_EQ(credit.bottom(), bar.height() - 3);
  EXPECT_LE(credit.width(), bar.width() - 24);
  // Centres are whole pixels, so halving an odd width may put them one apart.
  EXPECT_LE(std::abs(credit.center().x() - bar.center().x()), 1);
  const QRect tutorial = w.tutorial_link_label->geometry();
  // The link takes the button's left edge and width only if its text fits there; a wider link is
  // not checked here.
  if (w.tutorial_link_label->sizeHint().width() <= w.open_output_button->width()) {
    EXPECT_EQ(tutorial.left(), w.open_output_button->geometry().left());
    EXPECT_EQ(tutorial.width(), w.open_output_button->width());
  }
}

TEST_F(StartupTest, CloseSavesTheHistoryEachTimeAndClosesTheServicesOnce) {
  MainWindow& w = signed_in_window();
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_A));
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  w._process_materials();
  // Closing earlier could save the task while it is still running instead of completed.
  ASSERT_TRUE(wait_until([&] { return !w._current_batch_active(); }));
  w.close();
  EXPECT_TRUE(w.services_closed());
  EXPECT_TRUE(fs::exists(history_path));
  const auto stored = storage::LocalHistoryStore(history_path).load();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, TaskStatus::COMPLETED);
  // Without the file, its existence after the second close can only come from a new save.
  fs::remove(history_path);
  w.close();
  EXPECT_TRUE(fs::exists(history_path)) << "a second close saves again";
  // services_closed() is already true right after close(), so the actual end of the services is
  // waited for separately.
  EXPECT_TRUE(desktop->wait_for_close(10s));
}

}  // namespace
}  // namespace velko::ui::testing
