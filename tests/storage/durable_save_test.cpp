// Saves that must survive a power cut: after the rename that puts the new file in place, its
// folder is synced, once per save and once per batch of recovery records.

#include <gtest/gtest.h>

#include <functional>
#include <string>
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

TEST_F(DurableSave, ABatchOfRecoveryRecordsSyncsTheFolderOnce) {
  std::vector<RecoveryRecord> batch;
  for (int n = 1; n <= 4; ++n) batch.push_back(record_of(n));
  FileStepWatch watch;
  recovery.save_batch(batch);
  EXPECT_EQ(renames_and_syncs(watch),
            (std::vector<std::string>{"rename " + id_of(1) + ".bin", "rename " + id_of(2) + ".bin",
                                      "rename " + id_of(3) + ".bin", "rename " + id_of(4) + ".bin", "sync recovery"}));
  EXPECT_EQ(recovery.load_all().size(), 4u);
}

TEST_F(DurableSave, ABatchIsKeptWholeOrNotAtAll) {
  std::vector<RecoveryRecord> batch;
  for (int n = 1; n <= 3; ++n) batch.push_back(record_of(n));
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
  recovery.save(record_of(0));
  for (std::size_t step = 1; step <= steps; ++step) {
    SCOPED_TRACE(step);
    {
      FileStepWatch watch(step, Spoil::fail_enospc);
      EXPECT_THROW(recovery.save_batch(batch), domain::RecoveryStorageError);
    }
    const std::vector<RecoveryRecord> kept = recovery.load_all();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].task_id(), id_of(0));
  }
}

}  // namespace
}  // namespace velko::storage
