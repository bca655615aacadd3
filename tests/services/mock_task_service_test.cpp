/*
 * Drives the mock download service through its task life cycle: a text becomes one task per
 * non-blank line, and a started task plays a fixed script of steps until it completes. Tests that
 * need the real timer use a 1 ms interval and pump the Qt event loop until a condition holds; the
 * others use a very long interval and call advance() by hand. The pointers from create_tasks show
 * the live task, while the recorder keeps a copy of each update the service signals, so the tests
 * can compare the present state with the path that led to it.
 */
#include "app/services/mock_task_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velko::services {
namespace {

using models::DownloadTask;
using models::TaskStage;
using models::TaskStatus;

// Qt timers fire only while events are processed, so waiting has to pump the loop and not sleep.
// The condition is tested before the clock, so one that already holds returns true at once. False
// means that the time ran out, and callers must assert on the result.
bool spin_until(const std::function<bool()>& done, int timeout_ms = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Records every update of the service, as the window's slots would see them.
struct Recorder {
  // The lambdas capture this without a context object, so Qt does not disconnect them when the
  // recorder dies: it must stay at its address, and the service must emit nothing after it is
  // gone. Declaring it after the service and before the first create_tasks call also makes it see
  // every task.
  explicit Recorder(MockTaskService& service) {
    QObject::connect(&service, &MockTaskService::task_created,
                     [this](const DownloadTask& t) { created.push_back(t.id); });
    QObject::connect(&service, &MockTaskService::task_updated, [this](const DownloadTask& t) {
      updates.push_back(t);
    });
  }
  std::vector<std::string> created;
  // Stored by value, so entry i keeps the state at update i although the live task moves on.
  std::vector<DownloadTask> updates;
};

// The link sits inside a sentence, so a task made from this text also shows that the link is
// extracted and not copied with its surroundings.
const std::string LINK_A = "看这个 https://v.example.com/AbC12/ 复制打开";
const std::string LINK_B = "https://example.org/b";

TEST(MockTaskServiceRun, OneTaskPlaysAllSeventeenSteps) {
  MockTaskService service(1);
  Recorder rec(service);
  auto created = service.create_tasks(LINK_A, "/tmp/out");
  ASSERT_EQ(created.size(), 1u);
  const std::string id = created[0]->id;
  service.start_all(created);
  // The wait reads the live task through the returned pointer, which the service updates in place
  // while the loop runs.
  ASSERT_TRUE(spin_until([&] { return created[0]->status == TaskStatus::COMPLETED; }));

  // The first update is the start itself; the other 17 are the steps.
  ASSERT_EQ(rec.updates.size(), 18u);
  EXPECT_EQ(rec.updates[0].status, TaskStatus::ACTIVE);
  EXPECT_EQ(rec.updates[0].progress, 0);
  std::vector<int> progress;
  for (std::size_t i = 1; i < rec.updates.size(); ++i) progress.push_back(rec.updates[i].progress);
  // Progress is not monotonic. Steps 1 to 8 climb from 3 to 44, the download steps 9 to 14 start
  // over at 12 and reach 96, then step 15 falls back to 48 before 98 and 100. Code that expects a
  // rising value would be wrong.
  EXPECT_EQ(progress, (std::vector<int>{3, 8, 14, 21, 28, 34, 40, 44, 12, 29, 47, 68, 84, 96, 48,
                                        98, 100}));

  const std::vector<std::string> speeds = {"7.4 MB/s", "7.7 MB/s", "8.0 MB/s",
                                           "8.3 MB/s", "8.6 MB/s", "8.9 MB/s"};
  const std::vector<std::string> sizes = {"38 MB", "93 MB", "150 MB", "218 MB", "269 MB", "307 MB"};
  const std::vector<std::string> etas = {"剩余约 18 秒", "剩余约 15 秒", "剩余约 12 秒",
                                         "剩余约 9 秒",  "剩余约 6 秒",  "剩余约 3 秒"};
  for (std::size_t k = 0; k < 6; ++k) {
    // Entry 0 is the start, so entry n is step n, and 9 + k runs over the six download steps 9 to
    // 14.
    const DownloadTask& step = rec.updates[9 + k];
    EXPECT_EQ(step.stage, TaskStage::DOWNLOADING);
    EXPECT_EQ(step.speed_text, speeds[k]);
    EXPECT_EQ(step.downloaded_text, sizes[k]);
    EXPECT_EQ(step.eta_text, etas[k]);
  }
  // Steps 15 and 16 keep the texts of the last download step.
  EXPECT_EQ(rec.updates[15].stage, TaskStage::DOWNLOADING);
  EXPECT_EQ(rec.updates[15].speed_text, "8.9 MB/s");
  EXPECT_EQ(rec.updates[16].stage, TaskStage::VERIFYING);
  EXPECT_EQ(rec.updates[16].eta_text, "剩余约 3 秒");

  const DownloadTask& done = *service.task(id);
  EXPECT_EQ(done.stage, TaskStage::COMPLETED);
  EXPECT_EQ(done.progress, 100);
  EXPECT_FALSE(done.can_retry);
  EXPECT_EQ(done.speed_text, "");
  EXPECT_EQ(done.eta_text, "");
  // Completion clears the speed and the remaining time but leaves the amount downloaded standing.
  EXPECT_EQ(done.downloaded_text, "307 MB");
  // One entry from the creation plus one for each of the 17 steps; the start adds none.
  ASSERT_EQ(done.timeline.size(), 18u);
  EXPECT_EQ(done.timeline.back().message, "AI素材处理完成");

  // The finished task's timer is stopped: nothing more will come.
  const auto timers = service.findChildren<QTimer*>();
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(timers.isEmpty());
  for (const QTimer* timer : timers) EXPECT_FALSE(timer->isActive());
}

TEST(MockTaskServiceCreate, TitlesStemsLinksAndSizes) {
  MockTaskService service(1);
  std::vector<std::size_t> held_when_announced;
  // The slot asks the service for its tasks while the signal is being delivered, so it shows that
  // a task is already held when it is announced. Building all three first would record 3, 3, 3.
  QObject::connect(&service, &MockTaskService::task_created, [&](const DownloadTask&) {
    held_when_announced.push_back(service.tasks().size());
  });
  // Besides the three materials the text has empty lines, a line with just a tab and a CRLF
  // ending, none of which may make a task or stay in one.
  const std::string text = "\n  " + LINK_A + "  \n\n无链接的素材\r\n\t\n" + LINK_B + "\n";
  // A prefix of spaces counts as no prefix, so the stems fall back to numbers, and a sequence
  // start of 0 begins at 1.
  auto created = service.create_tasks(text, "/tmp/out", std::string("   "), 0);
  ASSERT_EQ(created.size(), 3u);
  // Each task is announced before the next one is built.
  EXPECT_EQ(held_when_announced, (std::vector<std::size_t>{1, 2, 3}));

  EXPECT_EQ(created[0]->title, "AI智能素材 01");
  EXPECT_EQ(created[2]->title, "AI智能素材 03");
  EXPECT_EQ(created[0]->filename_stem, "1");
  EXPECT_EQ(created[1]->filename_stem, "2");
  EXPECT_EQ(created[2]->filename_stem, "3");
  EXPECT_EQ(created[0]->submitted_link, "https://v.example.com/AbC12/");
  // A line without a link still becomes a task; its submitted link is simply empty.
  EXPECT_EQ(created[1]->submitted_link, "");
  EXPECT_EQ(created[2]->submitted_link, LINK_B);
  EXPECT_EQ(created[0]->total_bytes, 512LL * 1048576);
  EXPECT_EQ(created[2]->total_bytes, 768LL * 1048576);
  for (const DownloadTask* t : created) {
    EXPECT_EQ(t->status, TaskStatus::QUEUED);
    EXPECT_EQ(t->stage, TaskStage::READING);
    EXPECT_EQ(t->progress, 0);
    EXPECT_EQ(t->media.video_count, 1);
    EXPECT_EQ(t->output_dir, std::filesystem::path("/tmp/out"));
    EXPECT_EQ(t->timeline.size(), 1u);
    EXPECT_EQ(t->id.size(), 32u);
  }
  EXPECT_NE(created[0]->id, created[1]->id);

  // A prefix is shared by the whole call; a sequence start numbers on from there.
  auto prefixed = service.create_tasks("a\nb", "/tmp/out", std::string("  夏日 "), 7);
  // The prefix is trimmed and used unchanged for both tasks, so the sequence start of 7 has no
  // effect here. Stems are therefore not unique within a call.
  EXPECT_EQ(prefixed[0]->filename_stem, "夏日");
  EXPECT_EQ(prefixed[1]->filename_stem, "夏日");
  auto numbered = service.create_tasks("a\nb", "/tmp/out", std::nullopt, 7);
  EXPECT_EQ(numbered[0]->filename_stem, "7");
  EXPECT_EQ(numbered[1]->filename_stem, "8");
  // Calls add to the tasks already held: 3 + 2 + 2 = 7.
  EXPECT_EQ(service.tasks().size(), 7u);
}

TEST(MockTaskServiceCreate, NoItemLimitAndBlankTextMakesNothing) {
  MockTaskService service(1);
  Recorder rec(service);
  // The last blank line holds an ideographic space, U+3000, which has to count as white space too.
  EXPECT_TRUE(service.create_tasks(" \n\t\n\u3000\n", "/tmp/out").empty());
  EXPECT_TRUE(rec.created.empty());

  std::string hundred;
  // Makes 101 lines, m0 to m100, one more than a limit of a hundred would let through.
  for (int i = 0; i < 101; ++i) hundred += "m" + std::to_string(i) + "\n";
  auto created = service.create_tasks(hundred, "/tmp/out");
  ASSERT_EQ(created.size(), 101u);
  // Title numbers are padded to two digits, as in 01, but are not cut at two: the hundredth task
  // shows 100.
  EXPECT_EQ(created[99]->title, "AI智能素材 100");
  EXPECT_EQ(created[100]->title, "AI智能素材 101");
  EXPECT_EQ(rec.created.size(), 101u);
}

// Gives each test a fresh service with one queued task, plus a recorder that was connected before
// the task was made.
class MockTaskControls : public ::testing::Test {
 protected:
  MockTaskControls() : service(60000), rec(service) {
    task = service.create_tasks(LINK_A, "/tmp/out")[0];
    id = task->id;
  }
  // Steps by hand; the long interval keeps the timer from interfering.
  void steps(int n) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the checks after
    // the call still run.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(service.advance(id));
  }
  // Members are built in this order and destroyed in reverse: the recorder needs a finished
  // service to connect to, and goes away before it.
  MockTaskService service;
  Recorder rec;
  DownloadTask* task = nullptr;
  std::string id;
};

TEST_F(MockTaskControls, PauseAndResumeContinueWithTheNextStep) {
  service.start(id);
  // Eight steps before the download and two of it, which leaves progress at 29.
  steps(10);  // through the second download step
  EXPECT_EQ(task->progress, 29);
  service.pause(id);
  EXPECT_EQ(task->status, TaskStatus::PAUSED);
  EXPECT_EQ(task->timeline.back().message, "下载已暂停");
  EXPECT_FALSE(service.advance(id));
  EXPECT_EQ(task->progress, 29);

  const std::size_t before = rec.updates.size();
  service.pause(id);  // already paused
  EXPECT_EQ(rec.updates.size(), before);

  service.resume(id);
  ASSERT_EQ(rec.updates.size(), before + 2);  // the resume and the restart
  EXPECT_EQ(task->status, TaskStatus::ACTIVE);
  // The resume message is still the last entry although the restart followed it, so the restart
  // writes nothing to the timeline.
  EXPECT_EQ(task->timeline[task->timeline.size() - 1].message, "正在恢复下载");
  ASSERT_TRUE(service.advance(id));
  // 47 is the value that follows 29 in the script: the pause keeps the position, and the refused
  // advance() above did not use up a step.
  EXPECT_EQ(task->progress, 47);
  EXPECT_EQ(task->speed_text, "8.0 MB/s");
}

TEST_F(MockTaskControls, PauseOfANeverStartedTaskThenResumeStartsItsTimer) {
  // The fixture's 60-second timer would outlast the wait, so this test needs a service of its own.
  // Pausing a queued task happens before any start, hence resume cannot rely on an earlier start
  // having set things going.
  MockTaskService fast(1);
  DownloadTask* t = fast.create_tasks("x", "/tmp/out")[0];
  fast.pause(t->id);
  EXPECT_EQ(t->status, TaskStatus::PAUSED);
  fast.resume(t->id);
  EXPECT_TRUE(spin_until([&] { return t->status == TaskStatus::COMPLETED; }));
}

TEST_F(MockTaskControls, RefusedControlsChangeNothing) {
  // Pause refuses every status but ACTIVE and QUEUED.
  service.cancel(id);
  // Both counts are taken after the cancel, so they show that a refused control neither signals an
  // update nor writes to the timeline.
  const std::size_t before = rec.updates.size();
  const std::size_t timeline = task->timeline.size();
  service.pause(id);
  service.resume(id);
  service.start(id);  // a cancelled task is never started again
  EXPECT_FALSE(service.advance(id));
  EXPECT_EQ(rec.updates.size(), before);
  EXPECT_EQ(task->timeline.size(), timeline);
  EXPECT_EQ(task->status, TaskStatus::CANCELLED);

  // Controls on a task the service never made do nothing.
  using Control = void (MockTaskService::*)(const std::string&);
  // These six share one signature, so a member pointer runs them all through the same unknown id;
  // advance() returns a bool and is checked separately below.
  for (Control op : {&MockTaskService::pause, &MockTaskService::resume, &MockTaskService::cancel,
                   &MockTaskService::retry, &MockTaskService::inject_failure,
                   &MockTaskService::start}) {
    (service.*op)("0123456789abcdef0123456789abcdef");
  }
  EXPECT_FALSE(service.advance("missing"));
  EXPECT_EQ(rec.updates.size(), before);
  EXPECT_FALSE(service.holds_task("missing"));
  EXPECT_TRUE(service.holds_task(id));
}

TEST_F(MockTaskControls, FailedAndCompletedTasksRefusePauseAndSteps) {
  service.start(id);
  service.inject_failure(id);
  EXPECT_EQ(task->status, TaskStatus::FAILED);
  EXPECT_EQ(task->error_message, "当前资源暂不可用，请稍后重试");
  EXPECT_EQ(task->timeline.back().message, "当前资源暂不可用，请稍后重试");
  const std::size_t before = rec.updates.size();
  service.pause(id);
  EXPECT_FALSE(service.advance(id));
  EXPECT_EQ(rec.updates.size(), before);

  service.retry(id);
  // A retry skips the first step, which leaves 16. The first 15 calls return true; the 16th
  // carries out the completion yet returns false, because true means that more steps remain. A
  // false result alone therefore does not tell a refusal from the final step.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(service.advance(id)) << i;
  EXPECT_FALSE(service.advance(id));
  EXPECT_EQ(task->status, TaskStatus::COMPLETED);
  const std::size_t after = rec.updates.size();
  service.pause(id);
  service.start(id);  // a completed task is not started again
  EXPECT_FALSE(service.advance(id));
  // Covers pause, start and one more advance() on the completed task: none of them may signal an
  // update.
  EXPECT_EQ(rec.updates.size(), after);

  // Cancel takes even a completed task, keeping its stage and progress.
  service.cancel(id);
  EXPECT_EQ(task->status, TaskStatus::CANCELLED);
  EXPECT_EQ(task->progress, 100);
  EXPECT_EQ(task->timeline.back().message, "任务已取消");
}

TEST_F(MockTaskControls, RetryAfterFailureRunsAgainFromRecognizing) {
  MockTaskService fast(1);
  Recorder fast_rec(fast);
  DownloadTask* t = fast.create_tasks(LINK_A, "/tmp/out")[0];
  fast.start(t->id);
  // Progress first reaches 40 at step 7, so the failure strikes well into the script and the retry
  // has to go back instead of carrying on.
  ASSERT_TRUE(spin_until([&] { return t->progress >= 40; }));
  fast.inject_failure(t->id);
  const std::size_t before = fast_rec.updates.size();
  fast.retry(t->id);
  ASSERT_GE(fast_rec.updates.size(), before + 2);
  // This reference is read only before the event loop runs again: further updates make the vector
  // grow and may move its elements.
  const DownloadTask& shown = fast_rec.updates[before];
  EXPECT_EQ(shown.stage, TaskStage::RECOGNIZING);
  EXPECT_EQ(shown.progress, 0);
  EXPECT_EQ(shown.status, TaskStatus::ACTIVE);
  EXPECT_EQ(shown.error_message, "");
  ASSERT_TRUE(spin_until([&] { return t->status == TaskStatus::COMPLETED; }));
  std::vector<int> progress;
  // Skips the two updates of the retry itself, the reset and the restart, so that only steps are
  // compared. The 16 values begin with 8, since the step showing 3 is not played again.
  for (std::size_t i = before + 2; i < fast_rec.updates.size(); ++i) {
    progress.push_back(fast_rec.updates[i].progress);
  }
  EXPECT_EQ(progress, (std::vector<int>{8, 14, 21, 28, 34, 40, 44, 12, 29, 47, 68, 84, 96, 48, 98,
                                        100}));
}

TEST_F(MockTaskControls, SecondStartMakesNoSecondTimer) {
  MockTaskService fast(1);
  Recorder fast_rec(fast);
  DownloadTask* t = fast.create_tasks("x", "/tmp/out")[0];
  fast.start(t->id);
  fast.start(t->id);
  // The timer is a child object of the service, so counting children finds a second one even if it
  // never fired.
  EXPECT_EQ(fast.findChildren<QTimer*>().size(), 1);
  ASSERT_TRUE(spin_until([&] { return t->status == TaskStatus::COMPLETED; }));
  // Two starts, then exactly 17 steps: a doubled connection would step twice per tick.
  EXPECT_EQ(fast_rec.updates.size(), 2u + 17u);
  EXPECT_EQ(t->timeline.size(), 18u);
}

TEST(MockTaskServiceDefaults, StepIntervalAndProgressTable) {
  MockTaskService service;
  EXPECT_EQ(service.step_interval_ms, 520);
  // 48 and 98 are the values that steps 15 and 16 show in the full run, where they interrupt the
  // rise of the download figures.
  EXPECT_EQ(MockTaskService::_progress_for(TaskStage::DOWNLOADING), 48);
  EXPECT_EQ(MockTaskService::_progress_for(TaskStage::VERIFYING), 98);
  EXPECT_EQ(MockTaskService::_timeline("x").message, "x");
  EXPECT_EQ(MockTaskService::_timeline("x").time_text.size(), 8u);
}

}  // namespace
}  // namespace velko::services
