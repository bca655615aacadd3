// The task pipeline over the real download manager and a scripted transfer engine: stages,
// pacing, every way a run ends, the controls, shut-down and their races with the workers.

#include "app/services/task_service.h"

#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/domain/recovery.h"
#include "app/domain/uuid.h"
#include "app/storage/recovery_record_file.h"
#include "task_service_fixture.h"

namespace velko::services::testing {
namespace {

// Keeps the timeline's own order, so back() is the newest line and size() - 2 the one before it.
// The tests below lean on that order when they check how a run ended.
std::vector<std::string> messages(const DownloadTask& task) {
  std::vector<std::string> found;
  for (const auto& entry : task.timeline) found.push_back(entry.message);
  return found;
}

// Matches a whole line, not a part of one. It serves where a line's presence matters but its place
// depends on how far a worker has got.
bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Adds to the fixture the usual way into and out of a run. start_batch or run_one sets the work
// going, finish waits for it, and only then do the tests read the live task, the record store, the
// gateway's call list and the recorder. A test that acts in the middle of a run holds it with an
// EventFlag or a hook instead.
class TaskRunTest : public TaskServiceTest {
 protected:
  // Creates one task per link and starts them as one batch.
  std::vector<std::string> start_batch(FunctionalTaskService& service, int count,
                                       TaskCreateOptions create = {}) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "素材 https://v.example.com/clip" + std::to_string(i) + "\n";
    const auto tasks = service.create_tasks(text, output_dir, create);
    std::vector<std::string> ids;
    // The ids keep the order of the links, so ids[i] belongs to clip i. Tests on pacing and on
    // queued runs count on this, because start_all gets the tasks in the same order.
    for (const auto& t : tasks) ids.push_back(t.id);
    service.start_all(tasks);
    return ids;
  }

  // Starts one task: a fresh one, or one restored from a ticket-only record and retried.
  std::string run_one(FunctionalTaskService& service, bool ticket_only) {
    if (!ticket_only) return start_batch(service, 1)[0];
    // The record has to be in the store before the service restores from it, since this id was not
    // made by create_tasks. The restored task does not run by itself; the retry is what starts it.
    // It holds a ticket and no link text, which changes how some failures end.
    const std::string id = uuid::uuid4();
    real_store->save(domain::RecoveryRecord::from_ticket(
        {.task_id = id, .recovery_ticket = "rt", .output_dir = output_dir,
         .owner = domain::RecoveryOwner::machine(DIGEST_TEXT)}));
    service.restore_recoverable_tasks({});
    service.retry(id);
    return id;
  }

  // Waits for every run, then delivers what the runs published.
  void finish(FunctionalTaskService& service) {
    // The order matters: once the service is idle the runs have published what they will, so the
    // catch-up afterwards misses nothing. A failed ASSERT here leaves only this helper, and the
    // calling test goes on with its own checks.
    ASSERT_TRUE(service.wait_for_idle(20.0));
    ASSERT_TRUE(recorder->catch_up());
  }
};

TEST_F(TaskRunTest, FullRoadPublishesEveryStageAndCompletes) {
  std::vector<double> waits;
  // The wait hook is called by the worker while the test thread goes on, so the list needs a lock.
  // The read further down comes after finish, when no run is left to write.
  std::mutex waits_mutex;
  auto o = options();
  // The delay asked for is 0.2 s, yet each of the six waits is expected to be 1.0: the service
  // raises a delay this short before it hands it to the wait hook.
  o.ai_stage_delay_seconds = [] { return 0.2; };
  o.ai_stage_wait = [&](double s) {
    std::lock_guard lock(waits_mutex);
    waits.push_back(s);
  };
  gateway->respond = [](const std::string& id, const std::string&, bool) {
    // Two variants, so that the choice shows: only "best" may reach the engine, and the total
    // becomes its 4096 bytes, not 1000 or 5096. The title's outer spaces are dropped and its inner
    // double space becomes one, which gives "夏日 街景" as the file stem.
    return analysis_of(id, {video("low", 1000, 480), video("best", 4096, 1080)}, "  夏日  街景 ");
  };
  auto service = make_service(std::move(o));
  const auto ids = start_batch(*service, 1);
  // Both calls must leave the going run alone. A second run would show up as a second "analyze"
  // call and break the count of one below.
  service->start(ids[0]);      // its run is going: nothing
  service->start_all({ids[0]});  // nor as part of a batch
  finish(*service);

  const DownloadTask task = live(*service, ids[0]);
  EXPECT_EQ(task.status, TaskStatus::COMPLETED);
  EXPECT_FALSE(task.can_retry);
  ASSERT_TRUE(wait_until([&] { return recorder->last(ids[0]) && recorder->last(ids[0])->progress == 100; }));
  std::vector<int> progress = recorder->progress_of(ids[0]);
  // ACTIVE at 0, the stages, the download's own values, 95 once published, then 98 and 100.
  const std::vector<int> head = {0, 3, 8, 14, 21, 28, 34, 40, 44, 45};
  // Ten leading and three closing values make at least 13. With fewer, the two slices would
  // overlap, or reach outside the vector. The values between them depend on how the engine reports
  // and are held only to the rising order.
  ASSERT_GE(progress.size(), head.size() + 3);
  EXPECT_EQ(std::vector<int>(progress.begin(), progress.begin() + head.size()), head);
  EXPECT_EQ(std::vector<int>(progress.end() - 3, progress.end()), (std::vector<int>{95, 98, 100}));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  // The hook records and returns at once, so the test sees the length of each pause without
  // spending the six seconds.
  EXPECT_EQ(waits, std::vector<double>(6, 1.0));

  const auto lines = messages(task);
  // Guards the index below: size() is unsigned, so size() - 2 on a shorter list would wrap round
  // to a huge number.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "正在校验文件完整性");
  EXPECT_EQ(lines.back(), "AI素材处理完成");
  EXPECT_TRUE(contains(lines, "AI已匹配 1 个可下载资源"));
  EXPECT_EQ(task.filename_stem, "夏日 街景");
  EXPECT_EQ(task.downloaded_files, std::vector<std::string>{"夏日 街景.mp4"});
  EXPECT_EQ(task.total_bytes, 4096);
  EXPECT_EQ(task.media.video_count, 1);
  EXPECT_TRUE(fs::exists(output_dir / "夏日 街景.mp4"));
  EXPECT_EQ(engine->commands(), std::vector<std::string>{"best"});

  // The record exists to bring an unfinished task back, so completion removes it. No release is
  // made either, because the analysis was used.
  EXPECT_FALSE(store->holds(ids[0]));
  const auto calls = gateway->calls_of("analyze");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request_id, ids[0]);
  EXPECT_EQ(calls[0].payload, "素材 https://v.example.com/clip0");
  EXPECT_EQ(gateway->last_client_version(), "V1.23");
  EXPECT_TRUE(gateway->calls_of("release").empty());
  service->start(ids[0]);  // completed: nothing
  EXPECT_EQ(gateway->calls_of("analyze").size(), 1u);
  // Two quota updates belong to one completed run: 90 comes with the analysis and 77 with the
  // account refresh after completion. The order tells them apart.
  ASSERT_TRUE(wait_until([&] { return recorder->quotas().size() == 2; }));
  EXPECT_EQ(recorder->quotas()[0].quota, daily_quota(90));
  EXPECT_EQ(recorder->quotas()[1].quota, daily_quota(77));
  EXPECT_EQ(recorder->quotas()[1].display_quota, daily_quota(77));
}

TEST_F(TaskRunTest, AGatewayWithoutAccountRefreshPublishesNoQuotaAfterCompletion) {
  auto o = options();
  // This gateway offers no account refresh, so the second quota update of a completed run has no
  // source. The run itself must still complete.
  o.analysis_gateway = std::make_shared<PlainGateway>();
  auto service = make_service(std::move(o));
  const auto ids = start_batch(*service, 1);
  finish(*service);
  EXPECT_EQ(live(*service, ids[0]).status, TaskStatus::COMPLETED);
  // Waits for the first update, then drains the queue. Without the drain a wrong second update
  // could still be on its way when the count is taken.
  ASSERT_TRUE(wait_until([&] { return recorder->quotas().size() >= 1; }));
  ASSERT_TRUE(recorder->catch_up());
  EXPECT_EQ(recorder->quotas().size(), 1u);  // the analysis only
}

TEST_F(TaskRunTest, BatchRequestsArePacedOneAfterAnother) {
  auto o = options();
  // The spacing runs from the end of one request to the start of the next. The 30 ms sleep in the
  // gateway makes the difference visible: spacing counted from start to start would leave a gap of
  // only 150 - 30 = 120 ms and fail the checks below.
  o.batch_request_spacing_seconds = 0.15;
  gateway->respond = [](const std::string& id, const std::string&, bool) {
    std::this_thread::sleep_for(30ms);
    return analysis_of(id, {video("v1")});
  };
  auto service = make_service(std::move(o));
  const auto ids = start_batch(*service, 3);
  finish(*service);
  const auto calls = gateway->calls_of("analyze");
  ASSERT_EQ(calls.size(), 3u);
  // The calls were recorded in the order they arrived, so this also shows that the batch order is
  // kept although several workers may be free.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].request_id, ids[i]);
  EXPECT_GE(calls[1].started - calls[0].ended, 150ms);
  EXPECT_GE(calls[2].started - calls[1].ended, 150ms);
  for (const auto& id : ids) EXPECT_EQ(live(*service, id).status, TaskStatus::COMPLETED);
}

TEST_F(TaskRunTest, APredecessorThatNeverAsksDoesNotHoldTheBatch) {
  // The first task belongs to another owner: refused at start, its turn released at once.
  auto o = options();
  o.batch_request_spacing_seconds = 0.05;
  auto service = make_service(std::move(o));
  // The order of these three calls is the setup: a task takes its owner when it is created. The
  // first one is made before the subject changes, the other two after it, so only the first
  // mismatches when the batch starts.
  const auto first = service->create_tasks("https://v.example.com/a", output_dir);
  service->set_recovery_subject(QuotaScope::ACCOUNT_LIFETIME, "someone");
  auto rest = service->create_tasks("https://v.example.com/b\nhttps://v.example.com/c", output_dir);
  // The refused task has to stand first. In any later place nobody behind it would depend on its
  // turn, or fewer would, and a turn that is not released might go unnoticed.
  std::vector<DownloadTask> batch = {first[0], rest[0], rest[1]};
  service->start_all(batch);
  finish(*service);
  const DownloadTask refused = live(*service, first[0].id);
  EXPECT_EQ(refused.status, TaskStatus::FAILED);
  EXPECT_EQ(refused.error_message, OWNER_MISMATCH_MESSAGE);
  EXPECT_EQ(refused.error_code, "LOCAL_STORAGE_ERROR");
  // A mismatch is not the end of the task: it stays retryable and keeps its record, so the owner
  // can sign in again and go on.
  EXPECT_TRUE(refused.can_retry);
  EXPECT_EQ(live(*service, rest[0].id).status, TaskStatus::COMPLETED);
  EXPECT_EQ(live(*service, rest[1].id).status, TaskStatus::COMPLETED);
  EXPECT_TRUE(store->holds(first[0].id));
}

// One row: the error the gateway throws, what the task holds to start from, and whether it may be
// retried. The last one also decides whether the record stays.
struct ClientErrorCase {
  ErrorCode code;
  bool ticket_only;  // a restored task that holds only a recovery ticket
  bool retryable;
};

class ClientErrorMapping : public TaskRunTest, public ::testing::WithParamInterface<ClientErrorCase> {};

TEST_P(ClientErrorMapping, EndsAsThePartSays) {
  const ClientErrorCase c = GetParam();
  // The return type must be spelled out. A body that only throws would be deduced as void, which
  // does not fit a callback that has to return an AnalysisResult.
  gateway->respond = [code = c.code](const std::string&, const std::string&, bool) -> AnalysisResult {
    throw ClientError(code);
  };
  auto service = make_service();
  const std::string id = run_one(*service, c.ticket_only);
  finish(*service);
  const DownloadTask task = live(*service, id);
  EXPECT_EQ(task.status, TaskStatus::FAILED);
  EXPECT_EQ(task.error_code, domain::to_string(c.code));
  EXPECT_EQ(task.error_message, domain::user_message(c.code));
  EXPECT_EQ(task.can_retry, c.retryable);
  // The record and the retry go together: a task that can be retried must still have its record,
  // and one that cannot must leave none behind.
  EXPECT_EQ(store->holds(id), c.retryable);
  EXPECT_TRUE(gateway->calls_of("release").empty());  // no analysis was obtained
  const auto events = recorder->events();
  const auto invalidations = std::count(events.begin(), events.end(), "session_invalidated");
  // The signal is tied to AUTH_REQUIRED alone and comes once. The other codes fail the task
  // without touching the session.
  EXPECT_EQ(invalidations, c.code == ErrorCode::AUTH_REQUIRED ? 1 : 0);
  if (c.code == ErrorCode::AUTH_REQUIRED) {
    // The window learns of the expired sign-in before it sees the failed task.
    const auto at = std::find(events.begin(), events.end(), "session_invalidated");
    EXPECT_EQ(std::find(at, events.end(), "task:failed") != events.end(), true);
    EXPECT_EQ(std::find(events.begin(), at, "task:failed"), at);
  }
  if (!c.retryable) {
    // The refusal happens inside the call, so the status can be read at once without waiting for a
    // run.
    service->retry(id);  // refused: not retryable
    EXPECT_EQ(live(*service, id).status, TaskStatus::FAILED);
  }
}

// The pairs with the same code are the point. DAILY_QUOTA_EXHAUSTED and AUTH_REQUIRED can be
// retried while the task has its link text, but end it for good when it holds only a ticket.
// RESOURCE_UNAVAILABLE stays retryable even with a ticket, while PROTOCOL_ERROR and
// MATERIAL_UNSUPPORTED are final even with the text.
INSTANTIATE_TEST_SUITE_P(
    Codes, ClientErrorMapping,
    ::testing::Values(ClientErrorCase{ErrorCode::ANALYSIS_BUSY, false, true},
                      ClientErrorCase{ErrorCode::NETWORK_UNSTABLE, false, true},
                      ClientErrorCase{ErrorCode::RESOURCE_UNAVAILABLE, true, true},
                      ClientErrorCase{ErrorCode::DAILY_QUOTA_EXHAUSTED, false, true},
                      ClientErrorCase{ErrorCode::DAILY_QUOTA_EXHAUSTED, true, false},
                      ClientErrorCase{ErrorCode::AUTH_REQUIRED, false, true},
                      ClientErrorCase{ErrorCode::AUTH_REQUIRED, true, false},
                      ClientErrorCase{ErrorCode::ENTITLEMENT_REQUIRED, false, true},
                      ClientErrorCase{ErrorCode::PROTOCOL_ERROR, false, false},
                      ClientErrorCase{ErrorCode::MATERIAL_UNSUPPORTED, false, false}));

// Here the analysis succeeds and the transfer fails, so each row also says whether the unused
// analysis is given back to the gateway.
struct DownloadFailureCase {
  TransferFailureKind kind;
  bool ticket_only;
  std::string code;
  bool retryable;
  bool released;
};

class DownloadFailureMapping : public TaskRunTest, public ::testing::WithParamInterface<DownloadFailureCase> {};

TEST_P(DownloadFailureMapping, EndsAsThePartSays) {
  const DownloadFailureCase c = GetParam();
  // The attempt number is ignored, so each try fails in the same way and the run has to use up
  // whatever retries the kind allows before it ends.
  engine->script = [kind = c.kind](const std::string&, int) { return ScriptedEngine::Step{.fail = kind}; };
  auto service = make_service();
  const std::string id = run_one(*service, c.ticket_only);
  finish(*service);
  const DownloadTask task = live(*service, id);
  EXPECT_EQ(task.status, TaskStatus::FAILED);
  EXPECT_EQ(task.error_code, c.code);
  EXPECT_EQ(task.can_retry, c.retryable);
  EXPECT_EQ(store->holds(id), c.retryable);
  EXPECT_EQ(gateway->calls_of("release").size(), c.released ? 1u : 0u);
  // Leaving out the releases counts both ways of asking, "analyze" for a task with text and
  // "resume" for one with a ticket. The expected 3 is the first request plus two refreshes.
  if (c.kind == TransferFailureKind::AUTHORIZATION) {
    // Two refreshes of the analysis before the ticket counts as refused.
    EXPECT_EQ(gateway->calls().size() - gateway->calls_of("release").size(), 3u);
  }
}

// LOCAL is the one kind that keeps the analysis, as the trouble lies on this machine.
// AUTHORIZATION depends on what the task holds: with link text it is RESOURCE_UNAVAILABLE and
// retryable, with only a ticket it is RECOVERY_SOURCE_EXPIRED and final, since there is no text to
// ask with again.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DownloadFailureMapping,
    ::testing::Values(
        DownloadFailureCase{TransferFailureKind::AUTHORIZATION, false, "RESOURCE_UNAVAILABLE", true, true},
        DownloadFailureCase{TransferFailureKind::AUTHORIZATION, true, "RECOVERY_SOURCE_EXPIRED", false, true},
        DownloadFailureCase{TransferFailureKind::LOCAL, false, "LOCAL_STORAGE_ERROR", true, false},
        DownloadFailureCase{TransferFailureKind::TRANSIENT, false, "NETWORK_UNSTABLE", true, true},
        DownloadFailureCase{TransferFailureKind::UNSAFE, false, "PROTOCOL_ERROR", false, true},
        DownloadFailureCase{TransferFailureKind::UNAVAILABLE, false, "RESOURCE_UNAVAILABLE", true, true},
        DownloadFailureCase{TransferFailureKind::INTEGRITY, true, "RESOURCE_UNAVAILABLE", true, true}));

TEST_F(TaskRunTest, AnAnalysisWithoutVideosIsUnsupported) {
  gateway->respond = [](const std::string& id, const std::string&, bool) { return images_only(id); };
  auto service = make_service();
  const auto id = start_batch(*service, 1)[0];
  finish(*service);
  const DownloadTask task = live(*service, id);
  EXPECT_EQ(task.error_code, "MATERIAL_UNSUPPORTED");
  EXPECT_FALSE(task.can_retry);
  EXPECT_FALSE(store->holds(id));
  EXPECT_EQ(task.filename_stem, "图片 标题");  // renamed before the video test
  EXPECT_EQ(gateway->calls_of("release").size(), 1u);
  // Both updates come from the gateway's answers: 80 with the analysis that turned out unusable,
  // 95 once its release had been granted.
  ASSERT_TRUE(wait_until([&] { return recorder->quotas().size() == 2; }));  // analysis, release
  EXPECT_EQ(recorder->quotas()[0].quota, daily_quota(80));
  EXPECT_EQ(recorder->quotas()[1].quota, daily_quota(95));
}

TEST_F(TaskRunTest, AnUnexpectedFailureIsBusyAndKeepsEverything) {
  // This is not a ClientError, so it carries no code to map. Such a failure is shown as
  // ANALYSIS_BUSY with its usual text, and the task stays retryable with its record in place.
  gateway->respond = [](const std::string&, const std::string&, bool) -> AnalysisResult {
    throw std::logic_error("bug in a collaborator");
  };
  gateway->on_release = [](const std::string&) -> AnalysisRelease { throw ClientError(ErrorCode::NETWORK_UNSTABLE); };
  auto service = make_service();
  const auto id = start_batch(*service, 1)[0];
  finish(*service);
  const DownloadTask task = live(*service, id);
  EXPECT_EQ(task.error_code, "ANALYSIS_BUSY");
  EXPECT_EQ(task.error_message, "Velko AI 云端暂时繁忙，请稍后重试");
  EXPECT_TRUE(task.can_retry);
  EXPECT_TRUE(store->holds(id));
}

TEST_F(TaskRunTest, TransientRetriesShowTheirNoteAndAFailedReleasePublishesNothing) {
  // Only the first attempt fails, so the run has to continue by itself and complete with no retry
  // from the user.
  engine->script = [](const std::string&, int attempt) {
    if (attempt == 1) return ScriptedEngine::Step{.fail = TransferFailureKind::TRANSIENT};
    return ScriptedEngine::Step{};
  };
  auto service = make_service();
  const auto id = start_batch(*service, 1)[0];
  finish(*service);
  bool saw_note = false;
  std::size_t note_index = 0;
  const auto updates = recorder->updates(id);
  for (std::size_t i = 0; i < updates.size(); ++i) {
    // The note names the attempt about to begin: after the first failure that is the second of
    // six. The first matching update is enough, as its index leads to the one after it.
    if (updates[i].speed_text == "自动续传 2/6") {
      saw_note = true;
      note_index = i;
      EXPECT_EQ(updates[i].timeline.back().message, "网络连接波动，正在从断点继续（第 2/6 次）");
      break;
    }
  }
  ASSERT_TRUE(saw_note);
  // The note must not be the last update, or the index below would run past the end.
  ASSERT_LT(note_index + 1, updates.size());
  EXPECT_EQ(updates[note_index + 1].speed_text, "");  // the next progress clears it
  EXPECT_EQ(live(*service, id).status, TaskStatus::COMPLETED);
}

TEST_F(TaskRunTest, ProgressWithoutATotalStaysAt45) {
  engine->script = [](const std::string&, int) {
    // A total of 0 means the size is not known, so the bytes received cannot be turned into a
    // share. Progress holds at 45 over all four chunks and moves to 95 when the file is published.
    return ScriptedEngine::Step{.bytes = 2048, .chunks = 4, .reported_total = 0};
  };
  auto service = make_service();
  const auto id = start_batch(*service, 1)[0];
  finish(*service);
  std::vector<int> during;
  for (const auto& t : recorder->updates(id)) {
    if (t.stage == TaskStage::DOWNLOADING) during.push_back(t.progress);
  }
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during.front(), 45);
  EXPECT_EQ(during.back(), 95);
  // The bound leaves out the last value, which is the 95 checked above. Writing i + 1 < size()
  // rather than i < size() - 1 also avoids unsigned wrap-round on an empty list.
  for (std::size_t i = 0; i + 1 < during.size(); ++i) EXPECT_EQ(during[i], 45);
}

TEST_F(TaskRunTest, PauseHoldsTheDownloadAndResumeFinishesIt) {
  // The script is stored in the fixture's engine, so it takes a share of the flag by value and not
  // a reference to a local of this test.
  auto gate = std::make_shared<EventFlag>();
  engine->script = [gate](const std::string&, int) { return ScriptedEngine::Step{.gate = gate}; };
  auto service = make_service();
  const auto id = service->create_tasks("https://v.example.com/a", output_dir)[0].id;

  // The task was created but not started, so there is no download to hold. The catch-up that
  // follows gives a wrongly published update the chance to arrive before the recorder is checked.
  service->pause(id);  // queued at READING: refused silently
  ASSERT_TRUE(recorder->catch_up());
  EXPECT_TRUE(recorder->updates(id).empty());

  service->start(id);
  ASSERT_TRUE(engine->entered->wait_for(10s));
  // A value above 45 shows that the download has reported bytes. Pausing from here tests a
  // transfer in progress, not one about to begin.
  ASSERT_TRUE(wait_until([&] { return live(*service, id).progress > 45; }));
  service->pause(id);
  // The status changes inside the call, before the engine has taken notice, so no wait is needed.
  EXPECT_EQ(live(*service, id).status, TaskStatus::PAUSED);
  EXPECT_EQ(messages(live(*service, id)).back(), "下载已暂停");
  gate->set();  // the engine now holds on the pause flag
  // Gives the engine time to run on if it disregards the pause. The status is then checked again,
  // because a run that went on would have moved it.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(live(*service, id).status, TaskStatus::PAUSED);
  ASSERT_TRUE(wait_until([&] { return recorder->last(id)->status == TaskStatus::PAUSED; }));

  service->resume(id);
  EXPECT_TRUE(contains(messages(live(*service, id)), "正在恢复下载"));  // the run may finish at once
  finish(*service);
  EXPECT_EQ(live(*service, id).status, TaskStatus::COMPLETED);
  EXPECT_EQ(recorder->last(id)->status, TaskStatus::COMPLETED);
  // Controls pressed in the wrong state are ignored without an error. A resume that took the
  // completed task for a paused one would bring it back to an active status.
  service->resume(id);  // not paused: nothing
  service->pause(id);   // completed: nothing
  EXPECT_EQ(live(*service, id).status, TaskStatus::COMPLETED);
}

TEST_F(TaskRunTest, PauseRefusesARunThatAlreadyEndedAtTheDownload) {
  engine->script = [](const std::string&, int) { return ScriptedEngine::Step{.fail = TransferFailureKind::LOCAL}; };
  auto service = make_service();
  const auto id = start_batch(*service, 1)[0];
  finish(*service);
  // A failed run keeps the stage it failed in. That is why pause has to look at the status as
  // well: by the stage alone, this ended task looks like a running download.
  ASSERT_EQ(live(*service, id).stage, TaskStage::DOWNLOADING);
  ASSERT_EQ(live(*service, id).status, TaskStatus::FAILED);
  service->pause(id);
  EXPECT_EQ(live(*service, id).status, TaskStatus::FAILED);
}

TEST_F(TaskRunTest, CancellingAPausedDownloadEndsItAtOnce) {
  auto gate = std::make_shared<EventFlag>();
  engine->script = [gate](const std::string&, int) { return ScriptedEngine::Step{.gate = gate}; };
  auto service = make_service();
  const auto id = start_batch(*service, 1)[0];
  ASSERT_TRUE(engine->entered->wait_for(10s));
  ASSERT_TRUE(wait_until([&] { return live(*service, id).progress > 45; }));
  service->pause(id);
  // With the gate open, only the pause flag still holds the engine. The cancel has to get it out
  // of that hold, and the five-second limit below fails if it stays there.
  gate->set();
  service->cancel(id);
  ASSERT_TRUE(service->wait_for_idle(5.0));
  const DownloadTask task = live(*service, id);
  EXPECT_EQ(task.status, TaskStatus::CANCELLED);
  EXPECT_FALSE(task.can_retry);
  EXPECT_TRUE(contains(messages(task), "任务已取消"));
  EXPECT_FALSE(store->holds(id));
  // A cancelled task leaves nothing to continue from, so the partial file goes along with the
  // record.
  EXPECT_FALSE(manager->has_partial(output_dir, id));
  EXPECT_EQ(gateway->calls_of("release").size(), 1u);  // nothing was published
  service->retry(id);
  EXPECT_EQ(live(*service, id).status, TaskStatus::CANCELLED);
}

TEST_F(TaskRunTest, CancellingAQueuedRunWithdrawsItAndReleasesItsSuccessor) {
  auto gate = std::make_shared<EventFlag>();
  engine->script = [gate](const std::string&, int) { return ScriptedEngine::Step{.gate = gate}; };
  auto o = options();
  // One worker makes the state certain: while task 0 sits in its download, neither of the others
  // can have begun.
  o.max_workers = 1;
  o.batch_request_spacing_seconds = 0.01;
  auto service = make_service(std::move(o));
  const auto ids = start_batch(*service, 3);
  // Task 0 holds the one worker inside its download; 1 and 2 wait in the pool. Cancelling 1
  // withdraws its run and releases its turn, so 2 does not wait for it for ever.
  ASSERT_TRUE(engine->entered->wait_for(10s));
  service->cancel(ids[1]);
  // The withdrawn run has no worker to finish it, so the cancel itself must set the final status
  // and remove the record. Both are in place when the call returns, while task 0 still holds the
  // gate.
  EXPECT_EQ(live(*service, ids[1]).status, TaskStatus::CANCELLED);
  EXPECT_FALSE(store->holds(ids[1]));
  gate->set();
  finish(*service);
  EXPECT_EQ(live(*service, ids[0]).status, TaskStatus::COMPLETED);
  EXPECT_EQ(live(*service, ids[1]).status, TaskStatus::CANCELLED);
  EXPECT_EQ(live(*service, ids[2]).status, TaskStatus::COMPLETED);
  // Tasks 0 and 2 asked, the withdrawn one did not.
  EXPECT_EQ(gateway->calls_of("analyze").size(), 2u);
  // Cancelled: a retry is refused and a second cancel changes nothing.
  const auto before = recorder->updates(ids[1]).size();
  service->cancel(ids[1]);
  service->retry(ids[1]);
  ASSERT_TRUE(recorder->catch_up());
  EXPECT_EQ(recorder->updates(ids[1]).size(), before);
  EXPECT_EQ(live(*service, ids[1]).status, TaskStatus::CANCELLED);
}

TEST_F(TaskRunTest, CancellingAFailedTaskRemovesItsRecordAndPartials) {
  engine->script = [](const std::string&, int) { return ScriptedEngine::Step{.fail = TransferFailureKind::LOCAL}; };
  auto service = make_service();
  const auto id = start_batch(*service, 1)[0];
  finish(*service);
  ASSERT_TRUE(store->holds(id));
  // The stream is a temporary, so the file is closed at the end of this statement, before the
  // cancel tries to delete it. Its name starts with the task's id, which marks it as a leftover of
  // this task.
  std::ofstream(output_dir / (id + "_video_x.mp4.part")) << "left";
  service->cancel(id);
  EXPECT_EQ(live(*service, id).status, TaskStatus::CANCELLED);
  EXPECT_FALSE(store->holds(id));
  EXPECT_FALSE(fs::exists(output_dir / (id + "_video_x.mp4.part")));
}

TEST_F(TaskRunTest, RetryRoads) {
  // The counter goes 1, 0, -1 and so on, so the first transfer fails and all later ones pass. It
  // is declared before the service and therefore outlives it, with its workers.
  int failures_left = 1;
  std::mutex m;
  engine->script = [&](const std::string&, int) {
    std::lock_guard lock(m);
    if (failures_left-- > 0) return ScriptedEngine::Step{.fail = TransferFailureKind::LOCAL};
    return ScriptedEngine::Step{};
  };
  auto service = make_service();
  const auto id = start_batch(*service, 1)[0];
  finish(*service);
  ASSERT_EQ(live(*service, id).error_code, "LOCAL_STORAGE_ERROR");

  // Another account signed in: refused, still retryable, content kept.
  service->set_recovery_subject(QuotaScope::ACCOUNT_LIFETIME, "other-user");
  service->retry(id);
  EXPECT_EQ(live(*service, id).error_message, OWNER_MISMATCH_MESSAGE);
  EXPECT_TRUE(live(*service, id).can_retry);
  // NONE is the subject under which the task was created, so the owner matches again and the next
  // retry is let through.
  service->set_recovery_subject(QuotaScope::NONE);

  // LOCAL_STORAGE_ERROR takes the recovery road: PREPARING with the resume line, no AI stages.
  ASSERT_TRUE(recorder->catch_up());
  const auto before = recorder->updates(id).size();
  // "before" was taken after a catch-up, so it divides the updates cleanly: those from that index
  // on belong to this retry.
  service->retry(id);
  finish(*service);
  const auto after = recorder->updates(id);
  EXPECT_EQ(live(*service, id).status, TaskStatus::COMPLETED);
  std::vector<TaskStage> stages;
  for (std::size_t i = before; i < after.size(); ++i) {
    // Several updates share a stage, so neighbours are merged and the list shows only the changes.
    // READING comes first because the retry starts the task afresh; the AI stages that lie before
    // PREPARING in a full run are missing.
    if (stages.empty() || stages.back() != after[i].stage) stages.push_back(after[i].stage);
  }
  EXPECT_EQ(stages, (std::vector<TaskStage>{TaskStage::READING, TaskStage::PREPARING, TaskStage::DOWNLOADING,
                                           TaskStage::VERIFYING, TaskStage::COMPLETED}));
  for (std::size_t i = before; i < after.size(); ++i) {
    if (after[i].stage == TaskStage::PREPARING) {
      const auto lines = messages(after[i]);
      EXPECT_EQ(lines[lines.size() - 2], "正在准备下载任务");
      EXPECT_EQ(lines.back(), "正在恢复下载");
      // 44 is the value just before the download's 45, so a recovery run goes straight there
      // without passing 3 to 40.
      EXPECT_EQ(after[i].progress, 44);
      break;
    }
  }
  // One request from the first run and one from the retry: the recovery road skips the AI stages,
  // but not the analysis.
  EXPECT_EQ(gateway->calls_of("analyze").size(), 2u);
}

TEST_F(TaskRunTest, RetryOfATaskWhoseContentIsGone) {
  engine->script = [](const std::string&, int) { return ScriptedEngine::Step{.fail = TransferFailureKind::LOCAL}; };
  auto service = make_service();
  const auto id = start_batch(*service, 1)[0];
  finish(*service);
  // Drops what the task needs to run, its record included, while the task itself stays in the
  // list. Its can_retry is still set from the failure, so the retry is let in and only then finds
  // nothing.
  service->forget_ephemeral(id);
  EXPECT_FALSE(store->holds(id));
  service->retry(id);
  const DownloadTask task = live(*service, id);
  EXPECT_EQ(task.status, TaskStatus::FAILED);
  EXPECT_EQ(task.error_message, CONTENT_GONE_MESSAGE);
  // No code and no further retry, unlike an owner mismatch: signing in as someone else cannot
  // bring the content back.
  EXPECT_EQ(task.error_code, "");
  EXPECT_FALSE(task.can_retry);
}

TEST_F(TaskRunTest, RestoredTicketTaskResumesByTicket) {
  const std::string id = uuid::uuid4();
  real_store->save(domain::RecoveryRecord::from_ticket({.task_id = id,
                                                        .recovery_ticket = "ticket-77",
                                                        .output_dir = output_dir,
                                                        .owner = domain::RecoveryOwner::machine(DIGEST_TEXT)}));
  auto service = make_service();
  service->restore_recoverable_tasks({});
  service->retry(id);
  finish(*service);
  EXPECT_EQ(live(*service, id).status, TaskStatus::COMPLETED);
  const auto resumes = gateway->calls_of("resume");
  ASSERT_EQ(resumes.size(), 1u);
  // The ticket goes out as it was stored, through "resume". There is no link text to analyse, so
  // "analyze" must stay unused.
  EXPECT_EQ(resumes[0].payload, "ticket-77");
  EXPECT_TRUE(gateway->calls_of("analyze").empty());
  EXPECT_FALSE(store->holds(id));
}

TEST_F(TaskRunTest, SuspensionKeepsTheRecordAndARetryDuringTheStopLosesNothing) {
  auto gate = std::make_shared<EventFlag>();
  std::atomic<int> call{0};
  gateway->respond = [&, gate](const std::string& id, const std::string&, bool) {
    // call++ yields the old value, so only the first request sees 0 and waits. The retry's request
    // sees 1 and is answered at once.
    if (call++ == 0) gate->wait_for(10s);  // the first run is stuck in its analysis request
    return analysis_of(id, {video("v1")});
  };
  auto service = make_service();
  const auto id = start_batch(*service, 1)[0];
  // The suspension must find the run inside its request. Sent earlier, it could stop the run
  // before it ever asked, and the counts below would differ.
  ASSERT_TRUE(wait_until([&] { return call.load() == 1; }));

  // The task is marked as failed at once, though its worker is still stuck in the request and
  // learns of the stop later.
  service->suspend_for_account_change(id);
  DownloadTask task = live(*service, id);
  EXPECT_EQ(task.status, TaskStatus::FAILED);
  EXPECT_EQ(task.error_message, OWNER_MISMATCH_MESSAGE);
  EXPECT_EQ(task.error_code, "LOCAL_STORAGE_ERROR");
  EXPECT_TRUE(task.can_retry);

  // Signed in again before the stuck run noticed the stop: the retry waits for that run.
  service->retry(id);
  // QUEUED here means that a restart is noted and not that a run has begun: the old run still
  // holds the task. This keeps two runs from working on one task at a time.
  EXPECT_EQ(live(*service, id).status, TaskStatus::QUEUED);
  service->retry(id);  // a second press is ignored
  gate->set();
  // Waits for the outcome of the second run. The first run's end alone would not do, since the
  // restart only follows it.
  ASSERT_TRUE(wait_until([&] { return live(*service, id).status == TaskStatus::COMPLETED; }));
  finish(*service);
  EXPECT_EQ(gateway->calls_of("analyze").size(), 2u);
  EXPECT_EQ(gateway->calls_of("release").size(), 1u);  // the stopped run's unused analysis
  EXPECT_FALSE(store->holds(id));
}

// What stops a task again while its retry waits for the old run to end.
enum class LaterStop { SIGN_OUT, SIGN_OUT_AND_IN, CANCEL, SHUTDOWN };

class PendingRestart : public TaskRunTest, public ::testing::WithParamInterface<LaterStop> {};

// Sign out while the run is stuck in its analysis, sign in, retry, stop again: when the old
// run ends, the retry's restart is gone with the later stop.
TEST_P(PendingRestart, IsDroppedByALaterStop) {
  const LaterStop stop = GetParam();
  auto gate = std::make_shared<EventFlag>();
  std::atomic<int> call{0};
  // The count is the evidence in this test: a restart that slipped through would make a second
  // request and raise it to 2.
  gateway->respond = [&, gate](const std::string& id, const std::string&, bool) {
    if (call++ == 0) gate->wait_for(20s);
    return analysis_of(id, {video("v1")});
  };
  auto service = make_service();
  auto sign_in = [&] { service->set_recovery_subject(QuotaScope::ACCOUNT_LIFETIME, "u1"); };
  // The task is stopped first and the subject cleared after it. sign_in gives the same user again,
  // so the later retry meets a matching owner.
  auto sign_out = [&](const std::string& id) {
    service->suspend_for_account_change(id);
    service->set_recovery_subject(QuotaScope::NONE);
  };
  // Signing in comes before the task is made, so the task belongs to "u1". Without this, clearing
  // the subject would leave its owner matching.
  sign_in();
  const auto id = start_batch(*service, 1)[0];
  ASSERT_TRUE(wait_until([&] { return call.load() == 1; }));
  sign_out(id);
  sign_in();
  service->retry(id);
  ASSERT_EQ(live(*service, id).status, TaskStatus::QUEUED);

  std::vector<RunHandle> handles;
  switch (stop) {
    case LaterStop::SIGN_OUT: sign_out(id); break;
    case LaterStop::SIGN_OUT_AND_IN: sign_out(id); sign_in(); break;
    case LaterStop::CANCEL: service->cancel(id); break;
    // Must not wait: the stuck run is freed by the gate, which is set only after this switch. The
    // handles are kept and waited for once that has happened.
    case LaterStop::SHUTDOWN: handles = service->shutdown(false); break;
  }
  gate->set();
  finish(*service);
  // A restart would follow the old run's end on its worker: give it every chance to show.
  EXPECT_FALSE(wait_until([&] { return call.load() > 1 || live(*service, id).is_active(); }, 1500ms));
  for (const auto& h : handles) EXPECT_TRUE(h.wait_for(10s));
  finish(*service);

  EXPECT_EQ(call.load(), 1);
  // The old run did get its analysis after the gate opened, but was stopped by then, so it gives
  // the analysis back unused.
  EXPECT_EQ(gateway->calls_of("release").size(), 1u);  // the stopped run's unused analysis
  const DownloadTask task = live(*service, id);
  if (stop == LaterStop::CANCEL) {
    EXPECT_EQ(task.status, TaskStatus::CANCELLED);
    EXPECT_FALSE(task.can_retry);
    EXPECT_FALSE(store->holds(id));
    return;
  }
  EXPECT_EQ(task.status, TaskStatus::FAILED);
  // The old run's end has the last word: its message replaces the owner mismatch that a suspension
  // shows at first.
  EXPECT_EQ(task.error_message, UNFINISHED_DOWNLOAD_MESSAGE);
  EXPECT_EQ(task.error_code, "LOCAL_STORAGE_ERROR");
  EXPECT_TRUE(task.can_retry);
  EXPECT_TRUE(store->holds(id));
  // The window must have seen the same end as the live task. A last published QUEUED would leave
  // it showing a restart that was dropped.
  const auto published = recorder->last(id);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->status, TaskStatus::FAILED);
  EXPECT_EQ(published->error_message, UNFINISHED_DOWNLOAD_MESSAGE);
  if (stop == LaterStop::SHUTDOWN) return;

  // The task is still the user's to retry, and then runs once, in recovery mode.
  if (stop == LaterStop::SIGN_OUT) sign_in();
  // The later stop dropped only the waiting restart, not the right to retry. With the first run
  // gone, this starts at once and makes the second request.
  service->retry(id);
  ASSERT_TRUE(wait_until([&] { return live(*service, id).status == TaskStatus::COMPLETED; }));
  finish(*service);
  EXPECT_EQ(call.load(), 2);
  EXPECT_FALSE(store->holds(id));
}

INSTANTIATE_TEST_SUITE_P(Stops, PendingRestart,
                         ::testing::Values(LaterStop::SIGN_OUT, LaterStop::SIGN_OUT_AND_IN, LaterStop::CANCEL,
                                           LaterStop::SHUTDOWN),
                         [](const ::testing::TestParamInfo<LaterStop>& info) {
                           // Gives each case a readable name in the test list. Such names may hold
                           // only letters, digits and underscores, hence no hyphens as in
                           // "Sign-Out".
                           switch (info.param) {
                             case LaterStop::SIGN_OUT: return std::string("SignOut");
                             case LaterStop::SIGN_OUT_AND_IN: return std::string("SignOutAndIn");
                             case LaterStop::CANCEL: return std::string("Cancel");
                             case LaterStop::SHUTDOWN: return std::string("Shutdown");
                           }
                           return std::string();
                         });

TEST_F(TaskRunTest, SuspendedRunEndsOnTheKeepRoad) {
  auto gate = std::make_shared<EventFlag>();
  engine->script = [gate](const std::string&, int) { return ScriptedEngine::Step{.gate = gate}; };
  auto service = make_service();
  const auto ids = start_batch(*service, 1);
  ASSERT_TRUE(engine->entered->wait_for(10s));
  service->pause(ids[0]);
  // The gate is not set in this test, so the stop alone has to free the engine, which is both
  // paused and held. If it did not, finish would time out.
  service->suspend_for_account_change(ids[0]);
  finish(*service);
  const DownloadTask task = live(*service, ids[0]);
  EXPECT_EQ(task.status, TaskStatus::FAILED);
  EXPECT_EQ(task.error_message, UNFINISHED_DOWNLOAD_MESSAGE);
  EXPECT_EQ(task.error_code, "LOCAL_STORAGE_ERROR");
  EXPECT_TRUE(task.can_retry);
  EXPECT_TRUE(store->holds(ids[0]));
  // The run has ended, so there is nothing to stop. The message must not turn into the owner
  // mismatch that suspending an active task writes.
  service->suspend_for_account_change(ids[0]);  // failed: nothing
  EXPECT_EQ(live(*service, ids[0]).error_message, UNFINISHED_DOWNLOAD_MESSAGE);
}

TEST_F(TaskRunTest, SuspendingSeveralTasksStopsEveryOneBeforeAWorkerMovesOn) {
  auto gate = std::make_shared<EventFlag>();
  engine->script = [gate](const std::string&, int) { return ScriptedEngine::Step{.gate = gate}; };
  auto o = options();
  o.max_workers = 1;
  auto service = make_service(std::move(o));
  // One worker: the first task downloads and holds, the other two wait in the pool.
  const auto ids = start_batch(*service, 3);
  ASSERT_TRUE(engine->entered->wait_for(10s));
  // Passing the whole list in one call is what counts. Suspended one by one, the first task could
  // free the only worker, which might then start the second task's analysis before its stop
  // arrived.
  service->suspend_for_account_change(ids);
  finish(*service);
  EXPECT_EQ(gateway->calls_of("analyze").size(), 1u) << "the freed worker took up no waiting task";
  for (const auto& id : ids) {
    const DownloadTask task = live(*service, id);
    EXPECT_EQ(task.status, TaskStatus::FAILED);
    EXPECT_EQ(task.error_code, "LOCAL_STORAGE_ERROR");
    EXPECT_TRUE(task.can_retry);
    EXPECT_TRUE(store->holds(id));
  }
}

TEST_F(TaskRunTest, ShutdownKeepsEveryRecordAndNeverWaitsWhenAskedNotTo) {
  auto service0 = make_service();
  // With no task ever started there is no run to wait for, so the list of handles is empty and the
  // waiting form returns.
  EXPECT_TRUE(service0->shutdown().empty());

  auto gate = std::make_shared<EventFlag>();
  std::atomic<int> calls{0};
  gateway->respond = [&, gate](const std::string& id, const std::string&, bool) {
    ++calls;
    gate->wait_for(10s);
    return analysis_of(id, {video("v1")});
  };
  auto o = options();
  o.max_workers = 1;
  auto service = make_service(std::move(o));
  const auto ids = start_batch(*service, 2);
  // Created but not started, so it has no run and no handle. Its record must outlast the shut-down
  // like those of the other two.
  const auto idle = service->create_tasks("https://v.example.com/never", output_dir);
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));

  const auto began = std::chrono::steady_clock::now();
  const auto handles = service->shutdown(false);
  // The gateway would hold its request for up to 10 s, so a shut-down that waited for the run
  // could not return within one second.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
  EXPECT_EQ(handles.size(), 2u);
  // The two handles show the two cases: the first run is on the worker and still busy, the second
  // was waiting in the pool and is withdrawn without having started.
  EXPECT_FALSE(handles[0].done());
  EXPECT_TRUE(handles[1].cancelled());
  gate->set();
  for (const auto& h : handles) EXPECT_TRUE(h.wait_for(10s));
  const DownloadTask stopped = live(*service, ids[0]);
  EXPECT_EQ(stopped.status, TaskStatus::FAILED);
  EXPECT_EQ(stopped.error_message, UNFINISHED_DOWNLOAD_MESSAGE);
  EXPECT_TRUE(stopped.can_retry);
  // The first run's request was answered after the stop, so its analysis went unused and was given
  // back.
  EXPECT_EQ(gateway->calls_of("release").size(), 1u);
  for (const auto& id : {ids[0], ids[1], idle[0].id}) EXPECT_TRUE(store->holds(id));

  // Nothing starts again once shut-down has begun.
  service->start(ids[1]);
  // Had the retry been taken up, the gateway would have seen a second request. The record stays,
  // so the task can be restored later by a new service.
  service->retry(ids[0]);
  EXPECT_EQ(gateway->calls_of("analyze").size(), 1u);
  EXPECT_TRUE(store->holds(ids[0]));
}

TEST_F(TaskRunTest, WaitingShutdownWipesTheContent) {
  auto service = make_service();
  const auto ids = start_batch(*service, 2);
  // The default form waits for the runs, so the service is idle afterwards even for a timeout of
  // zero. The task list can still be read.
  service->shutdown();
  for (const auto& id : ids) EXPECT_TRUE(service->task(id).has_value());
  EXPECT_TRUE(service->wait_for_idle(0.0));
  // Content wiped: a retry of a failed task now finds nothing to run.
  for (const auto& id : ids) {
    const DownloadTask task = live(*service, id);
    // How far a run got before the stop depends on timing, so both a completed and a failed task
    // are allowed. Only a failed one has a retry to test.
    if (task.status == TaskStatus::FAILED && task.can_retry) {
      service->retry(id);
      EXPECT_EQ(live(*service, id).error_message, CONTENT_GONE_MESSAGE);
    }
  }
}

TEST_F(TaskRunTest, WaitForIdle) {
  auto service = make_service();
  EXPECT_TRUE(service->wait_for_idle(0.0));
  auto gate = std::make_shared<EventFlag>();
  engine->script = [gate](const std::string&, int) { return ScriptedEngine::Step{.gate = gate}; };
  start_batch(*service, 1);
  // It does not matter whether the worker has reached the gate yet: a run that is waiting or going
  // counts as not idle, and this one cannot end while the gate is shut.
  EXPECT_FALSE(service->wait_for_idle(0.05));
  gate->set();
  EXPECT_TRUE(service->wait_for_idle(10.0));
}

TEST_F(TaskRunTest, TheCredentialFollowsSetCredential) {
  auto o = options();
  o.credential = domain::SessionCredential("token");
  auto service = make_service(std::move(o));
  start_batch(*service, 1);
  finish(*service);
  // Comes after the first run has ended, so each run has one clear state: the first asks with the
  // credential, the second without.
  service->set_credential(std::nullopt);
  start_batch(*service, 1);
  finish(*service);
  const auto calls = gateway->calls_of("analyze");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].had_credential);
  EXPECT_FALSE(calls[1].had_credential);
}

TEST_F(TaskRunTest, ACancelDuringAnAiPauseEndsTheTaskAfterThePause) {
  auto in_pause = std::make_shared<EventFlag>();
  auto release = std::make_shared<EventFlag>();
  auto o = options();
  o.ai_stage_delay_seconds = [] { return 3.0; };
  // Stands in for the pause itself. It reports that the worker is inside and holds it there, so
  // the cancel is sure to fall within the pause.
  o.ai_stage_wait = [in_pause, release](double) {
    in_pause->set();
    release->wait_for(10s);
  };
  auto service = make_service(std::move(o));
  const auto id = start_batch(*service, 1)[0];
  ASSERT_TRUE(in_pause->wait_for(10s));
  service->cancel(id);
  EXPECT_FALSE(service->wait_for_idle(0.05));  // the pause itself is not cut short
  release->set();
  finish(*service);
  EXPECT_EQ(live(*service, id).status, TaskStatus::CANCELLED);
  // The cancel is noticed after the pause and before the next step to the cloud, so no request is
  // made and there is nothing to release.
  EXPECT_TRUE(gateway->calls().empty());
  EXPECT_FALSE(store->holds(id));
}

TEST_F(TaskRunTest, ACancelAfterThePublicationKeepsTheFileAndTheAnalysis) {
  auto service = make_service();
  // The hook needs the service, so it is set after make_service and before the start. It cancels
  // from within the run itself, at a point where the file is already in place.
  engine->on_discard = [&](const std::string& task_id) { service->cancel(task_id); };
  const auto id = start_batch(*service, 1)[0];
  finish(*service);
  const DownloadTask task = live(*service, id);
  EXPECT_EQ(task.status, TaskStatus::CANCELLED);
  // The file stays listed although the task ends as cancelled. Something was published, so the
  // analysis counts as used and is not released.
  EXPECT_EQ(task.downloaded_files.size(), 1u);
  EXPECT_TRUE(gateway->calls_of("release").empty());
  EXPECT_FALSE(store->holds(id));
}

TEST_F(TaskRunTest, ASuspensionRightAfterThePublicationReusesTheFileOnRetry) {
  auto service = make_service();
  // exchange hands back the old value, so only the first discard suspends. The retry reaches the
  // same hook and must be left to complete.
  std::atomic<bool> once{true};
  engine->on_discard = [&](const std::string& task_id) {
    if (once.exchange(false)) service->suspend_for_account_change(task_id);
  };
  const auto id = start_batch(*service, 1)[0];
  finish(*service);
  ASSERT_EQ(live(*service, id).error_message, UNFINISHED_DOWNLOAD_MESSAGE);
  ASSERT_TRUE(store->holds(id));
  EXPECT_EQ(gateway->calls_of("release").size(), 0u);  // something was published

  const auto before = recorder->updates(id).size();
  service->retry(id);
  finish(*service);
  EXPECT_EQ(live(*service, id).status, TaskStatus::COMPLETED);
  EXPECT_EQ(engine->commands().size(), 1u);  // no second transfer
  std::vector<int> progress;
  const auto updates = recorder->updates(id);
  for (std::size_t i = before; i < updates.size(); ++i) progress.push_back(updates[i].progress);
  // No stage values between 0 and 44, and no values between 45 and 98, since there is nothing to
  // transfer: the published file is taken as it is.
  EXPECT_EQ(progress, (std::vector<int>{0, 44, 45, 98, 100}));
  // The retry still asks for an analysis before it finds that the file can be reused.
  EXPECT_EQ(gateway->calls_of("analyze").size(), 2u);
}

// Receives the signals on a thread of its own: queued deliveries, each its own copy.
TEST_F(TaskRunTest, ReceiversOnAnotherThreadGetDeepCopies) {
  auto service = make_service();
  QThread thread;
  thread.start();
  QObject receiver;
  // With the receiver living on the other thread, a signal is queued there and the lambda below
  // runs in that thread's event loop. It is connected before the tasks start, so it sees each
  // update from the first on.
  receiver.moveToThread(&thread);
  std::mutex m;
  std::vector<DownloadTask> received;
  std::atomic<bool> wrong_thread{false};
  QObject::connect(service.get(), &FunctionalTaskService::task_updated, &receiver, [&](const DownloadTask& t) {
    if (QThread::currentThread() != &thread) wrong_thread = true;
    std::lock_guard lock(m);
    received.push_back(t);
  });
  const auto ids = start_batch(*service, 1);
  finish(*service);
  // The second thread works through its queue at its own pace, so finish says nothing about it.
  // The last delivery has to be waited for separately.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(m);
    return std::any_of(received.begin(), received.end(),
                       [](const DownloadTask& t) { return t.status == TaskStatus::COMPLETED; });
  }));
  // Once the loop has ended and the thread is joined, nothing more is delivered, and the receiver
  // can be destroyed from the test's thread.
  thread.quit();
  thread.wait();
  EXPECT_FALSE(wrong_thread.load());
  std::lock_guard lock(m);
  EXPECT_EQ(received.size(), recorder->updates(ids[0]).size());
  // Changes each received copy. If a copy shared its timeline with the service's task, the live
  // one would be empty too.
  for (auto& copy : received) copy.timeline.clear();
  EXPECT_FALSE(live(*service, ids[0]).timeline.empty());
}

// A cancel that lands after the check following the analysis, then a suspension (or a
// shut-down) before the worker's next check: the cancel stands, the record stays gone.
TEST_F(TaskRunTest, ACancelBeforeTheNextStageIsNotUndoneByALaterStop) {
  for (const bool by_shutdown : {false, true}) {
    SCOPED_TRACE(by_shutdown ? "shut-down" : "suspension");
    std::atomic<bool> cancelled{false};
    std::atomic<bool> stopped{false};
    // The options are moved into the service before it exists, so the hook goes through this
    // pointer. It is filled before the batch starts, hence before the hook can be called.
    FunctionalTaskService* target = nullptr;
    auto o = options();
    o.ai_stage_delay_seconds = [] { return 1.0; };
    o.ai_stage_wait = [&](double) {
      // The first AI pause after the cancel: the worker has entered a stage since.
      if (!cancelled.load() || stopped.exchange(true)) return;
      if (by_shutdown) {
        // Must not wait: the hook runs on the worker, and a waiting shut-down would wait for the
        // very run that is calling it.
        target->shutdown(false);
      } else {
        target->suspend_for_account_change(target->task_ids().front());
      }
    };
    auto service = make_service(std::move(o));
    target = service.get();
    // Emitted on the worker between the check after the analysis and the next stage.
    QObject::connect(service.get(), &FunctionalTaskService::quota_updated, [&](const domain::QuotaSummary&) {
      // The connection names no receiver object, so the lambda runs directly on the emitting
      // worker, inside its run. exchange lets only the first quota update cancel.
      if (!cancelled.exchange(true)) target->cancel(target->task_ids().front());
    });
    const auto id = start_batch(*service, 1)[0];
    finish(*service);
    ASSERT_TRUE(cancelled.load());
    // A worker that ended at once gets the stop afterwards: it must change nothing either.
    if (!stopped.exchange(true)) {
      if (by_shutdown) {
        // Here the call comes from the test's thread with no run going, so the waiting form is
        // fine.
        service->shutdown(true);
      } else {
        service->suspend_for_account_change(id);
      }
    }
    finish(*service);
    const DownloadTask task = live(*service, id);
    EXPECT_EQ(task.status, TaskStatus::CANCELLED);
    EXPECT_FALSE(task.can_retry);
    EXPECT_FALSE(store->holds(id));
  }
}

// Pause, resume, cancel, retry, suspension and shut-down pressed at random moments while the
// workers run. Nothing may hang or crash, and no task that can still be retried may lose its
// record.
TEST_F(TaskRunTest, ControlsRacingTheWorkers) {
  // With no seed given each execution draws its own, and the trace shows it with any failure.
  // Setting the variable to that number repeats the same presses and pauses, though not the exact
  // timing of the threads.
  const char* fixed = std::getenv("VELKO_RACE_SEED");
  const unsigned seed = fixed ? static_cast<unsigned>(std::stoul(fixed)) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 40; ++round) {
    engine->script = [](const std::string& candidate, int attempt) {
      // Attempts 2, 5, 8 and so on fail for "v1", so automatic retries are mixed in with the
      // controls. Other attempts pass, and no transfer is refused for good.
      if (candidate == "v1" && attempt % 3 == 2) return ScriptedEngine::Step{.fail = TransferFailureKind::TRANSIENT};
      return ScriptedEngine::Step{.bytes = 8192, .chunks = 8};
    };
    gateway->respond = [](const std::string& id, const std::string&, bool) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return analysis_of(id, {video("v1"), video("v2", 2048, 720)});
    };
    auto o = options();
    o.batch_request_spacing_seconds = 0.001;
    auto service = make_service(std::move(o));
    const auto ids = start_batch(*service, 4);
    for (int step = 0; step < 25; ++step) {
      const std::string& id = ids[random() % ids.size()];
      // Six equal choices, but a cancel is final, so it is carried out in only a quarter of its
      // cases: 1/6 x 1/4 = 1/24, about one in 25 steps. Most tasks thus stay open to the other
      // controls.
      switch (random() % 6) {
        case 0: service->pause(id); break;
        case 1: service->resume(id); break;
        case 2: if (random() % 4 == 0) service->cancel(id); break;
        case 3: service->retry(id); break;
        case 4: service->suspend_for_account_change(id); break;
        case 5: service->start(id); break;
      }
      // Delivers queued signals in the middle of the presses at some steps and lets them pile up
      // at others.
      if (random() % 3 == 0) QCoreApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 800));
    }
    // A paused download holds its worker until resumed; shut-down stops it either way.
    if (round % 2 == 0) {
      // A resume does nothing to a task that is not paused, so all of them can get one. Without it
      // a paused task would hold its worker and the wait below would run out.
      for (const auto& id : ids) service->resume(id);
      if (!service->wait_for_idle(20.0)) {
        for (const auto& id : ids) {
          const DownloadTask t = live(*service, id);
          std::string tail;
          // Takes the last four entries at most: with 9 entries k starts at 5, with 3 at 0. The
          // size is compared first because the subtraction would wrap round on a short list.
          for (std::size_t k = t.timeline.size() > 4 ? t.timeline.size() - 4 : 0; k < t.timeline.size(); ++k) {
            tail += t.timeline[k].message + " | ";
          }
          ADD_FAILURE() << id << " " << models::to_string(t.status) << " " << models::to_string(t.stage) << " "
                        << t.progress << " " << tail;
        }
        FAIL() << "round " << round << " did not end";
      }
    }
    // Rounds 1, 5, 9 and so on wait inside the call. Rounds 3, 7, 11 shut down without waiting
    // while runs may still be going, and even rounds are already idle. The handles are waited for
    // either way.
    const auto handles = service->shutdown(round % 4 == 1);
    for (const auto& h : handles) ASSERT_TRUE(h.wait_for(20s)) << "round " << round;
    for (const auto& id : ids) {
      const DownloadTask task = live(*service, id);
      // A task that is still active after the shut-down, such as one stopped before it ran, counts
      // as well: its record is all that can bring it back.
      const bool keeps_record = (task.status == TaskStatus::FAILED && task.can_retry) || task.is_active();
      if (keeps_record && !store->holds(id)) {
        std::string lines;
        for (const auto& entry : task.timeline) lines += entry.message + " | ";
        // Tells two failures apart: a record that was deleted, and one whose file is there but
        // which the store does not report as held.
        const bool file_there = fs::exists(storage::detail::recovery_record_path(recovery_dir(), id));
        ADD_FAILURE() << "round " << round << " lost the record of a " << models::to_string(task.status)
                      << " task (file " << (file_there ? "still there, unreadable" : "gone") << "): "
                      << task.error_code << " " << lines;
      }
      // The other half of the rule: a finished task must leave no record, or a later restore would
      // bring it back.
      if (task.status == TaskStatus::CANCELLED || task.status == TaskStatus::COMPLETED) {
        EXPECT_FALSE(store->holds(id)) << "round " << round;
      }
    }
    QCoreApplication::processEvents();
    // The store belongs to the fixture and outlives the round, so it is emptied to keep kept
    // records from reaching the next service.
    real_store->clear();
  }
}

}  // namespace
}  // namespace velko::services::testing
