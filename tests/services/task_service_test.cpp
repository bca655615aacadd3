// The task service without running pipelines: construction, owners, creation, restore.

#include "app/services/task_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/domain/recovery.h"
#include "app/domain/datetime.h"
#include "app/domain/text.h"
#include "app/domain/uuid.h"
#include "app/services/task_service_detail.h"
#include "support/file_steps.h"
#include "task_service_fixture.h"

namespace velko::services::testing {
namespace {

using domain::RecoveryOwner;
using domain::RecoveryRecord;

// Puts `around` before the first link and after each link's newline, so lines(2, "\n") gives an
// empty line, item0, an empty line, item1, an empty line. With the default empty `around` the text
// is one link per line, numbered from 0.
std::string lines(int count, const std::string& around = "") {
  std::string text = around;
  for (int i = 0; i < count; ++i) text += "https://v.example.com/item" + std::to_string(i) + "\n" + around;
  return text;
}

// The stem is the last run of digits in the title once trailing whitespace is dropped: "1 2" gives
// "2", and "12a" gives "download" because it does not end in a digit. Leading zeros go, but "000"
// keeps one. The 30-digit case must come back whole, which rules out a conversion through a
// built-in integer type.
TEST(TaskServiceHelpers, StemFromTitle) {
  struct Case {
    std::string title, stem;
  };
  const std::vector<Case> cases = {
      {"AI智能素材 07", "7"},
      {"AI智能素材 12  ", "12"},
      {"AI智能素材 1 2", "2"},
      {"AI智能素材 12a", "download"},
      {"AI智能素材", "download"},
      {"", "download"},
      {"AI智能素材 \xef\xbc\x90\xef\xbc\x93", "3"},  // full-width 0 and 3
      {"x 000", "0"},
      {"x 12\n", "12"},
      {"x 123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::filename_stem_from_title(c.title), c.stem) << c.title;
}

// Each run of whitespace becomes one space and both ends are trimmed. The control character \x1f
// and the ideographic space U+3000 count as whitespace here, so a title made only of such
// characters ends up empty.
TEST(TaskServiceHelpers, NormalizedAnalysisTitle) {
  EXPECT_EQ(detail::normalized_analysis_title(" \t夏日  街景\n\r素材\x1f "), "夏日 街景 素材");
  EXPECT_EQ(detail::normalized_analysis_title(" \t\n\u3000"), "");
  const std::string long_title(200, 'a');
  EXPECT_EQ(detail::normalized_analysis_title(long_title), std::string(180, 'a'));
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8, so a limit of 180 applied to bytes would
  // keep only 60 of them. The limit has to count code points, which also keeps it from cutting a
  // character in half.
  for (int i = 0; i < 200; ++i) cjk += "夏";
  EXPECT_EQ(text::utf8_length(detail::normalized_analysis_title(cjk)), 180u);
}

// Whole kilobytes and one decimal for larger units, with exact halves going to the even digit:
// 2560 bytes is 2.5 KB and shows as "2 KB", while 1536 is 1.5 KB and also shows as "2 KB". In the
// same way 1310720 bytes is 1.25 MB and shows as "1.2 MB". Zero and negative counts both give "0
// B".
TEST(TaskServiceHelpers, DownloadedSizeText) {
  const std::vector<std::pair<long long, std::string>> cases = {
      {0, "0 B"},           {-5, "0 B"},           {1023, "1023 B"},       {1024, "1 KB"},
      {1536, "2 KB"},       {2560, "2 KB"},        {1048576, "1.0 MB"},    {1310720, "1.2 MB"},
      {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"}};
  for (const auto& [bytes, text] : cases) EXPECT_EQ(detail::format_downloaded_size(bytes), text) << bytes;
}

// Finite values are clamped to 1.0 to 5.0 seconds. Infinity is not clamped to the upper end: like
// NaN, and like a source that throws, it falls back to 1.0, so a bad source cannot stall or abort
// the caller.
TEST(TaskServiceHelpers, AiPauseIsClampedAndNeverUnusable) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> cases = {
      {0.2, 1.0}, {9.0, 5.0}, {2.5, 2.5}, {inf, 1.0}, {-inf, 1.0}, {std::nan(""), 1.0}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(detail::ai_pause_seconds([value] { return value; }), expected) << value;
  }
  EXPECT_EQ(detail::ai_pause_seconds([]() -> double { throw std::runtime_error("no"); }), 1.0);
}

// Spacing that is not finite takes the default of 2.0 seconds, while a finite negative value
// becomes 0.0. Fewer than one worker becomes one. With no account set, the owner is the machine
// and the alias list holds that owner alone.
TEST_F(TaskServiceTest, ConstructionNormalisesSpacingWorkersAndOwner) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> spacing = {
      {3.5, 3.5}, {std::nan(""), 2.0}, {inf, 2.0}, {-inf, 2.0}, {-1.0, 0.0}, {0.0, 0.0}};
  for (const auto& [given, expected] : spacing) {
    // The options are moved into the service, so each round has to build a fresh set.
    auto o = options();
    o.batch_request_spacing_seconds = given;
    FunctionalTaskService service(std::move(o));
    EXPECT_EQ(service.batch_request_spacing_seconds(), expected) << given;
  }
  FunctionalTaskService defaults(FunctionalTaskService::Options{.analysis_gateway = gateway,
                                                                .download_manager = manager,
                                                                .machine_digest = digest()});
  EXPECT_EQ(defaults.batch_request_spacing_seconds(), 2.0);
  EXPECT_EQ(defaults.max_workers(), 3);
  for (int workers : {0, -5}) {
    auto o = options();
    o.max_workers = workers;
    FunctionalTaskService service(std::move(o));
    EXPECT_EQ(service.max_workers(), 1);
  }
  EXPECT_EQ(defaults.recovery_owner(), RecoveryOwner::machine(DIGEST_TEXT));
  EXPECT_EQ(defaults.recovery_owner_aliases(), std::vector<RecoveryOwner>{RecoveryOwner::machine(DIGEST_TEXT)});
}

// The trimmed subject id is the primary owner when there is one; otherwise the hashed email is.
// With both present the email key follows as a second alias. QuotaScope::NONE ignores both values,
// and two blank values fall back to the machine just the same.
TEST_F(TaskServiceTest, RecoverySubjectFollowsTheAccount) {
  auto service = make_service();
  const std::string email_key = [] {
    // "email:" + SHA-256("user@example.com")
    return std::string("email:b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514");
  }();
  const RecoveryOwner machine = RecoveryOwner::machine(DIGEST_TEXT);
  struct Case {
    QuotaScope scope;
    std::string subject, email;
    RecoveryOwner primary;
    std::vector<RecoveryOwner> aliases;
  };
  const std::vector<Case> cases = {
      {QuotaScope::SUBSCRIBER_DAILY, "  u-1 ", "user@example.com", RecoveryOwner::user("u-1"),
       {RecoveryOwner::user("u-1"), RecoveryOwner::user(email_key)}},
      {QuotaScope::ACCOUNT_LIFETIME, "", " User@Example.COM\t", RecoveryOwner::user(email_key),
       {RecoveryOwner::user(email_key)}},
      {QuotaScope::ACCOUNT_LIFETIME, "u-2", "", RecoveryOwner::user("u-2"), {RecoveryOwner::user("u-2")}},
      {QuotaScope::NONE, "u-1", "user@example.com", machine, {machine}},
      {QuotaScope::SUBSCRIBER_DAILY, "  ", "\u3000", machine, {machine}},
  };
  // One service runs through all the cases, so each call must replace the owner and aliases of the
  // call before. The NONE case, for instance, comes right after "u-2" and must leave no trace of
  // it.
  for (const Case& c : cases) {
    service->set_recovery_subject(c.scope, c.subject, c.email);
    EXPECT_EQ(service->recovery_owner(), c.primary);
    EXPECT_EQ(service->recovery_owner_aliases(), c.aliases);
  }
  // Full folding: the sharp s folds to "ss".
  service->set_recovery_subject(QuotaScope::ACCOUNT_LIFETIME, "", "STRASSE@example.com");
  const RecoveryOwner folded = service->recovery_owner();
  service->set_recovery_subject(QuotaScope::ACCOUNT_LIFETIME, "", "straße@example.com");
  EXPECT_EQ(service->recovery_owner(), folded);

  // A subject id too long for an owner leaves both fields as they were.
  EXPECT_THROW(service->set_recovery_subject(QuotaScope::ACCOUNT_LIFETIME, std::string(129, 'x'), ""),
               std::invalid_argument);
  EXPECT_EQ(service->recovery_owner(), folded);
}

// A record is stamped with the owner in force when its task is created, so the machine task has to
// be created before set_recovery_subject and the user task after it.
TEST_F(TaskServiceTest, ATaskBelongsToTheSubjectsThatOwnItsRecord) {
  auto service = make_service();
  const std::string machine_task = service->create_tasks("https://v.example.com/m1", output_dir).at(0).id;
  service->set_recovery_subject(QuotaScope::ACCOUNT_LIFETIME, "u-1", "user@example.com");
  const std::string user_task = service->create_tasks("https://v.example.com/u1", output_dir).at(0).id;
  struct Case {
    QuotaScope scope;
    std::string subject, email;
    bool user_task, machine_task;
  };
  // The user task was stored under "u-1", its primary owner, not under the email key. That is why
  // "u-2" with the same email does not own it, and why "u-1" with another email still does.
  const std::vector<Case> cases = {
      {QuotaScope::SUBSCRIBER_DAILY, "u-1", "", true, false},
      {QuotaScope::ACCOUNT_LIFETIME, " u-1 ", "other@example.com", true, false},
      {QuotaScope::ACCOUNT_LIFETIME, "u-2", "user@example.com", false, false},
      {QuotaScope::NONE, "u-1", "user@example.com", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + "/" + c.email);
    EXPECT_EQ(service->belongs_to_subject(user_task, c.scope, c.subject, c.email), c.user_task);
    EXPECT_EQ(service->belongs_to_subject(machine_task, c.scope, c.subject, c.email), c.machine_task);
    // An unknown id answers true for each subject, so a true result does not prove that the
    // service holds such a task.
    EXPECT_TRUE(service->belongs_to_subject("no-such-task", c.scope, c.subject, c.email));
  }
  // Asking changes nothing: new records still go to the signed-in account.
  EXPECT_EQ(service->recovery_owner(), RecoveryOwner::user("u-1"));
}

// The line separator U+2028 counts as blank too. Blank input is no error: the call returns an
// empty list and touches neither the store nor the listeners.
TEST_F(TaskServiceTest, BlankTextCreatesNothing) {
  auto service = make_service();
  EXPECT_TRUE(service->create_tasks(" \n\n\t\u2028 \r\n", output_dir).empty());
  EXPECT_EQ(store->saves.load(), 0);
  EXPECT_TRUE(recorder->created().empty());
  EXPECT_TRUE(service->task_ids().empty());
}

TEST_F(TaskServiceTest, BatchLimits) {
  auto o = options();
  o.recovery_store = nullptr;  // the store's own size limits are not what is tested here
  auto service = make_service(std::move(o));
  // Only lines with content count towards the limit. This text holds far more than 100 lines, but
  // just 100 of them are materials.
  EXPECT_EQ(service->create_tasks(lines(100, "\n \n"), output_dir).size(), 100u);
  try {
    service->create_tasks(lines(101, "\n"), output_dir);
    FAIL() << "101 materials accepted";
  } catch (const ClientError& error) {
    EXPECT_EQ(error.code(), ErrorCode::PROTOCOL_ERROR);
  }
  // Code points count, not bytes or UTF-16 units: U+20000 is one character.
  std::string wide;
  for (int i = 0; i < 19999; ++i) wide += "\xf0\xa0\x80\x80";
  // "h" plus 19999 wide characters makes exactly 20000 code points, which is the limit; the spaces
  // around it are trimmed before counting. The same text is 79997 bytes or 39999 UTF-16 units, so
  // counting either of those would refuse it. One more "h" makes 20001 and must throw.
  EXPECT_EQ(service->create_tasks("  h" + wide + "  ", output_dir).size(), 1u);
  EXPECT_THROW(service->create_tasks("hh" + wide, output_dir), ClientError);
  // The 100 tasks of the first batch plus the single long one. The two refused calls add nothing,
  // not even part of a batch.
  EXPECT_EQ(service->task_ids().size(), 101u);
}

// Titles number the tasks by their place in the batch, while stems count up from sequence_start,
// so the first task is titled 01 but has stem 7. The material keeps the whole trimmed line; the
// link is cut out of it and ends before the full-width comma. A line without a link still becomes
// a task, with an empty link.
TEST_F(TaskServiceTest, CreatedTasksTheirNamesAndRecords) {
  auto service = make_service();
  const auto tasks = service->create_tasks(
      "看这个https://v.example.com/a1，打开\n\n  https://v.example.com/a2  \nno link here", output_dir,
      {.sequence_start = 7});
  ASSERT_EQ(tasks.size(), 3u);
  const std::vector<std::string> titles = {"AI智能素材 01", "AI智能素材 02", "AI智能素材 03"};
  const std::vector<std::string> stems = {"7", "8", "9"};
  const std::vector<std::string> links = {"https://v.example.com/a1", "https://v.example.com/a2", ""};
  const std::vector<std::string> materials = {"看这个https://v.example.com/a1，打开", "https://v.example.com/a2",
                                              "no link here"};
  const auto records = real_store->load_all();
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(uuid::is_canonical_uuid4(tasks[i].id));
    EXPECT_EQ(tasks[i].title, titles[i]);
    EXPECT_EQ(tasks[i].filename_stem, stems[i]);
    EXPECT_EQ(tasks[i].submitted_link, links[i]);
    EXPECT_EQ(tasks[i].status, TaskStatus::QUEUED);
    EXPECT_EQ(tasks[i].stage, TaskStage::READING);
    EXPECT_EQ(tasks[i].output_dir, output_dir);
    // Records are matched by task id, so the test does not depend on the order in which load_all
    // returns them.
    const auto record = std::find_if(records.begin(), records.end(),
                                     [&](const RecoveryRecord& r) { return r.task_id() == tasks[i].id; });
    ASSERT_NE(record, records.end());
    EXPECT_EQ(record->material(), materials[i]);
    EXPECT_EQ(record->filename_stem(), stems[i]);
    EXPECT_TRUE(record->use_analysis_title());
    EXPECT_EQ(record->owner(), RecoveryOwner::machine(DIGEST_TEXT));
    EXPECT_EQ(record->expires_at() - record->created_at(), std::chrono::microseconds(std::chrono::days(7)));
    EXPECT_TRUE(record->recovery_ticket().empty());
  }
  EXPECT_EQ(recorder->created().size(), 3u);
  EXPECT_EQ(recorder->created()[1].id, tasks[1].id);

  // A start below 1 is raised to 1. A prefix of spaces counts as no prefix, so numbering still
  // applies.
  const auto zero = service->create_tasks("https://v.example.com/b", output_dir, {.sequence_start = 0});
  EXPECT_EQ(zero[0].filename_stem, "1");
  const auto blank_prefix =
      service->create_tasks("https://v.example.com/c", output_dir, {.filename_prefix = "   ", .sequence_start = 4});
  EXPECT_EQ(blank_prefix[0].filename_stem, "4");
  // A real prefix is trimmed and used as the stem of every task in the batch, without a number, so
  // both tasks get "abc".
  const auto prefixed =
      service->create_tasks("https://v.example.com/d\nhttps://v.example.com/e", output_dir, {.filename_prefix = " abc "});
  EXPECT_EQ(prefixed[0].filename_stem, "abc");
  EXPECT_EQ(prefixed[1].filename_stem, "abc");
  // A prefix chosen by the caller turns use_analysis_title off in the record; without one it is
  // on, as checked above.
  for (const auto& r : real_store->load_all()) {
    if (r.task_id() == prefixed[0].id) EXPECT_FALSE(r.use_analysis_title());
  }
}

// Neither the returned list nor the tasks handed to listeners share state with the service.
// Changing a title in one or clearing a timeline in the other must leave the held task with its
// title and its single first timeline entry.
TEST_F(TaskServiceTest, CreatedTasksAreCopies) {
  auto service = make_service();
  auto tasks = service->create_tasks("https://v.example.com/a", output_dir);
  tasks[0].title = "changed";
  auto emitted = recorder->created();
  emitted[0].timeline.clear();
  const DownloadTask held = live(*service, tasks[0].id);
  EXPECT_EQ(held.title, "AI智能素材 01");
  EXPECT_EQ(held.timeline.size(), 1u);
}

// Five links with the third save failing: records 1 and 2 are already stored, so both are deleted
// again, which makes two deletes. Tasks are registered and announced only when the whole batch is
// saved, so the failed call leaves no ids and no events.
TEST_F(TaskServiceTest, BatchIsSavedAllOrNothing) {
  auto service = make_service();
  store->fail_save_number = 3;
  EXPECT_THROW(service->create_tasks(lines(5), output_dir), domain::RecoveryStorageError);
  EXPECT_EQ(store->deleted_ids().size(), 2u);
  EXPECT_TRUE(real_store->load_all().empty());
  EXPECT_TRUE(service->task_ids().empty());
  EXPECT_TRUE(recorder->created().empty());

  auto o = options();
  // With a store that refuses to save, creation fails as well. This differs from having no store
  // at all, where tasks are created without records.
  o.recovery_store = std::make_shared<storage::UnavailableRecoveryStore>();
  auto unavailable = make_service(std::move(o));
  EXPECT_THROW(unavailable->create_tasks(lines(1), output_dir), domain::RecoveryStorageError);
  EXPECT_TRUE(unavailable->task_ids().empty());
}

TEST_F(TaskServiceTest, ABatchSyncsTheRecoveryFolderOnceAfterItsLastRecord) {
  auto o = options();
  o.recovery_store = real_store;
  auto service = make_service(std::move(o));
  std::vector<velko::testing::FileStep> steps;
  {
    // The watch sees every kind of file step, so the loop keeps only renames and folder syncs;
    // writes and syncs of single files would blur the order being checked.
    velko::testing::FileStepWatch watch;
    ASSERT_EQ(service->create_tasks(lines(5), output_dir).size(), 5u);
    for (const auto& record : watch.steps()) {
      if (record.step == velko::testing::FileStep::rename || record.step == velko::testing::FileStep::sync_directory) {
        steps.push_back(record.step);
      }
    }
  }
  // A rename is durable only once its folder is synced. One sync is enough for all five records,
  // provided it comes after the last rename; an earlier one would not cover the records that
  // follow.
  std::vector<velko::testing::FileStep> expected(5, velko::testing::FileStep::rename);
  expected.push_back(velko::testing::FileStep::sync_directory);
  EXPECT_EQ(steps, expected);
}

// A start killed while create_tasks saved its batch: the next start restores, as tasks, every
// record that was whole on disk and no other.
TEST_F(TaskServiceTest, ABatchKilledWhileSavingIsRestoredFromTheWholeRecordsAtTheNextStart) {
  struct Case {
    const char* name;
    velko::testing::FileStep step;
    int nth;  // the kill comes at the nth step of this kind, on whichever thread
  };
  using velko::testing::FileStep;
  const std::vector<Case> cases = {{"the first write", FileStep::write, 1},
                                   {"the sixth sync", FileStep::sync, 6},
                                   {"the fourth rename", FileStep::rename, 4},
                                   {"the folder's sync", FileStep::sync_directory, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records left by the case before would be counted as whole in this one, so the folder is
    // emptied first.
    real_store->clear();
    auto o = options();
    o.recovery_store = real_store;
    auto service = make_service(std::move(o));
    int seen = 0;
    std::string killed;
    {
      velko::testing::FileStepWatch watch(
          [&](const velko::testing::FileStepRecord& record) {
            // Because || stops early, `seen` counts only steps of the wanted kind. For "the fourth
            // rename", three renames pass, the fourth crashes, and writes or syncs in between do
            // not count.
            if (record.step != c.step || ++seen != c.nth) return false;
            // The record's own name, also for the steps on its temporary ".<name>.<hex>.tmp".
            killed = record.file.filename().string();
            // Cuts the temporary name back to the final one. In ".ab.bin.9f.tmp" the text ".bin."
            // starts at index 3, so six characters are taken from index 1, giving "ab.bin".
            if (killed.starts_with(".")) killed = killed.substr(1, killed.find(".bin.") + 3);
            return true;
          },
          velko::testing::Spoil::crash);
      EXPECT_THROW(service->create_tasks(lines(8), output_dir), domain::RecoveryStorageError);
    }
    // The call failed, so the running service knows none of the tasks, although records may remain
    // on disk.
    EXPECT_TRUE(service->task_ids().empty());
    service.reset();

    // Collects the task ids of finished records by removing the four characters of ".bin".
    // Temporary files end in ".tmp" and are left out, so this set is exactly what the next start
    // should bring back.
    std::set<std::string> whole;
    for (const auto& entry : fs::directory_iterator(recovery_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".bin")) whole.insert(name.substr(0, name.size() - 4));
    }
    // By the time the folder is synced all eight renames are done, so all eight records are there.
    // At the other points at least the killed record is missing; how many more are missing is left
    // open, since the step may fall on any thread.
    if (c.step == FileStep::sync_directory) {
      EXPECT_EQ(whole.size(), 8u);
    } else {
      EXPECT_LT(whole.size(), 8u);
      EXPECT_FALSE(fs::exists(recovery_dir() / killed)) << "the killed rename never happened";
    }
    // The next start gets a new store object on the same folder, so what it restores comes from
    // the disk and not from the memory of the first run.
    auto next = options();
    next.recovery_store = std::make_shared<storage::DpapiRecoveryStore>(
        recovery_dir(), velko::testing::make_file_key_protector(recovery_dir().parent_path() / "key",
                                                                std::string(storage::RECOVERY_ENTROPY)));
    auto restarted = make_service(std::move(next));
    std::set<std::string> restored;
    // The history is empty, so each task is rebuilt from its record alone. It comes back failed
    // but retryable, because its download never finished.
    for (const DownloadTask& task : restarted->restore_recoverable_tasks({})) {
      restored.insert(task.id);
      EXPECT_TRUE(restarted->holds_task(task.id));
      EXPECT_EQ(task.status, TaskStatus::FAILED);
      EXPECT_TRUE(task.can_retry);
      EXPECT_EQ(task.submitted_link.rfind("https://v.example.com/item", 0), 0u) << task.submitted_link;
    }
    // Comparing the sets checks both directions: no whole record is lost, and no half-written one
    // turns into a task.
    EXPECT_EQ(restored, whole);
  }
}

// A non-empty ticket chooses the ticket form of the record, and the material argument is then
// ignored. Both forms belong to the machine, which is also the owner of a service with no account
// set, so such a service can restore them.
RecoveryRecord stored_record(const std::string& task_id, const fs::path& dir, std::string material,
                             std::string ticket = "", std::string stem = "",
                             std::optional<OffsetDateTime> now = std::nullopt) {
  if (!ticket.empty()) {
    return RecoveryRecord::from_ticket({.task_id = task_id,
                                        .recovery_ticket = std::move(ticket),
                                        .output_dir = dir,
                                        .owner = RecoveryOwner::machine(DIGEST_TEXT),
                                        .now = now,
                                        .filename_stem = std::move(stem)});
  }
  return RecoveryRecord::create({.task_id = task_id,
                                 .material = std::move(material),
                                 .output_dir = dir,
                                 .owner = RecoveryOwner::machine(DIGEST_TEXT),
                                 .now = now,
                                 .filename_stem = std::move(stem),
                                 .use_analysis_title = true});
}

// Six records meet a history of five tasks. Four records match a history entry, one history entry
// has no record, and two records have no history, so the merged list has 5 + 2 = 7 tasks: the
// history in its own order, then the extra records.
TEST_F(TaskServiceTest, RestoreMergesRecordsIntoTheHistory) {
  const std::string a = uuid::uuid4(), b = uuid::uuid4(), done = uuid::uuid4(), quota = uuid::uuid4(),
                    network = uuid::uuid4(), active = uuid::uuid4(), untouched = uuid::uuid4();
  // One hour back keeps every record well inside its seven days. Record b is saved before a but
  // dated a minute later, so the order a, b in the result can come only from the dates and not
  // from the order of saving.
  const auto base = OffsetDateTime::now() - std::chrono::hours(1);
  real_store->save(stored_record(b, output_dir, "https://v.example.com/b", "", "", base + std::chrono::minutes(2)));
  real_store->save(stored_record(a, output_dir, "", "ticket-a", "", base + std::chrono::minutes(1)));
  real_store->save(stored_record(done, output_dir, "https://v.example.com/d", "", "", base));
  real_store->save(stored_record(quota, output_dir, "https://v.example.com/q", "", "", base));
  real_store->save(stored_record(network, output_dir, "https://v.example.com/n", "", "", base));
  real_store->save(stored_record(active, output_dir, "https://v.example.com/x", "", "", base));

  std::vector<DownloadTask> history;
  auto add = [&](const std::string& id, const std::string& title, TaskStatus status, std::string code = "") {
    // The history names a different folder from the records, which shows later that the record's
    // output_dir wins in the merged task.
    DownloadTask t({.id = id, .title = title, .output_dir = "/elsewhere"});
    t.status = status;
    t.error_code = std::move(code);
    t.error_message = "old";
    history.push_back(t);
  };
  add(done, "AI智能素材 01", TaskStatus::COMPLETED);
  add(quota, "AI智能素材 02", TaskStatus::FAILED, "DAILY_QUOTA_EXHAUSTED");
  add(network, "AI智能素材 03", TaskStatus::FAILED, "NETWORK_UNSTABLE");
  add(active, "AI智能素材 14", TaskStatus::ACTIVE);
  history.back().stage = TaskStage::DOWNLOADING;
  history.back().progress = 61;
  add(untouched, "AI智能素材 05", TaskStatus::FAILED, "NETWORK_UNSTABLE");

  auto service = make_service();
  const auto merged = service->restore_recoverable_tasks(history);
  ASSERT_EQ(merged.size(), 7u);
  EXPECT_EQ(merged[0], history[0]);  // completed: unchanged
  // A completed task needs no recovery: the service does not take it over and its leftover record
  // is deleted, while the other records stay.
  EXPECT_FALSE(service->holds_task(done));
  EXPECT_FALSE(real_store->load_all().empty());
  for (const auto& r : real_store->load_all()) EXPECT_NE(r.task_id(), done);

  // The quota failure keeps its code and message, since they still tell the user why the task
  // stopped. The network failure below is replaced by the unfinished-download error, in the
  // message and in the last timeline entry alike.
  EXPECT_EQ(merged[1].error_code, "DAILY_QUOTA_EXHAUSTED");
  EXPECT_EQ(merged[1].error_message, "old");
  EXPECT_TRUE(merged[1].can_retry);
  EXPECT_EQ(merged[1].output_dir, output_dir);
  EXPECT_EQ(merged[1].filename_stem, "2");  // from the title's digits

  EXPECT_EQ(merged[2].error_code, "LOCAL_STORAGE_ERROR");
  EXPECT_EQ(merged[2].error_message, UNFINISHED_DOWNLOAD_MESSAGE);
  EXPECT_EQ(merged[2].timeline.back().message, UNFINISHED_DOWNLOAD_MESSAGE);

  // A task still active in the history cannot be running after a restart, so it becomes failed.
  // Its stage and progress stay as they were, showing how far it got.
  EXPECT_EQ(merged[3].status, TaskStatus::FAILED);
  EXPECT_EQ(merged[3].stage, TaskStage::DOWNLOADING);
  EXPECT_EQ(merged[3].progress, 61);
  EXPECT_EQ(merged[3].filename_stem, "14");

  EXPECT_EQ(merged[4], history[4]);  // no record: untouched and unknown to the service
  EXPECT_FALSE(service->holds_task(untouched));

  // Records without history, oldest first.
  EXPECT_EQ(merged[5].id, a);
  EXPECT_EQ(merged[6].id, b);
  // With no history there is no numbered title to use. The task gets the bare title, and since
  // that has no digits its stem becomes "download".
  for (const auto& t : {merged[5], merged[6]}) {
    EXPECT_EQ(t.title, "AI智能素材");
    EXPECT_EQ(t.status, TaskStatus::FAILED);
    EXPECT_EQ(t.error_code, "LOCAL_STORAGE_ERROR");
    EXPECT_TRUE(t.can_retry);
    EXPECT_EQ(t.media.video_count, 1);
    EXPECT_EQ(t.filename_stem, "download");
    EXPECT_TRUE(service->holds_task(t.id));
  }
  EXPECT_EQ(merged[5].submitted_link, "");  // a ticket record holds no material
  EXPECT_EQ(merged[6].submitted_link, "https://v.example.com/b");
  // The merged tasks reach the caller only as the return value; restoring sends no update events.
  EXPECT_TRUE(recorder->updates().empty());
}

// The record is eight days old, one day past its lifetime, and the partial file is tied to it by
// the task id at the start of its name.
TEST_F(TaskServiceTest, RestoreSurvivesAFailingStoreAndDiscardsExpiredPartials) {
  const std::string id = uuid::uuid4();
  real_store->save(stored_record(id, output_dir, "https://v.example.com/a", "", "",
                                 OffsetDateTime::now() - std::chrono::days(8)));
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the service looks at the folder.
  std::ofstream(output_dir / (id + "_video_abc.mp4.part")) << "partial";

  store->fail_load = true;
  auto service = make_service();
  DownloadTask kept({.id = uuid::uuid4(), .title = "AI智能素材 01", .output_dir = output_dir});
  // A failed load must not cost the user the history: it comes back unchanged. The partial file
  // stays too, because without the records nothing shows that it has expired.
  EXPECT_EQ(service->restore_recoverable_tasks({kept}), std::vector<DownloadTask>{kept});
  EXPECT_TRUE(fs::exists(output_dir / (id + "_video_abc.mp4.part")));

  store->fail_load = false;
  // Once loading works, the expired record yields no task and its partial file is removed from the
  // output folder.
  EXPECT_EQ(service->restore_recoverable_tasks({}).size(), 0u);  // expired: purged by the store
  EXPECT_FALSE(fs::exists(output_dir / (id + "_video_abc.mp4.part")));
}

// A null store is a valid setup: tasks are still created, only without records, and restoring
// hands back the given history as it is.
TEST_F(TaskServiceTest, NoStoreMeansNoRecordsAndAnUnchangedHistory) {
  auto o = options();
  o.recovery_store = nullptr;
  auto service = make_service(std::move(o));
  EXPECT_EQ(service->create_tasks(lines(2), output_dir).size(), 2u);
  DownloadTask t({.id = uuid::uuid4(), .title = "x", .output_dir = output_dir});
  EXPECT_EQ(service->restore_recoverable_tasks({t}), std::vector<DownloadTask>{t});
}

}  // namespace
}  // namespace velko::services::testing
