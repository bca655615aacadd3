// Saves that must survive a power cut: after the rename that puts the new file in place, its
// folder is synced, once per save and once per batch of recovery records. A batch writes its
// records side by side and is kept whole or not at all, whatever step fails or is killed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/domain/errors.h"
#include "app/storage/credential_store.h"
#include "app/storage/local_history.h"
#include "app/storage/local_preferences.h"
#include "app/storage/recovery_store.h"
#include "support/file_steps.h"
#include "support/storage_fixtures.h"

namespace velko::storage {
namespace {
namespace fs = std::filesystem;
using domain::RecoveryOwner;
using domain::RecoveryRecord;
using testing::FileStep;
using testing::FileStepWatch;
using testing::Spoil;
using testing::StorageTempDir;

std::string id_of(int n) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "0f8c1e2a-3b4d-4c5e-8f90-%012d", n);
  return buffer;
}

RecoveryRecord record_of(int n) {
  return RecoveryRecord::create({.task_id = id_of(n),
                                 .material = "看看 https://v.example/" + std::to_string(n),
                                 .output_dir = "/out",
                                 .owner = RecoveryOwner::machine(std::string(64, 'c'))});
}

// The renames and folder syncs of a trace, as "rename <name>" and "sync <folder>".
std::vector<std::string> renames_and_syncs(const FileStepWatch& watch) {
  std::vector<std::string> out;
  for (const auto& record : watch.steps()) {
    if (record.step == FileStep::rename) out.push_back("rename " + record.path.filename().string());
    if (record.step == FileStep::sync_directory) out.push_back("sync " + record.path.filename().string());
  }
  return out;
}

class DurableSave : public ::testing::Test {
 protected:
  StorageTempDir dir;
  fs::path recovery_folder = dir / "local" / "recovery";
  DpapiRecoveryStore recovery{recovery_folder,
                              testing::make_file_key_protector(dir / "config" / "key", std::string(RECOVERY_ENTROPY))};
};

TEST_F(DurableSave, EverySyncedSaveSyncsItsFolderAfterTheRename) {
  DpapiCredentialStore credentials(dir / "local" / "session.dat",
                                   testing::make_file_key_protector(dir / "config" / "key", std::string(ENTROPY)));
  LocalHistoryStore history(dir / "home" / "local_history.json");
  LocalPreferencesStore preferences(dir / "home" / "preferences.json");
  struct Case {
    const char* name;
    std::function<void()> save;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"token", [&] { credentials.save(domain::SessionCredential("token")); }, {"rename session.dat", "sync local"}},
      {"recovery record", [&] { recovery.save(record_of(1)); }, {"rename " + id_of(1) + ".bin", "sync recovery"}},
      {"history", [&] { history.save({models::DownloadTask()}); }, {"rename local_history.json", "sync home"}},
      // The preferences file is written unsynced, as before.
      {"preferences", [&] { preferences.save_output_dir(dir / "out"); }, {"rename preferences.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileStepWatch watch;
    c.save();
    EXPECT_EQ(renames_and_syncs(watch), c.expected);
  }
}

constexpr int BATCH = 10;

std::vector<RecoveryRecord> batch_of_records() {
  std::vector<RecoveryRecord> batch;
  for (int n = 1; n <= BATCH; ++n) batch.push_back(record_of(n));
  return batch;
}

// The record a step belongs to: "<id>.bin" for the target and for its ".<id>.bin.<hex>.tmp".
std::string record_name_of(const testing::FileStepRecord& record) {
  std::string name = record.file.filename().string();
  if (name.starts_with(".") && name.ends_with(".tmp")) name = name.substr(1, name.find(".bin.") + 3);
  return name;
}

// The steps of one record's write, and the folder's sync after them.
struct Target {
  FileStep step;
  int record;  // 0: the folder
};

std::vector<Target> every_step_of_the_batch() {
  std::vector<Target> targets;
  for (int n = 1; n <= BATCH; ++n) {
    for (FileStep step : {FileStep::create, FileStep::write, FileStep::sync, FileStep::close, FileStep::rename})
      targets.push_back({step, n});
  }
  targets.push_back({FileStep::sync_directory, 0});
  return targets;
}

std::string describe(const Target& target) {
  return std::string(testing::file_step_name(target.step)) + " of " +
         (target.record ? "record " + std::to_string(target.record) : std::string("the folder"));
}

FileStepWatch::Choice choose(const Target& target) {
  return [target](const testing::FileStepRecord& record) {
    if (record.step != target.step) return false;
    return target.record == 0 || record_name_of(record) == id_of(target.record) + ".bin";
  };
}

// The records are written side by side, yet each is synced before its rename, and the folder
// is synced once, after every rename and before the save returns.
TEST_F(DurableSave, ABatchOfRecoveryRecordsIsOnDiskWhenTheSaveReturns) {
  const std::vector<RecoveryRecord> batch = batch_of_records();
  std::mutex lock;
  std::condition_variable second_sync;
  std::vector<testing::FileStepRecord> steps;
  std::map<std::thread::id, fs::path> open_files;
  std::set<std::thread::id> syncing_threads;
  bool side_by_side = false;
  bool waited = false;
  {
    const platform::ScopedFileStepHook hook([&](FileStep step, const fs::path& path) {
      std::unique_lock guard(lock);
      if (step == FileStep::create) open_files[std::this_thread::get_id()] = path;
      steps.push_back({step, path, path.empty() ? open_files[std::this_thread::get_id()] : path});
      if (step == FileStep::sync) {
        // The first sync waits until a second thread syncs too: the records really are written
        // side by side (a save one after another never gets past this).
        syncing_threads.insert(std::this_thread::get_id());
        if (syncing_threads.size() >= 2) {
          side_by_side = true;
          second_sync.notify_all();
        } else if (!waited) {
          waited = true;
          second_sync.wait_for(guard, std::chrono::seconds(60), [&] { return side_by_side; });
        }
      }
      if (step == FileStep::rename && path.filename() == id_of(BATCH) + ".bin") {
        // A save that returned before its workers ended would miss this rename below.
        guard.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    recovery.save_batch(batch);
  }
  const std::lock_guard guard(lock);
  EXPECT_TRUE(side_by_side);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().step, FileStep::sync_directory) << "the folder is synced last";
  EXPECT_EQ(steps.back().path, recovery_folder);
  EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const auto& r) { return r.step == FileStep::sync_directory; }),
            1);
  for (int n = 1; n <= BATCH; ++n) {
    SCOPED_TRACE(n);
    const std::string name = id_of(n) + ".bin";
    std::vector<FileStep> own;
    for (const auto& record : steps) {
      if (record_name_of(record) == name) own.push_back(record.step);
    }
    EXPECT_EQ(own, (std::vector<FileStep>{FileStep::create, FileStep::write, FileStep::sync, FileStep::close,
                                          FileStep::rename}));
    EXPECT_TRUE(fs::is_regular_file(recovery_folder / name));
  }
  EXPECT_EQ(testing::list_names(recovery_folder).size(), static_cast<std::size_t>(BATCH)) << "no temporary is left";
  EXPECT_EQ(recovery.load_all(), batch);
}

// A failing disk at any step of any record, or at the folder's sync: one failure, and none of
// the batch's records (nor a temporary) is left beside the record that was there before.
TEST_F(DurableSave, ABatchIsKeptWholeOrNotAtAll) {
  const std::vector<RecoveryRecord> batch = batch_of_records();
  std::size_t steps = 0;
  {
    StorageTempDir other;
    DpapiRecoveryStore clean(other / "recovery",
                             testing::make_file_key_protector(other / "config" / "key", std::string(RECOVERY_ENTROPY)));
    clean.save(record_of(0));  // the key file exists before the steps are counted
    FileStepWatch watch;
    clean.save_batch(batch);
    steps = watch.steps().size();
  }
  ASSERT_EQ(steps, static_cast<std::size_t>(BATCH * 5 + 1));
  recovery.save(record_of(0));
  const std::vector<std::string> before = testing::list_names(recovery_folder);
  const auto check_nothing_kept = [&] {
    EXPECT_EQ(testing::list_names(recovery_folder), before);
    const std::vector<RecoveryRecord> kept = recovery.load_all();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].task_id(), id_of(0));
  };
  // Whichever step comes n-th, on whichever thread.
  for (std::size_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE(step);
    {
      FileStepWatch watch(step, Spoil::fail_enospc);
      EXPECT_THROW(recovery.save_batch(batch), domain::RecoveryStorageError);
    }
    check_nothing_kept();
  }
  // Each step of each record by name.
  for (Spoil spoil : {Spoil::fail_eio, Spoil::fail_enospc}) {
    for (const Target& target : every_step_of_the_batch()) {
      SCOPED_TRACE(std::string(testing::spoil_name(spoil)) + " at the " + describe(target));
      {
        FileStepWatch watch(choose(target), spoil);
        EXPECT_THROW(recovery.save_batch(batch), domain::RecoveryStorageError);
        EXPECT_TRUE(watch.spoiled());
      }
      check_nothing_kept();
    }
  }
}

// A kill at any step of any record, or at the folder's sync: no clean-up runs, and every record
// of the batch is whole or absent (at most a temporary file is left), never torn. A fresh store
// finds exactly the whole ones.
TEST_F(DurableSave, AKilledBatchLeavesEachRecordWholeOrAbsent) {
  const std::vector<RecoveryRecord> batch = batch_of_records();
  const RecoveryRecord before = record_of(0);
  recovery.save(before);
  for (const Target& target : every_step_of_the_batch()) {
    SCOPED_TRACE("killed at the " + describe(target));
    {
      FileStepWatch watch(choose(target), Spoil::crash);
      EXPECT_THROW(recovery.save_batch(batch), domain::RecoveryStorageError);
      EXPECT_TRUE(watch.spoiled());
    }
    std::vector<RecoveryRecord> whole = {before};
    for (const std::string& name : testing::list_names(recovery_folder)) {
      if (name.ends_with(".tmp")) {
        EXPECT_TRUE(name.starts_with(".")) << name;
        continue;
      }
      const auto n = std::find_if(batch.begin(), batch.end(),
                                  [&](const RecoveryRecord& r) { return r.task_id() + ".bin" == name; });
      if (n != batch.end()) whole.push_back(*n);
    }
    // The step that was killed never happened: its record is not renamed into place.
    if (target.record != 0 && target.step != FileStep::sync_directory) {
      EXPECT_FALSE(fs::exists(recovery_folder / (id_of(target.record) + ".bin")));
    }
    if (target.step == FileStep::sync_directory) EXPECT_EQ(whole.size(), batch.size() + 1);
    DpapiRecoveryStore next_start(recovery_folder,
                                  testing::make_file_key_protector(dir / "config" / "key", std::string(RECOVERY_ENTROPY)));
    std::vector<RecoveryRecord> loaded = next_start.load_all();
    const auto by_id = [](const RecoveryRecord& a, const RecoveryRecord& b) { return a.task_id() < b.task_id(); };
    std::sort(loaded.begin(), loaded.end(), by_id);
    std::sort(whole.begin(), whole.end(), by_id);
    EXPECT_EQ(loaded, whole) << "every record file left is whole";
    // Back to the one record before the next round.
    for (const RecoveryRecord& record : batch) next_start.delete_record(record.task_id());
    for (const std::string& name : testing::list_names(recovery_folder)) {
      if (name.ends_with(".tmp")) fs::remove(recovery_folder / name);
    }
  }
}

}  // namespace
}  // namespace velko::storage
