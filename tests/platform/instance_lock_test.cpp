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
#include <thread>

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

TEST_F(InstanceLockTest, AFolderWhoseLockFileCannotBeUsedIsLeftUnlocked) {
  // A folder in place of the lock file cannot be opened for writing.
  fs::create_directories(root / "odd" / InstanceLock::LOCK_FILE_NAME);
  const std::vector<fs::path> folders = {root / "odd", root / "plain"};
  std::optional<InstanceLock> first = InstanceLock::acquire(folders);
  ASSERT_TRUE(first.has_value());
  InstanceLock::Options hasty;
  hasty.wait = 0ms;
  EXPECT_FALSE(InstanceLock::acquire({root / "plain"}, hasty).has_value()) << "the usable folder is locked";
}

}  // namespace
}  // namespace velko::platform
