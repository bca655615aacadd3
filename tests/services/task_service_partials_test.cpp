// The task service over the real transfer engine and the local TLS servers: what a stop leaves
// of a download for the retry after a restart, and what an ending for good takes with it.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "app/domain/recovery.h"
#include "app/domain/uuid.h"
#include "app/transfers/http_transfer.h"
#include "support/nginx_server.h"
#include "task_service_fixture.h"

namespace velko::services::testing {
namespace {

using velko::testing::file_sha256;
using velko::testing::NginxServer;
using velko::testing::ScriptedTlsServer;
using velko::testing::write_media_file;

// Not a multiple of the 65536 byte chunk size: 1048593 bytes are 16 full chunks and a last one of
// 17 bytes.
constexpr std::int64_t CLIP_SIZE = 1024 * 1024 + 17;
const std::string TITLE = "我的视频";

// Gives the names sorted and without their folder, so a whole folder can be compared with one
// expected set. A missing folder throws.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

void write_text(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the file is complete on return.
  // An empty text leaves an empty file, and an existing file is truncated.
  std::ofstream(path, std::ios::binary) << text;
}

std::string listed(const std::set<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += name + " ";
  return text;
}

// Splits at each bar and keeps empty fields, so positions stay fixed: "a||b" gives "a", "" and
// "b". After the last bar, npos minus start is larger than what is left, and substr cuts it at the
// end of the line.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto bar = line.find('|', start);
    out.push_back(line.substr(start, bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

// Takes the ticket as it is, without the "t-" prefix of video(), because the real engine appends
// it to the endpoint: the ticket "x.mp4" under "/files" is requested as "/files/x.mp4".
domain::VideoCandidate clip(const std::string& ticket) {
  return domain::VideoCandidate({.candidate_id = "v1",
                                 .ticket = domain::TransferTicket(ticket),
                                 .width = 1920,
                                 .height = 1080,
                                 .size_bytes = CLIP_SIZE});
}

// The real engine, with two holds a test may ask for: before the transfer starts, until a
// gate opens; and at the first piece of the body, until the task is stopped, so that the stop
// reaches the engine between two pieces, as a stop during a download does.
class HeldEngine : public TransferEngine, public transfers::TaskCheckpointOps {
 public:
  explicit HeldEngine(transfers::HttpTransferOptions options) : _inner(std::move(options)) {}

  transfers::TransferResult transfer(const transfers::TransferCommand& command) override {
    entered->set();
    // A null gate means no hold. The limit of 30 seconds lets a test that never opens the gate
    // fail instead of hanging.
    if (gate) gate->wait_for(30s);
    if (!hold_in_body) return _inner.transfer(command);
    // The command is const, so the hold goes into a copy. It replaces the command's own progress
    // callback, and the service therefore hears of no progress during a held run.
    transfers::TransferCommand held = command;
    // The cancel flag is captured by value, which keeps it alive as long as the callback. Once it
    // is set, the wait returns at once and the engine comes to its own check of the flag.
    held.progress = [this, cancel = command.cancel_event](std::int64_t, std::int64_t) {
      holding->set();
      if (cancel) cancel->wait_for(30s);
    };
    return _inner.transfer(held);
  }
  bool has_task_checkpoint(const fs::path& output_dir, const std::string& task_id) const override {
    // Checkpoint questions go to the same real engine that wrote the files, so its own naming and
    // metadata rules decide what counts as a partial.
    return _inner.has_task_checkpoint(output_dir, task_id);
  }
  void discard_task_checkpoint(const fs::path& output_dir, const std::string& task_id,
                               const std::string& publication_stem) const override {
    _inner.discard_task_checkpoint(output_dir, task_id, publication_stem);
  }

  // The gate and hold_in_body are read by the worker without a lock, so set both before the task
  // is started.
  std::shared_ptr<EventFlag> gate;
  bool hold_in_body = false;
  std::shared_ptr<EventFlag> entered = std::make_shared<EventFlag>();
  std::shared_ptr<EventFlag> holding = std::make_shared<EventFlag>();

 private:
  transfers::HttpTransfer _inner;
};

// One run of the program: the engine, the manager, the record store over the test's folder
// and the service, all new.
struct Program {
  // The service is declared last and so destroyed first, while the engine and gateway it uses
  // still exist.
  std::shared_ptr<HeldEngine> engine;
  std::shared_ptr<ScriptedGateway> gateway = std::make_shared<ScriptedGateway>();
  std::unique_ptr<FunctionalTaskService> service;
};

class TaskPartialsTest : public TaskServiceTest {
 protected:
  // The servers are started once for the suite and shared by its tests, so each test uses file
  // names of its own. The scripted server is built from the folder and the nginx server, which
  // fixes the order here and the reverse order of the deletes.
  static void SetUpTestSuite() {
    nginx = new NginxServer();
    served = new QTemporaryDir();
    scripted = new ScriptedTlsServer(served->path().toStdString(), *nginx);
  }
  static void TearDownTestSuite() {
    delete scripted;
    delete served;
    delete nginx;
    scripted = nullptr;
    served = nullptr;
    nginx = nullptr;
  }

  // A program whose downloads go to `endpoint`; one transfer attempt per call when `one_attempt`.
  Program start_program(const std::string& endpoint, bool one_attempt = false) {
    Program program;
    program.engine = std::make_shared<HeldEngine>(transfers::HttpTransferOptions{
        .timeout_seconds = 10.0,
        .chunk_size = 65536,
        .resolver = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; },
        .address_policy = [](const transfers::IPAddress&) { return true; },
        .ca_bundle = nginx->ca_bundle().string()});
    // The `this->` is needed: the new variable hides the method of the same name already inside
    // its own initializer.
    auto options = this->options();
    options.analysis_gateway = program.gateway;
    // With one attempt a dropped connection ends the task at once; with six the manager would try
    // again and could hide the failure a test wants to see.
    options.download_manager = std::make_shared<DownloadManager>(
        program.engine, DownloadManagerOptions{.transient_attempts = one_attempt ? 1 : 6,
                                               .retry_delays = {0.001},
                                               .sleep = [](double) {}});
    options.ticket_endpoint = endpoint;
    // A new store over the fixture's folder and key, so what one program knows of an earlier one
    // has come through the disk. The fixture's own `store` reads the same folder, which is why
    // tests can ask it whether a record is left.
    options.recovery_store = std::make_shared<storage::DpapiRecoveryStore>(
        recovery_dir(), velko::testing::make_file_key_protector(fs::path(_dir.path().toStdString()) / "key",
                                                                std::string(storage::RECOVERY_ENTROPY)));
    program.service = make_service(std::move(options));
    return program;
  }

  static void answer_with(ScriptedGateway& gateway, const std::string& ticket) {
    // The ticket is captured by value because the gateway keeps the function after this call
    // returns. First analysis and resume get the same answer.
    gateway.respond = [ticket](const std::string& id, const std::string&, bool) {
      return analysis_of(id, {clip(ticket)}, TITLE);
    };
  }

  // Waits for a logged request of `uri` that asked for `range` and got `status`.
  static bool logged(const std::string& uri, const std::string& range, const std::string& status) {
    // Polled rather than read once, because nginx writes the log entry when it has finished with
    // the request, which may be after the client has its last byte.
    return wait_until([&] {
      for (const std::string& line : nginx->access_log()) {
        const auto f = fields(line);
        // The field count is checked before the indexing, so a line that is cut short is passed
        // over. Field 3 is the requested range, field 9 the status and field 10 the URI.
        if (f.size() == 11 && f[10] == uri && f[3] == range && f[9] == status) return true;
      }
      return false;
    });
  }

  // Raw static pointers, because the suite hooks decide when the servers start and stop; a fixture
  // object lives for a single test.
  static NginxServer* nginx;
  static QTemporaryDir* served;
  static ScriptedTlsServer* scripted;
};

NginxServer* TaskPartialsTest::nginx = nullptr;
QTemporaryDir* TaskPartialsTest::served = nullptr;
ScriptedTlsServer* TaskPartialsTest::scripted = nullptr;

const domain::RecoveryOwner ACCOUNT_A = domain::RecoveryOwner::user("subject-a");

// Sets only the three fields that tell one account from another. A default snapshot, as used for
// signing out, names no subject.
domain::AccountSnapshot signed_in_as(const std::string& subject, const std::string& email) {
  domain::AccountSnapshot snapshot;
  snapshot.signed_in = true;
  snapshot.subject_id = subject;
  snapshot.display_email = email;
  return snapshot;
}

enum class Stop { SHUT_DOWN, SIGN_OUT, ANOTHER_ACCOUNT };

TEST_F(TaskPartialsTest, AStopThatKeepsTheTaskKeepsItsPartialAndTheRetryAfterARestartContinuesIt) {
  const std::vector<std::pair<std::string, Stop>> stops = {
      {"shut-down", Stop::SHUT_DOWN}, {"sign-out", Stop::SIGN_OUT}, {"another account", Stop::ANOTHER_ACCOUNT}};
  // Each round runs a program up to a held download, stops it one way, destroys it, and lets a
  // second program continue over the same folder.
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    // Cuts the name at the first space: "another account" gives "stop-another.mp4", while
    // "shut-down" has no space and is used whole. Separate names keep the access log entries of
    // the rounds apart.
    const std::string file = "stop-" + name.substr(0, name.find(' ')) + ".mp4";
    // The enum value goes into the seed, giving 3, 4 and 5, so each round serves content of its
    // own.
    write_media_file(nginx->www() / file, CLIP_SIZE, static_cast<unsigned>(stop) + 3);
    // The checks compare the whole folder, so leftovers of the previous round would break them.
    fs::remove_all(output_dir);
    fs::create_directories(output_dir);
    std::string id;
    {
      Program first = start_program(nginx->origin() + "/files");
      first.engine->hold_in_body = true;
      answer_with(*first.gateway, file);
      FunctionalTaskService& service = *first.service;
      service.set_recovery_subject(domain::QuotaScope::ACCOUNT_LIFETIME, "subject-a", "a@example.com");
      const auto created = service.create_tasks("素材 https://v.example.com/clip", output_dir);
      ASSERT_EQ(created.size(), 1u);
      id = created[0].id;
      service.start_all(created);
      // The stop must not come before the first piece of the body, or there would be no partial to
      // keep.
      ASSERT_TRUE(first.engine->holding->wait_for(20s));
      switch (stop) {
        case Stop::SHUT_DOWN:
          service.shutdown(false);
          break;
        case Stop::SIGN_OUT:
          // As the window signs out: the shown tasks are set aside, then the account goes.
          service.suspend_for_account_change(std::vector<std::string>{id});
          service.change_recovery_account(domain::AccountSnapshot{});
          break;
        case Stop::ANOTHER_ACCOUNT:
          service.change_recovery_account(signed_in_as("subject-b", "b@example.com"));
          break;
      }
      // Waiting for idle comes first because the worker may still be writing or cleaning up after
      // the stop call returns.
      ASSERT_TRUE(service.wait_for_idle(20.0));
      const DownloadTask task = live(service, id);
      EXPECT_EQ(task.status, TaskStatus::FAILED);
      EXPECT_TRUE(task.can_retry);
    }

    // What the stop left: the partial and its metadata, nothing published.
    fs::path partial;
    for (const auto& entry : fs::directory_iterator(output_dir)) {
      // extension() sees only the last suffix: "x.mp4.part" gives ".part", but its metadata
      // "x.mp4.part.meta" gives ".meta" and is skipped.
      if (entry.path().extension() == ".part") partial = entry.path();
    }
    ASSERT_FALSE(partial.empty()) << listed(names_in(output_dir));
    EXPECT_EQ(names_in(output_dir),
              (std::set<std::string>{partial.filename().string(), partial.filename().string() + ".meta"}));
    // The kept size is used again below as the start of the range request. It has to lie strictly
    // between zero and the full size, or the retry would prove nothing about continuing.
    const auto kept = fs::file_size(partial);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, static_cast<std::uintmax_t>(CLIP_SIZE));

    // The next start: everything new over the same folder and records.
    Program next = start_program(nginx->origin() + "/files");
    answer_with(*next.gateway, file);
    // The same subject as in the first program, set before the restore, since the task was created
    // under that subject.
    next.service->set_recovery_subject(domain::QuotaScope::ACCOUNT_LIFETIME, "subject-a", "a@example.com");
    const auto restored = next.service->restore_recoverable_tasks({});
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0].id, id);
    next.service->retry(id);
    // The status can become COMPLETED before the run's clean-up is over, so the wait for idle
    // below is needed before the folder is checked.
    ASSERT_TRUE(wait_until([&] { return live(*next.service, id).status == TaskStatus::COMPLETED; }))
        << live(*next.service, id).error_code;
    ASSERT_TRUE(next.service->wait_for_idle(20.0));

    // A request from the kept offset answered with 206 shows that the download was continued; a
    // fresh start would ask for no such range. With 65536 bytes kept the header reads
    // "bytes=65536-". The equal hashes then show that the two parts fit together.
    EXPECT_TRUE(logged("/files/" + file, "bytes=" + std::to_string(kept) + "-", "206"));
    EXPECT_EQ(names_in(output_dir), std::set<std::string>{TITLE + ".mp4"});
    EXPECT_EQ(file_sha256(output_dir / (TITLE + ".mp4")), file_sha256(nginx->www() / file));
  }
}

TEST_F(TaskPartialsTest, TheUsersCancelAfterASuspensionRemovesThePartials) {
  // The suspension asks the run to keep its partial and the later cancel has to override that,
  // either while the worker still holds the files or when no run is left to remove them.
  for (const bool while_stopping : {true, false}) {
    SCOPED_TRACE(while_stopping ? "cancelled while the run stops" : "cancelled after the run stopped");
    const std::string file = std::string("cancel-") + (while_stopping ? "during" : "after") + ".mp4";
    write_media_file(nginx->www() / file, CLIP_SIZE, 11);
    fs::remove_all(output_dir);
    fs::create_directories(output_dir);
    Program program = start_program(nginx->origin() + "/files");
    program.engine->hold_in_body = true;
    answer_with(*program.gateway, file);
    FunctionalTaskService& service = *program.service;
    const auto created = service.create_tasks("素材 https://v.example.com/clip", output_dir);
    const std::string id = created[0].id;
    service.start_all(created);
    ASSERT_TRUE(program.engine->holding->wait_for(20s));
    service.suspend_for_account_change(id);
    if (!while_stopping) {
      // Makes sure the run is over and did leave files, so the cancel has something to remove. In
      // the other round the cancel follows the suspension directly.
      ASSERT_TRUE(service.wait_for_idle(20.0));
      EXPECT_FALSE(names_in(output_dir).empty());
    }
    service.cancel(id);
    ASSERT_TRUE(service.wait_for_idle(20.0));
    EXPECT_EQ(live(service, id).status, TaskStatus::CANCELLED);
    EXPECT_TRUE(names_in(output_dir).empty()) << listed(names_in(output_dir));
    // The record goes as well; otherwise the next start would offer a cancelled task again.
    EXPECT_FALSE(store->holds(id));
  }
}

// The metadata of a partial notes an empty file as its reservation. The cancel removes it only
// when the task's own download could have made that name; another file of the folder stays,
// whatever stem the metadata claims beside it.
TEST_F(TaskPartialsTest, ACancelRemovesOnlyAReservationTheTasksDownloadCouldHaveMade) {
  // One reservation name written into the metadata, and whether the cancel should remove the empty
  // file of that name.
  struct Case {
    const char* name;
    std::string noted;
    std::string noted_stem;  // as an earlier build wrote it beside the name; empty: none
    bool removed;
  };
  // The task's own stem is TITLE in every case. In the last one the noted stem agrees with the
  // noted name but not with the task, so the claim in the metadata must not be enough to delete
  // the file.
  const std::vector<Case> cases = {
      {"the download's own name", TITLE + ".mp4", "", true},
      {"its numbered form", TITLE + "（1）.mp4", TITLE, true},
      {"another file of the folder", "别的视频.mp4", "别的视频", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output_dir);
    fs::create_directories(output_dir);
    Program program = start_program(nginx->origin() + "/files");
    FunctionalTaskService& service = *program.service;
    // The prefix gives the task its stem at creation. No download is started, so the files in the
    // folder are just those the test writes.
    const auto created =
        service.create_tasks("素材 https://v.example.com/clip", output_dir, {.filename_prefix = TITLE});
    ASSERT_EQ(created.size(), 1u);
    const std::string id = created[0].id;
    // The partial must carry the id the service gave the task, so it can be named only after
    // create_tasks. The long run of one letter fills the place of the hash part in the name.
    const fs::path partial = output_dir / (id + "_video_" + std::string(64, 'c') + ".mp4.part");
    write_media_file(partial, 1000, 1);
    // The JSON is put together by hand: the raw string leaves the value of reserved_name open, the
    // next piece closes it, and the brace is added when the file is written. The names go in
    // unescaped, so they must contain no quotes or backslashes.
    std::string meta =
        R"({"version": 2, "validator": "v", "total": 5000, "candidate_fingerprint": "", "reserved_name": ")" + c.noted +
        "\"";
    if (!c.noted_stem.empty()) meta += R"(, "reserved_stem": ")" + c.noted_stem + "\"";
    write_text(fs::path(partial.string() + ".meta"), meta + "}");
    write_text(output_dir / c.noted, "");

    service.cancel(id);
    ASSERT_TRUE(service.wait_for_idle(20.0));
    EXPECT_EQ(live(service, id).status, TaskStatus::CANCELLED);
    // The partial and its metadata are expected to go in each case; only the unrelated file of the
    // last case may remain.
    EXPECT_EQ(names_in(output_dir), c.removed ? std::set<std::string>{} : std::set<std::string>{c.noted})
        << listed(names_in(output_dir));
  }
}

// The engine starts after the user's cancel has already cleaned up, and the connection drops
// before the first piece: the failure overtakes the cancel, and what it left goes as well.
TEST_F(TaskPartialsTest, ACancelThatAFailureOvertookLeavesNothing) {
  write_media_file(fs::path(served->path().toStdString()) / "overtaken.mp4", CLIP_SIZE, 5);
  // The single attempt matters: the dropped connection must reach the service as the final
  // failure, not start another try.
  Program program = start_program(scripted->origin() + "/drop/0", true);
  program.engine->gate = std::make_shared<EventFlag>();
  answer_with(*program.gateway, "overtaken.mp4");
  FunctionalTaskService& service = *program.service;
  const auto created = service.create_tasks("素材 https://v.example.com/clip", output_dir);
  const std::string id = created[0].id;
  service.start_all(created);
  // Fixes the order of events: the worker is inside the engine but held at the gate, the cancel
  // runs in full, and only then does the gate let the real transfer meet the dropped connection.
  ASSERT_TRUE(program.engine->entered->wait_for(20s));
  service.cancel(id);
  program.engine->gate->set();
  ASSERT_TRUE(service.wait_for_idle(20.0));
  EXPECT_EQ(live(service, id).status, TaskStatus::CANCELLED);
  EXPECT_TRUE(names_in(output_dir).empty()) << listed(names_in(output_dir));
}

// Endings after which the task can no longer be retried, of a restored task whose earlier run
// lost its connection half-way and left a partial.
struct Ending {
  // One way for a retry to end for good: the endpoint and analysis answer the second program gets,
  // and the error code the task should end with.
  std::string name;
  bool ticket_only;  // the record holds a recovery ticket instead of the pasted material
  std::string endpoint_path;
  std::function<AnalysisResult(const std::string& request_id)> analysis;
  std::string code;
};

TEST_F(TaskPartialsTest, AnEndingForGoodDiscardsThePartials) {
  // The throwing lambdas state their return type because a body that only throws is deduced as
  // void, which a function returning AnalysisResult cannot hold. In the last case the ticket "401"
  // under "/status" makes the engine request "/status/401".
  const std::vector<Ending> endings = {
      {"no video found", false, "/files",
       [](const std::string& id) { return images_only(id); }, "MATERIAL_UNSUPPORTED"},
      {"an analysis error that cannot be retried", false, "/files",
       [](const std::string&) -> AnalysisResult { throw ClientError(ErrorCode::PROTOCOL_ERROR); }, "PROTOCOL_ERROR"},
      {"a quota error of a task without its material", true, "/files",
       [](const std::string&) -> AnalysisResult { throw ClientError(ErrorCode::DAILY_QUOTA_EXHAUSTED); },
       "DAILY_QUOTA_EXHAUSTED"},
      {"a recovery ticket the source refuses", true, "/status",
       [](const std::string& id) { return analysis_of(id, {clip("401")}, TITLE); }, "RECOVERY_SOURCE_EXPIRED"},
  };
  int n = 0;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    const std::string file = "ending-" + std::to_string(n++) + ".mp4";
    write_media_file(fs::path(served->path().toStdString()) / file, CLIP_SIZE, 21);
    fs::remove_all(output_dir);
    fs::create_directories(output_dir);
    std::string id;
    {
      // The connection drops after 300000 of the 1048593 bytes, and the single attempt leaves the
      // task failed with its partial on disk.
      Program first = start_program(scripted->origin() + "/drop/300000", true);
      answer_with(*first.gateway, file);
      FunctionalTaskService& service = *first.service;
      if (ending.ticket_only) {
        // A task without material cannot come from create_tasks, so the test writes its record
        // itself and lets the service restore it. The owner is built from the digest text the
        // service also uses.
        id = uuid::uuid4();
        real_store->save(domain::RecoveryRecord::from_ticket(
            {.task_id = id, .recovery_ticket = "rt", .output_dir = output_dir,
             .owner = domain::RecoveryOwner::machine(DIGEST_TEXT)}));
        service.restore_recoverable_tasks({});
        service.retry(id);
      } else {
        const auto created = service.create_tasks("素材 https://v.example.com/clip", output_dir);
        id = created[0].id;
        service.start_all(created);
      }
      ASSERT_TRUE(service.wait_for_idle(20.0));
      // Checks the starting point of the case: a network failure that left the partial and its
      // metadata. Without it an empty folder at the end would prove nothing.
      EXPECT_EQ(live(service, id).error_code, "NETWORK_UNSTABLE");
      EXPECT_EQ(names_in(output_dir).size(), 2u) << listed(names_in(output_dir));  // partial and metadata
    }

    Program next = start_program(nginx->origin() + ending.endpoint_path);
    // The capture by reference is enough because `next` is destroyed at the end of the round,
    // while the list of endings lives until the test is over.
    next.gateway->respond = [&](const std::string& request_id, const std::string&, bool) {
      return ending.analysis(request_id);
    };
    next.service->restore_recoverable_tasks({});
    next.service->retry(id);
    // Ending and clean-up are two steps: the task may already be inactive while its files are
    // being removed, so the idle wait has to follow.
    ASSERT_TRUE(wait_until([&] { return ended(*next.service, id); }));
    ASSERT_TRUE(next.service->wait_for_idle(20.0));
    const DownloadTask task = live(*next.service, id);
    EXPECT_EQ(task.status, TaskStatus::FAILED);
    EXPECT_EQ(task.error_code, ending.code);
    // The three effects belong together: with no retry possible, neither the record nor the
    // partial has a use any more.
    EXPECT_FALSE(task.can_retry);
    EXPECT_FALSE(store->holds(id));
    EXPECT_TRUE(names_in(output_dir).empty()) << listed(names_in(output_dir));
  }
}

// A crash after the history saved the task's ending and before the run's clean-up: the next
// start deletes the record and takes the partial, its metadata and the empty reservation it
// notes with it, but never the finished file.
TEST_F(TaskPartialsTest, ARecordOfAFinishedTaskGoesWithItsPartialsAtTheStartUpRestore) {
  // A record left behind by a finished task. When noted_is_empty is false, the metadata names the
  // finished file itself, which must survive.
  struct Case {
    const char* name;
    TaskStatus status;
    std::string record_stem;  // empty: the history task's stem counts
    std::string noted;        // the metadata's reservation
    bool noted_is_empty;
  };
  // Covers the noted name being the real result, being an unused reservation, and being
  // recognisable only through the stem of the history task because the record has none.
  const std::vector<Case> cases = {
      {"completed, the finished file noted", TaskStatus::COMPLETED, TITLE, TITLE + ".mp4", false},
      {"cancelled, an empty reservation noted", TaskStatus::CANCELLED, TITLE, TITLE + "（1）.mp4", true},
      {"completed, a record without a stem", TaskStatus::COMPLETED, "", TITLE + "（1）.mp4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(output_dir);
    fs::create_directories(output_dir);
    const std::string id = uuid::uuid4();
    // Saved straight to disk with no service running, which is the state a crash between the two
    // steps leaves.
    real_store->save(domain::RecoveryRecord::create({.task_id = id,
                                                     .material = "素材 https://v.example.com/clip",
                                                     .output_dir = output_dir,
                                                     .owner = domain::RecoveryOwner::machine(DIGEST_TEXT),
                                                     .filename_stem = c.record_stem,
                                                     .use_analysis_title = false}));
    // The title deliberately differs from the file stem, so a clean-up that derived names from the
    // title would not find the reservation.
    DownloadTask finished({.id = id, .title = "AI智能素材 01", .output_dir = output_dir});
    finished.status = c.status;
    finished.filename_stem = TITLE;
    write_media_file(output_dir / (TITLE + ".mp4"), CLIP_SIZE, 3);
    const fs::path partial = output_dir / (id + "_video_" + std::string(64, 'c') + ".mp4.part");
    write_media_file(partial, 1000, 1);
    write_text(fs::path(partial.string() + ".meta"),
               R"({"version": 2, "validator": "v", "total": 5000, "candidate_fingerprint": "", "reserved_name": ")" +
                   c.noted + "\"}");
    // Written only for an empty reservation: in the first case the noted name is the finished
    // file, and this call would truncate it to nothing.
    if (c.noted_is_empty) write_text(output_dir / c.noted, "");

    Program next = start_program(nginx->origin() + "/files");
    // The history is passed in this time, and the finished task in it is what marks the record
    // with the same id as left over.
    const auto restored = next.service->restore_recoverable_tasks({finished});
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_EQ(restored[0], finished);
    // The task comes back as history only: it is returned unchanged, and the service does not take
    // it on as one of its own.
    EXPECT_FALSE(next.service->holds_task(id));
    EXPECT_FALSE(store->holds(id));
    EXPECT_EQ(names_in(output_dir), std::set<std::string>{TITLE + ".mp4"}) << listed(names_in(output_dir));
    // The name alone would not reveal a finished file that had been emptied, so its size is
    // checked too.
    EXPECT_EQ(fs::file_size(output_dir / (TITLE + ".mp4")), static_cast<std::uintmax_t>(CLIP_SIZE));
  }
}

}  // namespace
}  // namespace velko::services::testing
