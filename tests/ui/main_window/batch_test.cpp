/*
 * Drives the main window with pasted text and checks what a batch submission does to the notice,
 * the task list, the progress bar and the files on disk. Tests start from a window opened by the
 * fixture, fill in the folder and the text, and then call the window's own submission method or
 * feed task events into its handlers. Where services are involved, results arrive over later
 * event-loop turns, so the tests wait on conditions before they look at the outcome. Tests that
 * need to inspect a running batch hold the transfers at a gate and release it afterwards.
 */
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/storage/local_history.h"
#include "app/storage/local_preferences.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/quota_cards.h"
#include "app/ui/widgets/task_list.h"
#include "app/ui/widgets/task_row.h"
#include "support/paint_count.h"
#include "ui/main_window/window_fixture.h"

namespace velko::ui::testing {
namespace {

class BatchTest : public WindowTest {
 protected:
  // Leaves the text as the one input still to be supplied: the account is signed in and the folder
  // is filled in, so a refusal comes from what the test itself changes. The folder is only typed
  // in here, not created.
  MainWindow& ready_window() {
    MainWindow& w = signed_in_window();
    w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
    return w;
  }
  // Works on the fixture's current window, so a window has to be open first. It replaces the whole
  // text, and nothing is submitted until the test asks for it.
  void paste(const QString& text) { window->material_input->text_edit->setPlainText(text); }
};

// Joins without a trailing newline, so the number of lines equals the count: 101 gives 100
// separators and 101 items.
QString lines(int count, const std::string& line = LINK_B) {
  QStringList out;
  for (int i = 0; i < count; ++i) out << QString::fromStdString(line);
  return out.join('\n');
}

// The cases pin down which problem wins when there are several. In the case with an empty prefix,
// the first line also lacks a link, yet the prefix is reported, so the prefix is checked before
// the links. The last two cases show that items are numbered from 1 and that several bad ones are
// gathered into one notice.
TEST_F(BatchTest, RefusedInputShowsTheFirstProblemAndChangesNothing) {
  struct Case {
    const char* name;
    QString text;
    std::optional<QString> prefix;  // ticks the prefix box
    QString notice;
  };
  const QString good = QString::fromStdString(LINK_A);
  // The link with its trailing space is 25 characters long, so 19976 more make 20001, one over the
  // limit. The item holds a valid link, which leaves its length as the only reason to refuse it.
  const QString too_long = QStringLiteral("https://v.example.com/a/ ") + QString(20001 - 25, u'字');
  const Case cases[] = {
      {"nothing", "", std::nullopt, "请先粘贴需要处理的素材内容"},
      {"blank lines", " \n\u3000\n\t", std::nullopt, "请先粘贴需要处理的素材内容"},
      {"101 items", lines(101), std::nullopt, "单次最多处理 100 条素材，请分批提交"},
      {"20001 characters", too_long, std::nullopt, "单条素材内容过长，请只保留分享内容或链接"},
      {"empty prefix before links", "no link\n" + good, QStringLiteral("  "), "请输入批量文件前缀名"},
      {"bad prefix", good, QStringLiteral("a-b"), "文件前缀仅支持中文、英文字母和数字"},
      {"one item without link", good + "\n" + good + "\nplain words", std::nullopt,
       "第 3 条素材未识别到有效链接，请粘贴视频分享链接或包含链接的完整文案"},
      {"several without link", good + "\nx\n" + good + "\n" + good + "\ny", std::nullopt,
       "第 2、5 条素材未识别到有效链接，请检查后重新提交"},
  };
  MainWindow& w = ready_window();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    paste(c.text);
    // Set in every pass, to off as well as on, because the same window serves all cases and a
    // prefix from one would otherwise carry over into the next.
    w.material_input->filename_prefix_checkbox->setChecked(c.prefix.has_value());
    w.material_input->filename_prefix_edit->setText(c.prefix.value_or(QString()));
    w._process_materials();
    EXPECT_EQ(notice(), c.notice);
    EXPECT_EQ(role(), QStringLiteral("warning"));
    EXPECT_EQ(w.material_input->text_edit->toPlainText(), c.text);
    EXPECT_TRUE(w.tasks().empty());
    // A refusal must come before any side effect: the folder has not been made and no preference
    // has been written.
    EXPECT_FALSE(fs::exists(output_dir));
    EXPECT_FALSE(fs::exists(preferences_path));
  }
}

// Hits both limits exactly, 100 items and 20000 code points in the first, and expects acceptance.
// After the 25 characters of link and space come 19975 emoji, so the item takes 25 + 2 × 19975 =
// 39975 UTF-16 units. A check based on QString::size() would refuse it.
TEST_F(BatchTest, LimitsAreCountedInCodePoints) {
  MainWindow& w = ready_window();
  // 20000 code points, many of them outside the BMP (two UTF-16 units each).
  QString exact = QStringLiteral("https://v.example.com/a/ ");
  while (exact.toUcs4().size() < 20000) exact += QString::fromUcs4(U"\U0001F600", 1);
  ASSERT_EQ(exact.toUcs4().size(), 20000);
  paste(exact + "\n" + lines(99));
  w._process_materials();
  EXPECT_EQ(notice(), QStringLiteral("AI已接收 100 条素材，正在智能分析"));
  EXPECT_EQ(w.tasks().size(), 100u);
  // The tasks need not finish: the service stops them when the test ends.
}

// With a good link the account is the obstacle that gets reported. With text that has no link, the
// same account hears about the link instead, which shows that the text is checked before the
// account.
TEST_F(BatchTest, SignedOutOrExhaustedAccountIsAskedLast) {
  MainWindow& w = open_window();
  settle();  // anonymous: the mapping makes it exhausted
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  paste(QString::fromStdString(LINK_A));
  w._process_materials();
  EXPECT_EQ(notice(), QStringLiteral("当前 AI 分析权益不可用，请登录或订阅后重试"));
  paste("no link here");
  w._process_materials();
  EXPECT_EQ(notice(), QStringLiteral("第 1 条素材未识别到有效链接，请粘贴视频分享链接或包含链接的完整文案"));
}

// The account and the text are good throughout, so the folder is the only thing that can be
// refused. A folder of spaces counts as empty.
TEST_F(BatchTest, EmptyOrRelativeFolderIsRefusedBeforeAnythingIsCreated) {
  MainWindow& w = ready_window();
  for (const QString& folder : {QString(), QStringLiteral("relative/out"), QStringLiteral("  ")}) {
    w.material_input->path_edit->setText(folder);
    paste(QString::fromStdString(LINK_A));
    w._process_materials();
    EXPECT_EQ(notice(), QStringLiteral("无法写入保存目录，请检查空间或权限"));
    EXPECT_EQ(role(), QStringLiteral("error"));
    EXPECT_TRUE(w.tasks().empty());
    EXPECT_FALSE(fs::exists(preferences_path));
  }
  // A relative path would resolve against the working directory of the test process, so that is
  // where a stray folder would turn up.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
  // A file where the folder should be.
  velko::testing::write_bytes(root / "a-file", "x");
  w.material_input->path_edit->setText(QString::fromStdString((root / "a-file").string()));
  w._process_materials();
  EXPECT_EQ(notice(), QStringLiteral("无法写入保存目录，请检查空间或权限"));
  EXPECT_TRUE(w.tasks().empty());
}

TEST_F(BatchTest, AcceptedBatchRunsToCompletedTasksThroughTheRealServices) {
  MainWindow& w = ready_window();
  // Two levels below a folder that does not exist yet, so accepting the batch has to create the
  // parents too.
  const fs::path nested = output_dir / "a" / "b";
  w.material_input->path_edit->setText(QString::fromStdString(nested.string()));
  // Has to be in place before the submission; otherwise two small tasks could finish before the
  // checks on the running state below.
  auto gate = hold_transfers();
  // Each completed task reads the account again; its quota reaches the header and the cards.
  gateway->on_bootstrap = [](bool with_credential) {
    return with_credential ? subscriber_snapshot(70) : anonymous_snapshot();
  };
  paste(QString::fromStdString(LINK_A + "\n" + LINK_B));
  w._process_materials();

  EXPECT_EQ(notice(), QStringLiteral("AI已接收 2 条素材，正在智能分析"));
  EXPECT_EQ(role(), QStringLiteral("success"));
  EXPECT_TRUE(fs::is_directory(nested));
  // Read through a fresh store, so the value comes from the file and not from anything the window
  // remembers.
  EXPECT_EQ(storage::LocalPreferencesStore(preferences_path).load_output_dir(), nested);
  EXPECT_TRUE(w.material_input->text_edit->toPlainText().isEmpty());
  EXPECT_EQ(w.current_batch_task_ids().size(), 2);
  EXPECT_EQ(w.material_input->primary_button->text(), QStringLiteral("任务执行中"));
  EXPECT_FALSE(w.material_input->primary_button->isEnabled());
  EXPECT_FALSE(w.aggregate_progress->isHidden());
  EXPECT_FALSE(w.material_input->path_edit->isEnabled());
  EXPECT_FALSE(w.material_input->filename_prefix_checkbox->isEnabled());
  // The folder and prefix are locked while the batch runs, but the text stays editable so that the
  // next batch can be prepared.
  EXPECT_TRUE(w.material_input->text_edit->isEnabled());
  const auto titles = w.tasks();
  ASSERT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[0].title, "AI智能素材 01");
  EXPECT_EQ(titles[1].title, "AI智能素材 02");

  // A second submission while the batch runs is refused.
  paste(QString::fromStdString(LINK_B));
  w._process_materials();
  EXPECT_EQ(notice(), QStringLiteral("当前批次任务执行中，请等待完成"));

  // Some progress shows even while the transfers are held, so this wait can succeed before the
  // gate opens. The gate must be set before waiting for the batch to end.
  ASSERT_TRUE(wait_until([&] { return w.aggregate_progress->value() > 0; }));
  gate->set();
  ASSERT_TRUE(wait_until([&] { return !w._current_batch_active(); }, 30s));
  for (const auto& task : w.tasks()) EXPECT_EQ(task.status, TaskStatus::COMPLETED);
  EXPECT_TRUE(w.aggregate_progress->isHidden());
  EXPECT_EQ(w.aggregate_progress->value(), 0);
  EXPECT_EQ(w.material_input->primary_button->text(), QStringLiteral("AI智能分析并下载"));
  EXPECT_TRUE(w.material_input->primary_button->isEnabled());
  EXPECT_TRUE(w.material_input->path_edit->isEnabled());
  EXPECT_EQ(w.quota_cards->processed_card->value_label->text(), QStringLiteral("2"));
  EXPECT_EQ(w.quota_cards->active_card->value_label->text(), QStringLiteral("0"));
  // The account takes each quota update at once; the cards show it with the window's next turn.
  ASSERT_TRUE(wait_until([&] { return w.quota_cards->remaining_card->value_label->text() == QStringLiteral("70"); }));
  EXPECT_EQ(w.account().remaining, 70);

  // The history file follows, newest first with the window's titles.
  ASSERT_TRUE(w.flush_history(10s));
  const auto stored = storage::LocalHistoryStore(history_path).load();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].title, "AI智能素材 02");
  EXPECT_EQ(stored[1].title, "AI智能素材 01");
  EXPECT_EQ(stored[0].status, TaskStatus::COMPLETED);

  // The next batch continues the numbering.
  paste(QString::fromStdString(LINK_B));
  w._process_materials();
  EXPECT_EQ(w.tasks().back().title, "AI智能素材 03");
  ASSERT_TRUE(wait_until([&] { return !w._current_batch_active(); }, 30s));
}

// The window holds the whole batch at once; its rows reach the list over later turns, and
// whatever arrives meanwhile lands where a single fill would put it.
TEST_F(BatchTest, BatchRowsArriveInPiecesAndEndAsASingleFillWouldShowThem) {
  MainWindow& w = ready_window();
  auto gate = hold_transfers();
  paste(lines(60));
  w._process_materials();
  ASSERT_EQ(w.tasks().size(), 60u);
  EXPECT_EQ(w.tasks().back().title, "AI智能素材 60");
  EXPECT_TRUE(w.task_rows_pending());
  EXPECT_LT(w.task_list->row_count(), 60);
  // The list counts the whole batch before its rows are built.
  EXPECT_EQ(w.task_list->task_count(), 60);
  EXPECT_EQ(w.task_list->count_label->text(), QStringLiteral("60 个任务 · 仅保存在本机"));
  EXPECT_TRUE(w.task_list->empty_state->isHidden());

  // Meanwhile: a filter, an update of a task whose row waits, and a task from elsewhere.
  w.task_list->set_filter(QStringLiteral("failed"));
  // A copy is changed and handed to the handler, as a service update would be. The window has to
  // match it by id even though the row may not have been built yet.
  DownloadTask failed = w.tasks()[3];
  failed.set_failed("当前素材暂不支持解析，请更换素材后重试", "MATERIAL_UNSUPPORTED");
  w._on_task_updated(failed);
  DownloadTask late = w.tasks()[0];
  late.id = "late-task";
  w._on_task_created(late);
  EXPECT_EQ(w.tasks().back().id, "late-task");

  ASSERT_TRUE(wait_until([&] { return !w.task_rows_pending(); }));
  // The workers' updates may still be on their way; the list is compared once they are in.
  w._flush_task_updates();
  // The reference list is filled in one go from the window's current tasks. Whatever the workers
  // have since reported is therefore in both lists, and only the way the rows arrived differs.
  TaskList single;
  single.set_filter(QStringLiteral("failed"));
  single.set_tasks(w.tasks());
  EXPECT_EQ(w.task_list->task_count(), 61);
  EXPECT_EQ(w.task_list->visible_task_ids(), single.visible_task_ids());
  EXPECT_EQ(w.task_list->count_label->text(), single.count_label->text());
  w.task_list->set_filter(QStringLiteral("all"));
  single.set_filter(QStringLiteral("all"));
  // Asserted rather than expected, because the loop below dereferences the row of each id in both
  // lists.
  ASSERT_EQ(w.task_list->visible_task_ids(), single.visible_task_ids());
  EXPECT_EQ(w.task_list->visible_task_ids().front(), QStringLiteral("late-task"));
  for (const QString& id : single.visible_task_ids()) {
    EXPECT_EQ(w.task_list->row_for(id)->status_label->text(), single.row_for(id)->status_label->text()) << id.toStdString();
  }
  gate->set();
  ASSERT_TRUE(wait_until([&] { return !w._current_batch_active(); }, 30s));
}

// The input passes the checks and the failure comes from creating the tasks, since the recovery
// store is unavailable. The services are swapped first and the window built on them afterwards, so
// the sign-in has to be done again for this window.
TEST_F(BatchTest, RefusedCreationShowsItsCodeAndKeepsTheText) {
  desktop = make_services(std::make_shared<storage::UnavailableRecoveryStore>());
  window = std::make_unique<MainWindow>(desktop, seams());
  session_signed_in();
  settle();
  MainWindow& w = *window;
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  paste(QString::fromStdString(LINK_A));
  w._process_materials();
  EXPECT_EQ(notice(), QStringLiteral("无法安全保存任务恢复信息，请检查本地存储权限"));
  EXPECT_EQ(role(), QStringLiteral("error"));
  EXPECT_EQ(w.material_input->text_edit->toPlainText(), QString::fromStdString(LINK_A));
  EXPECT_EQ(w.task_list->task_count(), 0);
  EXPECT_TRUE(w.current_batch_task_ids().empty());
}

TEST_F(BatchTest, NoFailureLeavesASlotAndUnexpectedOnesShowTheServiceBusyCode) {
  MainWindow& w = ready_window();
  // A lone surrogate cannot become UTF-8 for the task service.
  QString broken = QString::fromStdString(LINK_A);
  broken.append(QChar(0xD800));
  paste(broken);
  // click() does nothing on a disabled button, so it is enabled explicitly. Going through the
  // button rather than the method runs the real slot, which an exception must not leave.
  w.material_input->primary_button->setEnabled(true);
  w.material_input->primary_button->click();
  EXPECT_EQ(notice(), QStringLiteral("Velko AI 云端暂时繁忙，请稍后重试"));
  EXPECT_EQ(role(), QStringLiteral("error"));
  EXPECT_TRUE(w.tasks().empty());
  // A task whose texts are not UTF-8 reaches the window through the service's signal.
  DownloadTask odd({.id = "odd", .output_dir = output_dir});
  odd.error_message = "\xff\xfe";
  // The first half already left the busy notice showing. Without this reset the wait below would
  // succeed at once and prove nothing.
  w._set_notice("before", "muted");
  emit task_service->task_updated(odd);
  // Taken in by the window's next pass of updates.
  ASSERT_TRUE(wait_until([&] { return notice() != QStringLiteral("before"); })) << "the update was never taken in";
  EXPECT_EQ(notice(), QStringLiteral("Velko AI 云端暂时繁忙，请稍后重试"));
}

// The batch's bar takes each value at once, but paints with the next frame: QProgressBar's own
// setValue would paint the window's whole waiting region there and then.
TEST_F(BatchTest, TheBatchProgressHoldsItsValueAtOnceAndPaintsWithTheNextFrame) {
  MainWindow& w = ready_window();
  PaintCount bar(w.aggregate_progress);
  // A hidden widget gets no paint events, so the window must be shown and exposed before paints
  // can be counted.
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  DownloadTask a({.id = "a", .output_dir = output_dir});
  a.status = TaskStatus::ACTIVE;
  DownloadTask b = a;
  b.id = "b";
  w._on_task_created(a);
  w._on_task_created(b);
  // These tasks did not come from a submission, so the batch is set by hand and the metrics are
  // refreshed to take it in.
  w._current_batch_task_ids = {"a", "b"};
  w._refresh_metrics();
  // Lets the first paint happen before the loop starts counting from zero.
  ASSERT_TRUE(QTest::qWaitFor([&] { return bar.paints > 0; }));
  for (const int progress : {80, 100, 30}) {
    a.progress = progress;
    bar.paints = 0;
    // No event loop runs between this call and the next check, so a paint counted there would have
    // been made synchronously. The other task stays at 0, so the bar shows half: 80 gives 40, 100
    // gives 50, and 30 takes it back down to 15.
    w._on_task_updated(a);
    EXPECT_EQ(bar.paints, 0) << progress;
    EXPECT_EQ(w.aggregate_progress->value(), progress / 2);
    EXPECT_EQ(w.aggregate_progress->text(), QString::number(progress / 2) + u'%');
    EXPECT_TRUE(QTest::qWaitFor([&] { return bar.paints > 0; })) << progress;
  }
}

TEST_F(BatchTest, ProgressIsTheFlooredMeanOfTheClampedBatch) {
  MainWindow& w = ready_window();
  struct Case {
    std::vector<int> progress;
    int shown;
  };
  // 99 and 100 average 99.5 and show 99, so the bar does not round up. 150 counts as 100, which
  // gives 50 instead of 75. 1, 0 and 0 floor to 0, yet the bar must still be visible.
  const Case cases[] = {{{100, 50, 0}, 50}, {{99, 100}, 99}, {{150, 0}, 50}, {{1, 0, 0}, 0}};
  for (const Case& c : cases) {
    std::vector<DownloadTask> batch;
    for (int p : c.progress) {
      DownloadTask t({.id = "id" + std::to_string(batch.size()) + "-" + std::to_string(c.shown), .output_dir = output_dir});
      t.progress = p;
      t.status = TaskStatus::ACTIVE;
      batch.push_back(t);
      w._on_task_created(t);
    }
    w._current_batch_task_ids.clear();
    for (const auto& t : batch) w._current_batch_task_ids.insert(t.id);
    w._refresh_metrics();
    EXPECT_EQ(w.aggregate_progress->value(), c.shown);
    EXPECT_FALSE(w.aggregate_progress->isHidden());
    // A paused task keeps the batch running; its end ends it.
    for (auto& t : batch) {
      // The first task is paused and the others completed, so the paused one alone has to keep the
      // batch active.
      t.status = t.id == batch.front().id ? TaskStatus::PAUSED : TaskStatus::COMPLETED;
      w._on_task_updated(t);
    }
    EXPECT_FALSE(w.aggregate_progress->isHidden());
    EXPECT_EQ(w.material_input->primary_button->text(), QStringLiteral("任务执行中"));
    // Cancelling counts as an end just as completing does: with the last open task gone, the bar
    // hides and the batch's ids are cleared.
    batch.front().status = TaskStatus::CANCELLED;
    w._on_task_updated(batch.front());
    EXPECT_TRUE(w.aggregate_progress->isHidden());
    EXPECT_TRUE(w.current_batch_task_ids().empty());
  }
}

}  // namespace
}  // namespace velko::ui::testing
