/*
 * Drives the main window's task handling through its own handlers and checks the list, titles,
 * notices, activity panel, detail drawer and history file that result. Some tests feed hand-made
 * tasks straight to the window's slots, while others submit links through a signed-in window and
 * hold the transfers behind a gate, so a batch stays active until the test releases it. History is
 * written in the background: a test waits for the writes, lets their results reach the window, and
 * then reads the file back or looks at the notice. A gate has to be released before a test waits
 * for its batch to end.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <fstream>
#include <iterator>

#include "app/storage/local_history.h"
#include "app/storage/local_preferences.h"
#include "app/ui/widgets/ai_activity.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/task_detail_drawer.h"
#include "app/ui/widgets/task_list.h"
#include "ui/main_window/window_fixture.h"

namespace velko::ui::testing {
namespace {

class TasksHistoryTest : public WindowTest {
 protected:
  // The title is one the window is expected to replace, so a check that finds a numbered title
  // proves the window chose it.
  DownloadTask task_in(const fs::path& folder, const std::string& id, TaskStatus status = TaskStatus::COMPLETED) {
    DownloadTask task({.id = id, .title = "service title", .output_dir = folder});
    task.status = status;
    return task;
  }
  // Waits for the history writes so far and delivers their results.
  void written() {
    // A failed ASSERT here returns from this helper alone; the calling test goes on. The event
    // pass afterwards matters because notices about a save change when its result is delivered,
    // not when the file is written.
    ASSERT_TRUE(window->flush_history(10s));
    QCoreApplication::processEvents();
  }
  // A new store on each call reads the file itself, so the result doesn't depend on what the
  // window holds in memory. Call written() first when a save may still be under way.
  std::vector<DownloadTask> stored() { return storage::LocalHistoryStore(history_path).load(); }
};

TEST_F(TasksHistoryTest, TitlesAreGivenOncePerIdInOrderOfFirstSight) {
  MainWindow& w = open_window();
  for (int i = 0; i < 100; ++i) w._on_task_created(task_in(output_dir, "t" + std::to_string(i), TaskStatus::QUEUED));
  const auto tasks = w.tasks();
  // Numbers start at 1 and are padded to two digits: index 8 gives 09, index 99 gives 100 in full.
  EXPECT_EQ(tasks[8].title, "AI智能素材 09");
  EXPECT_EQ(tasks[99].title, "AI智能素材 100");
  // An update carrying another title keeps the window's title and place.
  DownloadTask renamed = task_in(output_dir, "t4", TaskStatus::ACTIVE);
  // This is the title the window gave t0, so taking it over would leave two tasks with the same
  // name.
  renamed.title = "AI智能素材 01";
  w._on_task_updated(renamed);
  EXPECT_EQ(w.tasks()[4].title, "AI智能素材 05");
  EXPECT_EQ(w.tasks()[4].status, TaskStatus::ACTIVE);
  // An update of an unseen id is appended with the next number.
  w._on_task_updated(task_in(output_dir, "late"));
  EXPECT_EQ(w.tasks().back().title, "AI智能素材 101");
  EXPECT_EQ(w.task_list->task_count(), 101);
  EXPECT_EQ(w.activity_panel->summary_label->text(), QStringLiteral("101 个本地任务"));
}

TEST_F(TasksHistoryTest, ActivityPanelAlwaysShowsWhatTheWholeListWouldGiveIt) {
  MainWindow& w = open_window();
  // The reference is a new panel handed the complete list at once. The window's panel has to read
  // the same after each single change, however it got there.
  auto expected = [&] {
    AiActivityPanel fresh;
    fresh.set_tasks(w.tasks());
    return fresh.visible_text();
  };
  for (int i = 0; i < 6; ++i) w._on_task_created(task_in(output_dir, "t" + std::to_string(i), TaskStatus::ACTIVE));
  EXPECT_EQ(w.activity_panel->visible_text(), expected());
  // Picks the first, the last and two inner tasks, and compares after each step, so a wrong state
  // that a later update would repair still shows.
  for (const char* id : {"t0", "t2", "t4", "t5"}) {
    w._on_task_updated(task_in(output_dir, id, TaskStatus::FAILED));
    EXPECT_EQ(w.activity_panel->visible_text(), expected()) << id;
  }
  // An id not seen before takes the appending path, which must reach the panel as well.
  w._on_task_updated(task_in(output_dir, "new", TaskStatus::COMPLETED));
  EXPECT_EQ(w.activity_panel->visible_text(), expected());
}

TEST_F(TasksHistoryTest, WorkerUpdatesKeepTheLatestStatePerTaskAndAreFlushedWhereItMatters) {
  MainWindow& w = open_window();
  w._on_task_created(task_in(output_dir, "a", TaskStatus::ACTIVE));
  w._on_task_created(task_in(output_dir, "b", TaskStatus::ACTIVE));
  DownloadTask a = task_in(output_dir, "a", TaskStatus::ACTIVE);
  // No events run inside this loop, so all fifty states are handed over before the window applies
  // one.
  for (int p = 1; p <= 50; ++p) {
    a.progress = p;
    w._receive_task_update(a);
  }
  w._receive_task_update(task_in(output_dir, "b", TaskStatus::FAILED));
  EXPECT_EQ(w.task("a")->progress, 0) << "applied on the event loop's next turn";
  // The update of b was handed over last. Once it shows, a must already stand at its newest state,
  // 50, and not at an earlier one.
  ASSERT_TRUE(wait_until([&] { return w.task("b")->status == TaskStatus::FAILED; }));
  EXPECT_EQ(w.task("a")->progress, 50);

  // Closing takes in what still waits before it saves.
  a.status = TaskStatus::COMPLETED;
  // Nothing runs the event loop between this and close(), so the saved status can be COMPLETED
  // only if closing applies the waiting update itself.
  w._receive_task_update(a);
  w.close();
  const auto saved = stored();
  ASSERT_EQ(saved.size(), 2u);
  // The file lists the newest task first, so b is at 0 and a, created before it, at 1.
  EXPECT_EQ(saved[1].status, TaskStatus::COMPLETED);
}

// The rows still to build and the waiting task updates share one turn's budget: rows that
// spent it leave the updates one update of headway, not a budget of their own.
TEST_F(TasksHistoryTest, RowsAndTaskUpdatesShareOneTurnsBudget) {
  std::vector<DownloadTask> history;
  for (int i = 0; i < 40; ++i) history.push_back(task_in(output_dir, "h" + std::to_string(i)));
  // Saved before the window opens, so that the window restores these forty tasks and has rows to
  // build.
  storage::LocalHistoryStore(history_path).save(history);
  // On this clock each row built costs a whole turn and nothing else costs anything.
  std::chrono::nanoseconds now{0};
  int rows_seen = 0;
  MainWindow::Options o = seams();
  // Each reading moves the clock by one full budget per row built since the reading before: two
  // new rows add two budgets, none adds nothing. The turn's outcome then depends on the rows built
  // and not on the machine's speed.
  o.turn_clock = [&] {
    // The clock may be read while the window is still being opened and the pointer is null; that
    // counts as no rows.
    const int rows = window ? window->task_list->row_count() : 0;
    now += (rows - rows_seen) * MainWindow::TURN_BUDGET;
    rows_seen = rows;
    return now;
  };
  MainWindow& w = open_window(std::move(o));
  ASSERT_TRUE(w.task_rows_pending());
  // Rows built while opening are taken as already counted; otherwise the first reading in the turn
  // below would charge them to it.
  rows_seen = w.task_list->row_count();
  // Each task is copied, so the saved list stays as it was, and the added file name later shows
  // that the update arrived.
  for (DownloadTask task : history) {
    task.downloaded_files = {"v.mp4"};
    w._receive_task_update(task);
  }

  const int rows_before = w.task_list->row_count();
  const long long applied_before = w.applied_task_updates();
  w._run_turn();
  EXPECT_GT(w.task_list->row_count(), rows_before);
  EXPECT_TRUE(w.task_rows_pending());
  // The row built has used up the budget, so exactly one update goes through and the other 39 keep
  // waiting.
  EXPECT_EQ(w.applied_task_updates(), applied_before + 1);

  // With no row left to build, the same turn's budget takes every update.
  w._flush_task_rows();
  // The flush built the remaining rows outside a turn. Without this line the next reading would
  // charge them to the turn, and its budget would be gone before the updates.
  rows_seen = w.task_list->row_count();
  w._run_turn();
  // One update from the turn before plus the 39 left make 40, the size of the history.
  EXPECT_EQ(w.applied_task_updates(), applied_before + static_cast<long long>(history.size()));
  EXPECT_EQ(w.task("h0")->downloaded_files, std::vector<std::string>{"v.mp4"});
}

TEST_F(TasksHistoryTest, AnUpdateThatEndedTheBatchCountsBeforeTheNextSubmission) {
  MainWindow& w = signed_in_window();
  auto gate = hold_transfers();
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_A));
  w._process_materials();
  const std::string id = task_service->task_ids().at(0);
  // A copy of the window's current state, so that the update differs from it in the status alone.
  DownloadTask ended = *w.task(QString::fromStdString(id));
  ended.status = TaskStatus::CANCELLED;
  w._receive_task_update(ended);  // waiting, not yet applied
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_B));
  // The window still shows the first task as running here. The waiting cancellation has to be
  // applied first for this submission to start a new batch, whose notice counts one item.
  w._process_materials();
  EXPECT_EQ(notice(), QStringLiteral("AI已接收 1 条素材，正在智能分析"));
  // Released before the wait, since the second link's transfer would otherwise stay held and the
  // wait would run out.
  gate->set();
  ASSERT_TRUE(wait_until([&] { return !w._current_batch_active(); }, 30s));
}

TEST_F(TasksHistoryTest, DensityFollowsTheFirstTaskAndTheClearingOnly) {
  MainWindow& w = open_window();
  EXPECT_EQ(w._body_layout->stretch(0), 3);
  // The task is already completed, so it is having a task at all, not a running one, that turns
  // the proportions from 3:2 to 2:3.
  w._on_task_created(task_in(output_dir, "a"));
  EXPECT_EQ(w._body_layout->stretch(0), 2);
  EXPECT_EQ(w._body_layout->stretch(1), 3);
  w.clear_local_history();
  EXPECT_EQ(w._body_layout->stretch(0), 3);
  EXPECT_EQ(w._body_layout->stretch(1), 2);
}

TEST_F(TasksHistoryTest, EveryUpdateRewritesTheHistoryNewestFirst) {
  MainWindow& w = open_window();
  w._on_task_created(task_in(output_dir, "a"));
  w._on_task_created(task_in(output_dir, "b"));
  EXPECT_FALSE(fs::exists(history_path)) << "creation alone does not save";
  // Updating the older task triggers the save but doesn't move it: the order follows creation, so
  // b stays first.
  w._on_task_updated(task_in(output_dir, "a", TaskStatus::FAILED));
  written();
  const auto tasks = stored();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, "b");
  EXPECT_EQ(tasks[1].status, TaskStatus::FAILED);
  // The file keeps the window's numbered title, not the one the update carried.
  EXPECT_EQ(tasks[1].title, "AI智能素材 01");
}

TEST_F(TasksHistoryTest, FailedSavesWarnEachTimeAndTheFirstSuccessSaysSoOnce) {
  MainWindow& w = open_window();
  settle();  // the start-up restore says its own notice; it comes before the saves
  // The entry inside keeps the folder from being empty, so a plain remove can't clear it out of
  // the way and saving keeps failing until remove_all.
  fs::create_directories(history_path / "blocker");  // a folder where the file belongs
  w._on_task_created(task_in(output_dir, "a"));
  // A marker text: if the warning shows after the next save, that save must have set it. It is put
  // back after each round for the same reason.
  w._set_notice("x", "success");
  for (int i = 0; i < 2; ++i) {
    w._on_task_updated(task_in(output_dir, "a"));
    written();
    EXPECT_EQ(notice(), QStringLiteral("本地任务记录暂未保存，当前任务处理不受影响"));
    EXPECT_EQ(role(), QStringLiteral("warning"));
    w._set_notice("x", "success");
  }
  EXPECT_TRUE(w.history_warning_active());
  fs::remove_all(history_path);
  // The first save that works after a warning replaces the marker with the idle text, as no batch
  // is running.
  w._on_task_updated(task_in(output_dir, "a"));
  written();
  EXPECT_EQ(notice(), QStringLiteral("就绪，等待添加素材"));
  EXPECT_EQ(role(), QStringLiteral("muted"));
  w._set_notice("x", "success");
  w._on_task_updated(task_in(output_dir, "a"));
  written();
  EXPECT_EQ(notice(), QStringLiteral("x")) << "a success without a warning says nothing";
}

TEST_F(TasksHistoryTest, RecoveryNoticeWhileABatchRuns) {
  MainWindow& w = signed_in_window();
  auto gate = hold_transfers();
  // Blocked before the submission, so the batch's own first saves already fail.
  fs::create_directories(history_path / "blocker");
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_A));
  w._process_materials();
  // The analysis publishes the account's quota, and with it the account's own notice: the
  // batch is first let run up to the held download, so that notice comes before the history's.
  const QString id = QString::fromStdString(task_service->task_ids().at(0));
  ASSERT_TRUE(wait_until([&] { return w.task(id)->stage == models::TaskStage::DOWNLOADING; }, 30s));
  written();
  ASSERT_TRUE(wait_until([&] { return notice() == QStringLiteral("本地任务记录暂未保存，当前任务处理不受影响"); }))
      << notice().toStdString();
  EXPECT_EQ(role(), QStringLiteral("warning"));
  fs::remove_all(history_path);
  w._persist_history();  // what the next task update does
  written();
  // With a batch still running, the recovery text speaks of the running tasks and has the success
  // role, unlike the muted idle text shown when nothing runs.
  ASSERT_TRUE(wait_until([&] { return notice() == QStringLiteral("任务执行中，本地任务记录已恢复保存"); }))
      << notice().toStdString();
  EXPECT_EQ(role(), QStringLiteral("success"));
  gate->set();
  ASSERT_TRUE(wait_until([&] { return !w._current_batch_active(); }, 30s));
}

TEST_F(TasksHistoryTest, ClearingCancelsHeldTasksForgetsAllAndRestartsTheNumbering) {
  MainWindow& w = signed_in_window();
  w._on_task_created(task_in(output_dir, "old-history"));  // not held by the service
  auto gate = hold_transfers();
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_A + "\n" + LINK_B));
  w._process_materials();
  // The file has to exist before the clearing, or its absence afterwards would prove nothing.
  written();
  ASSERT_TRUE(fs::exists(history_path));
  const std::vector<std::string> ids = task_service->task_ids();
  ASSERT_EQ(ids.size(), 2u);
  w._show_task_detail(QString::fromStdString(ids[0]));
  // The role is one the clearing wouldn't be expected to set, which lets the check below tell
  // whether it was left alone.
  w._set_notice("before", "error");

  answer_yes = false;
  w._confirm_clear_history();
  // Three tasks are the one from history and the two links just submitted.
  EXPECT_EQ(w.tasks().size(), 3u) << "No changes nothing";
  answer_yes = true;
  w._confirm_clear_history();
  // The fixture records a question as its title and text joined by a bar.
  EXPECT_EQ(questions.back(), QStringLiteral("清除本地历史|确定删除当前设备上的所有任务历史吗？"));

  EXPECT_TRUE(w.tasks().empty());
  EXPECT_EQ(w.task_list->task_count(), 0);
  EXPECT_FALSE(fs::exists(history_path));
  EXPECT_TRUE(w.detail_drawer->isHidden());
  EXPECT_EQ(notice(), QStringLiteral("本地历史已清除"));
  EXPECT_EQ(role(), QStringLiteral("error")) << "only the text changes";
  EXPECT_TRUE(w.current_batch_task_ids().empty());
  EXPECT_TRUE(w.material_input->path_edit->isEnabled());
  // Checked with no wait in between: both tasks are cancelled by the time the clearing returns.
  // The history-only task is left out because the service doesn't know it.
  for (const std::string& id : ids) EXPECT_EQ(task_service->task(id)->status, TaskStatus::CANCELLED);

  // Late updates of cleared ids change nothing, and the history file stays away.
  gate->set();
  // Reports success for a task already cleared. Treating it as an unseen id would append it again
  // and save the history anew.
  w._on_task_updated(task_in(output_dir, ids[1], TaskStatus::COMPLETED));
  QCoreApplication::processEvents();
  written();
  EXPECT_TRUE(w.tasks().empty());
  EXPECT_FALSE(fs::exists(history_path));
  // An id that was not cleared is accepted as usual, and the numbering starts over at 01.
  w._on_task_created(task_in(output_dir, "new"));
  EXPECT_EQ(w.tasks().front().title, "AI智能素材 01");
}

TEST_F(TasksHistoryTest, ALateUpdateOfAClearedTaskDoesNothingAtAll) {
  MainWindow& w = open_window();
  w._on_task_created(task_in(output_dir, "cleared", TaskStatus::ACTIVE));
  w.clear_local_history();
  w._on_task_created(task_in(output_dir, "kept"));
  // Creation alone doesn't save; this update writes the file that the next check reads.
  w._on_task_updated(task_in(output_dir, "kept"));
  written();
  ASSERT_EQ(stored().size(), 1u);
  // A stand-in for the file, so that any save would show.
  { std::ofstream(history_path, std::ios::binary | std::ios::trunc) << "untouched"; }
  const long long applied = w.applied_task_updates();

  w._receive_task_update(task_in(output_dir, "cleared", TaskStatus::COMPLETED));
  // Applies waiting updates now instead of on the next event loop turn, so a save it caused would
  // be among those written() waits for.
  w._flush_task_updates();
  written();
  std::ifstream in(history_path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched") << "no save";
  // A dropped update isn't counted as applied either.
  EXPECT_EQ(w.applied_task_updates(), applied);
  EXPECT_FALSE(w.task("cleared"));
}

TEST_F(TasksHistoryTest, AFailedClearingIsReported) {
  MainWindow& w = open_window();
  settle();  // the start-up restore says its own notice; it comes before the saves
  w._on_task_created(task_in(output_dir, "a"));
  fs::create_directories(history_path / "blocker");
  w.clear_local_history();
  // Read straight after the clearing, without written(): the failure is reported before the call
  // returns. The tasks leave the window even though the path could not be cleared.
  EXPECT_EQ(notice(), QStringLiteral("本地任务记录暂未保存，当前任务处理不受影响"));
  EXPECT_EQ(role(), QStringLiteral("warning"));
  EXPECT_TRUE(w.tasks().empty());
  fs::remove_all(history_path);
  w._on_task_created(task_in(output_dir, "b"));
  w._on_task_updated(task_in(output_dir, "b"));
  written();
  // A failed clearing raises the same warning as a failed save, so the next good save announces
  // the recovery.
  EXPECT_EQ(notice(), QStringLiteral("就绪，等待添加素材"));
}

TEST_F(TasksHistoryTest, RetryGoesThroughTheServiceAndTheTaskRunsAgain) {
  MainWindow& w = signed_in_window();
  std::atomic<int> analyses{0};
  gateway->on_analyze = [&](const std::string& id) -> domain::AnalysisResult {
    // The first analysis fails and later ones succeed, so the task can complete only if the retry
    // runs the analysis again.
    if (++analyses == 1) throw ClientError(ErrorCode::NETWORK_UNSTABLE);
    return services::testing::analysis_of(id, {services::testing::video("v-" + id)});
  };
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_A));
  w._process_materials();
  const std::string id = task_service->task_ids().at(0);
  ASSERT_TRUE(wait_until([&] { return w.tasks()[0].status == TaskStatus::FAILED; }, 30s));
  EXPECT_TRUE(w.tasks()[0].can_retry);
  w._retry_task(QString::fromStdString(id));
  ASSERT_TRUE(wait_until([&] { return w.tasks()[0].status == TaskStatus::COMPLETED; }, 30s));
  // The retry keeps the id, and with it the title and number given at first.
  EXPECT_EQ(w.tasks()[0].title, "AI智能素材 01");
  EXPECT_TRUE(w.aggregate_progress->isHidden()) << "a retry does not bring an ended batch back";
}

TEST_F(TasksHistoryTest, DrawerShowsAndFollowsOnlyTheTaskItShows) {
  MainWindow& w = open_window();
  // A child widget counts as visible only while its ancestors are shown, so isVisible() below
  // needs a shown window; the event pass lets the layout settle before sizes are read.
  w.show();
  QCoreApplication::processEvents();
  w._on_task_created(task_in(output_dir, "a", TaskStatus::ACTIVE));
  w._on_task_created(task_in(output_dir, "b", TaskStatus::ACTIVE));
  w._show_task_detail("unknown");
  EXPECT_TRUE(w.detail_drawer->isHidden());
  w._show_task_detail("a");
  EXPECT_TRUE(w.detail_drawer->isVisible());
  const int bw = w.body->width(), bh = w.body->height();
  // The width is the body's less 80, kept between 360 and 420: a body of 900 gives 420 and x = 900
  // - 420 - 12 = 468, one of 460 gives 380, one of 400 gives 360.
  const int width = std::min(420, std::max(360, bw - 80));
  // Starting at y = 12, the drawer ends 12 above the bottom bar's height, unless the minimum of
  // 360 makes it taller.
  const int height = std::max(360, bh - w.bottom_action_bar->height() - 24);
  EXPECT_EQ(w.detail_drawer->geometry(), QRect(bw - width - 12, 12, width, height));

  DownloadTask a = task_in(output_dir, "a", TaskStatus::FAILED);
  a.error_message = "第一次失败";
  w._on_task_updated(a);
  EXPECT_TRUE(w.detail_drawer->visible_text().contains(QStringLiteral("第一次失败")));
  DownloadTask b = task_in(output_dir, "b", TaskStatus::FAILED);
  b.error_message = "别的任务";
  w._on_task_updated(b);
  EXPECT_FALSE(w.detail_drawer->visible_text().contains(QStringLiteral("别的任务")));
  w.detail_drawer->hide();
  a.error_message = "隐藏时的更新";
  // A hidden drawer isn't refreshed, but the window keeps the new state, and showing the task
  // again reads it from there.
  w._on_task_updated(a);
  EXPECT_FALSE(w.detail_drawer->visible_text().contains(QStringLiteral("隐藏时的更新")));
  w._show_task_detail("a");
  EXPECT_TRUE(w.detail_drawer->visible_text().contains(QStringLiteral("隐藏时的更新")));
  w.close();
}

TEST_F(TasksHistoryTest, PlayOpensOnlyARegularVideoFileInTheTaskFolder) {
  MainWindow& w = open_window();
  fs::create_directories(output_dir);
  velko::testing::write_bytes(output_dir / "CLIP.MP4", "video");
  velko::testing::write_bytes(output_dir / "song.mp3", "audio");
  velko::testing::write_bytes(output_dir / "later.mkv", "video");
  velko::testing::write_bytes(root / "elsewhere.mp4", "video");
  velko::testing::write_bytes(root / "program", "#!/bin/sh");
  // The link's name looks like a video while its target has no video suffix; the next link leads
  // to a real video outside the task folder.
  fs::create_symlink(root / "program", output_dir / "trap.mp4");
  fs::create_symlink(root / "elsewhere.mp4", output_dir / "linked.mp4");
  fs::create_directories(output_dir / "folder.mp4");

  struct Case {
    const char* id;
    std::vector<std::string> files;
    std::optional<fs::path> opened;  // none: refused
    const char* notice;
  };
  // The first case keeps the last part of the recorded path, looks for it in the task folder and
  // accepts the suffix in upper case. In the second the song is passed over for the first video.
  // The linked video opens under its target's path, not the link's.
  const Case cases[] = {
      {"folder-part-dropped", {"sub/CLIP.MP4"}, output_dir / "CLIP.MP4", nullptr},
      {"first-video-wins", {"song.mp3", "later.mkv"}, output_dir / "later.mkv", nullptr},
      {"dot-name-is-no-suffix", {".mp4"}, std::nullopt, "本地视频文件已被移动或删除"},
      {"no-video", {"song.mp3"}, std::nullopt, "本地视频文件已被移动或删除"},
      {"missing", {"gone.mp4"}, std::nullopt, "本地视频文件已被移动或删除"},
      {"link-to-a-program", {"trap.mp4"}, std::nullopt, "本地视频文件已被移动或删除"},
      {"link-to-a-video", {"linked.mp4"}, root / "elsewhere.mp4", nullptr},
      {"a-folder", {"folder.mp4"}, std::nullopt, "本地视频文件已被移动或删除"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    DownloadTask task = task_in(output_dir, c.id);
    task.downloaded_files = c.files;
    w._on_task_created(task);
    // Emptied for each case, so the size check counts this case's openings alone.
    opened.clear();
    w._set_notice("unchanged", "muted");
    w._play_task_video(QString::fromStdString(c.id));
    if (c.opened) {
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(c.opened->string())));
      // A successful opening leaves the notice as it was.
      EXPECT_EQ(notice(), QStringLiteral("unchanged"));
    } else {
      EXPECT_TRUE(opened.empty());
      EXPECT_EQ(notice(), QString::fromUtf8(c.notice));
      EXPECT_EQ(role(), QStringLiteral("warning"));
    }
  }
  w._play_task_video("unknown");
  EXPECT_EQ(notice(), QStringLiteral("本地视频文件已被移动或删除"));
  open_result = false;
  // This task opened in the loop above, so its file is fine and the error comes from the opener's
  // refusal.
  w._play_task_video("folder-part-dropped");
  EXPECT_EQ(notice(), QStringLiteral("无法启动系统播放器，请检查视频文件关联设置"));
  EXPECT_EQ(role(), QStringLiteral("error"));
}

TEST_F(TasksHistoryTest, OpeningFoldersCreatesThemAndReportsFailures) {
  MainWindow& w = open_window();
  // Two levels are absent, so the parents have to be created too.
  const fs::path gone = root / "deleted" / "deeper";
  w._on_task_created(task_in(gone, "a"));
  w._open_task_location("a");
  EXPECT_TRUE(fs::is_directory(gone));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl::fromLocalFile(QString::fromStdString(gone.string())));
  w._open_task_location("unknown");
  EXPECT_EQ(opened.size(), 1u);

  // The bar's button opens what the card shows now.
  w.material_input->path_edit->setText(QString::fromStdString((root / "shown").string()));
  w.open_output_button->click();
  EXPECT_EQ(opened.back(), QUrl::fromLocalFile(QString::fromStdString((root / "shown").string())));
  EXPECT_FALSE(fs::exists(preferences_path)) << "opening is not choosing";

  struct Failure {
    QString path;
    bool opener;
  };
  velko::testing::write_bytes(root / "a-file", "x");
  // The first three fail on the path itself, with an opener that would succeed: a file in the
  // folder's place, an empty path and a relative one. The last is a usable path that the opener
  // refuses. All four end in the same notice.
  const Failure failures[] = {{QString::fromStdString((root / "a-file").string()), true},
                              {QString(), true},
                              {QStringLiteral("relative"), true},
                              {QString::fromStdString((root / "fine").string()), false}};
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.path.toStdString());
    open_result = f.opener;
    w._set_notice("x", "muted");
    w._open_directory(f.path);
    EXPECT_EQ(notice(), QStringLiteral("无法写入保存目录，请检查空间或权限"));
    EXPECT_EQ(role(), QStringLiteral("error"));
  }
}

TEST_F(TasksHistoryTest, ChosenFolderIsRememberedAndRefusalsAreIgnored) {
  MainWindow& w = open_window();
  // Sends the card's own signal, so the connection to the window is tested along with the saving.
  emit w.material_input->output_directory_changed(QString::fromStdString((root / "picked").string()));
  EXPECT_EQ(storage::LocalPreferencesStore(preferences_path).load_output_dir(), root / "picked");
  w._set_notice("kept", "muted");
  // Empty and relative paths are dropped without a notice and leave the stored folder alone,
  // whereas opening the same paths reports an error.
  w._remember_output_directory(QString());
  w._remember_output_directory(QStringLiteral("relative"));
  EXPECT_EQ(notice(), QStringLiteral("kept"));
  EXPECT_EQ(storage::LocalPreferencesStore(preferences_path).load_output_dir(), root / "picked");
}

TEST_F(TasksHistoryTest, ASecondWindowAfterARestartShowsInterruptedTasksAndRecoveryRecords) {
  MainWindow& w = signed_in_window();
  auto gate = hold_transfers();
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_A));
  w._process_materials();
  // Closing has to meet a transfer that has really begun, not a task still waiting its turn.
  ASSERT_TRUE(wait_until([&] { return engine->entered->is_set(); }, 30s));
  w.close();  // the services stop the task, keeping its record
  // Lets the held transfer return; the closing awaited on the next line could otherwise not
  // finish.
  gate->set();
  ASSERT_TRUE(desktop->wait_for_close(30s));
  // From here w refers to a destroyed window. With the window, desktop and service gone, the next
  // window can know the task only from what was stored.
  window.reset();
  desktop.reset();
  task_service.reset();

  MainWindow& again = open_window();
  const auto tasks = again.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  // The task was cut off during its transfer, yet it comes back as failed rather than active,
  // since nothing is running it any more.
  EXPECT_EQ(tasks[0].status, TaskStatus::FAILED);
  EXPECT_TRUE(tasks[0].can_retry) << "the recovery record makes it retryable";
  EXPECT_NE(tasks[0].error_code, "INTERRUPTED") << "restored tasks are not marked";
  EXPECT_EQ(tasks[0].title, "AI智能素材 01");
}

}  // namespace
}  // namespace velko::ui::testing
