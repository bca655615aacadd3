#include "app/platform/instance_lock.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/lock_entries.h"
#include "support/storage_fixtures.h"

namespace velko::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` (no event loop needed) until it holds or the deadline passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class InstanceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    root = fs::path(dir.path().toStdString());
  }
  QTemporaryDir dir;
  fs::path root;
};

TEST_F(InstanceLockTest, TwoOpensInOneProcessExcludeEachOtherAndTheFileStays) {
  const fs::path file = root / "instance.lock";
  std::optional<FileLock> first = FileLock::try_acquire(file);
  ASSERT_TRUE(first && first->held());
  EXPECT_FALSE(FileLock::try_acquire(file).has_value()) << "a second open of the file is refused";
  // Another descriptor of the same file closing does not drop the lock (it would with fcntl).
  { std::ifstream other(file); }
  EXPECT_FALSE(FileLock::try_acquire(file).has_value());
  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(FileLock::try_acquire(file).has_value());
  EXPECT_TRUE(fs::exists(file));

  // Files that cannot be opened are errors, not "in use".
  EXPECT_THROW(FileLock::try_acquire(root / "missing" / "instance.lock"), std::system_error);
  fs::create_symlink(root / "elsewhere", root / "link.lock");
  EXPECT_THROW(FileLock::try_acquire(root / "link.lock"), std::system_error);
  EXPECT_FALSE(fs::exists(root / "elsewhere")) << "nothing is created through a link";
}

TEST_F(InstanceLockTest, ALockOfAnotherProcessHoldsUntilThatProcessIsKilled) {
  const QString flock = QStandardPaths::findExecutable(QStringLiteral("flock"));
  if (flock.isEmpty()) GTEST_SKIP() << "needs flock(1)";
  const fs::path file = root / "instance.lock";
  QProcess holder;
  // cat waits on its input for ever, holding the lock that flock took for it.
  holder.start(flock, {QStringLiteral("--no-fork"), QString::fromStdString(file.string()), QStringLiteral("cat")});
  ASSERT_TRUE(holder.waitForStarted(30000));
  ASSERT_TRUE(eventually([&] { return !FileLock::try_acquire(file).has_value(); }));
  InstanceLock::Options brief;
  brief.wait = 100ms;
  EXPECT_FALSE(InstanceLock::acquire({root}, brief).has_value()) << "no window lock: waited for, then refused";

  holder.kill();
  ASSERT_TRUE(holder.waitForFinished(30000));
  EXPECT_TRUE(FileLock::try_acquire(file).has_value()) << "the lock died with its process";
}

TEST_F(InstanceLockTest, ACopyWithItsWindowOpenIsRefusedAtOnceAndAClosingOneIsWaitedFor) {
  const std::vector<fs::path> folders = {root / "home" / "profile", root / "local" / "data"};
  std::optional<InstanceLock> running = InstanceLock::acquire(folders);
  ASSERT_TRUE(running.has_value());
  for (const fs::path& folder : folders) EXPECT_TRUE(fs::exists(folder / InstanceLock::LOCK_FILE_NAME)) << folder;

  std::atomic<bool> waited{false};
  InstanceLock::Options patient;
  patient.wait = 120s;
  patient.on_wait = [&] { waited = true; };
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(InstanceLock::acquire(folders, patient).has_value());
  EXPECT_FALSE(waited) << "an open window is no reason to wait";
  EXPECT_LT(std::chrono::steady_clock::now() - before, 60s);

  // Closing: the next start waits, and takes the profile once the copy has ended.
  running->window_closed();
  std::thread ending([&] {
    eventually([&] { return waited.load(); }, 120s);
    running.reset();
  });
  std::optional<InstanceLock> next = InstanceLock::acquire(folders, patient);
  ending.join();
  EXPECT_TRUE(waited);
  ASSERT_TRUE(next.has_value());
  InstanceLock::Options hasty;
  hasty.wait = 0ms;
  EXPECT_FALSE(InstanceLock::acquire(folders, hasty).has_value()) << "the new copy holds it with its window";

  // A copy that never ends is waited for only so long.
  next->window_closed();
  hasty.wait = 200ms;
  EXPECT_FALSE(InstanceLock::acquire(folders, hasty).has_value());
}

// Whatever stands at a lock's name in a folder that can be written, no copy runs there
// unlocked: the start fails and names the entry, and keeps no lock of the other folders.
TEST_F(InstanceLockTest, AnOddEntryAtALockNameFailsTheStartAndNamesIt) {
  InstanceLock::Options hasty;
  hasty.wait = 0ms;
  int number = 0;
  for (const char* name : {InstanceLock::LOCK_FILE_NAME, InstanceLock::WINDOW_LOCK_FILE_NAME}) {
    for (const testing::OddLockEntry& entry : testing::odd_lock_entries()) {
      SCOPED_TRACE(std::string(name) + " is " + entry.kind);
      const fs::path base = root / std::to_string(number++);
      const fs::path plain = base / "plain", profile = base / "profile", scratch = base / "scratch";
      fs::create_directories(scratch);

      // A copy runs; its lock file is swapped for the entry under it. The next start stays out.
      std::optional<InstanceLock> first = InstanceLock::acquire({profile});
      ASSERT_TRUE(first.has_value());
      testing::replace_with(profile / name, entry, scratch);
      try {
        EXPECT_FALSE(InstanceLock::acquire({profile}, hasty).has_value()) << "a second copy beside the first";
      } catch (const LockEntryUnusable& unusable) {
        EXPECT_EQ(unusable.entry(), profile / name);
      }
      first.reset();

      try {
        InstanceLock::acquire({plain, profile}, hasty);
        ADD_FAILURE() << "the start went on";
      } catch (const LockEntryUnusable& unusable) {
        EXPECT_EQ(unusable.entry(), profile / name);
        EXPECT_NE(std::string(unusable.what()).find((profile / name).string()), std::string::npos);
      }
      EXPECT_TRUE(InstanceLock::acquire({plain}, hasty).has_value()) << "the folder before it was let go";
      EXPECT_FALSE(fs::exists(scratch / "missing")) << "nothing is made through a link";
      EXPECT_FALSE(fs::exists(scratch / "folder" / name));
    }
  }
}

// Only a folder that cannot be written at all goes unlocked: nothing of a copy can be written
// there either.
TEST_F(InstanceLockTest, AFolderThatCannotBeWrittenIsLeftUnlocked) {
  const fs::path empty = root / "empty", odd = root / "odd", plain = root / "plain";
  fs::create_directories(empty);
  fs::create_directories(odd / InstanceLock::LOCK_FILE_NAME);
  testing::ImmutableGuard empty_guard(empty);
  testing::ImmutableGuard odd_guard(odd);
  if (!empty_guard.active() || !odd_guard.active()) GTEST_SKIP() << "chattr +i is not available here";
  std::optional<InstanceLock> first = InstanceLock::acquire({empty, odd, plain});
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(fs::exists(empty / InstanceLock::LOCK_FILE_NAME));
  InstanceLock::Options hasty;
  hasty.wait = 0ms;
  EXPECT_FALSE(InstanceLock::acquire({plain}, hasty).has_value()) << "the folder that can be written is locked";
  EXPECT_TRUE(InstanceLock::acquire({empty, odd}, hasty).has_value());
}

// The mark of an open window belongs to the lock: a start that cannot set it does not run,
// and keeps nothing.
TEST_F(InstanceLockTest, AStartWhoseWindowMarkStaysHeldIsRefused) {
  const std::vector<fs::path> folders = {root / "home" / "profile", root / "local" / "data"};
  fs::create_directories(folders[1]);
  std::optional<FileLock> mark = FileLock::try_acquire(folders[1] / InstanceLock::WINDOW_LOCK_FILE_NAME);
  ASSERT_TRUE(mark.has_value());
  InstanceLock::Options brief;
  brief.wait = 200ms;
  EXPECT_FALSE(InstanceLock::acquire(folders, brief).has_value());
  for (const fs::path& folder : folders) {
    EXPECT_TRUE(FileLock::try_acquire(folder / InstanceLock::LOCK_FILE_NAME).has_value()) << "kept " << folder;
  }
  EXPECT_TRUE(FileLock::try_acquire(folders[0] / InstanceLock::WINDOW_LOCK_FILE_NAME).has_value()) << "kept its mark";
  mark.reset();
  EXPECT_TRUE(InstanceLock::acquire(folders, brief).has_value());
}

}  // namespace
}  // namespace velko::platform
