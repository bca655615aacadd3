// The built program itself, started as a child process on the offscreen platform with its
// own temporary HOME and LOCALAPPDATA. Its settings are the built-in ones, whose service host
// is a reserved name that does not resolve here, so no service answers it.
//
// The program has no switches, so the test reads what it leaves behind:
// - preferences.json appears beside a seeded history: only the main window's constructor
//   writes it (the history names a folder, no preference is saved yet);
// - an unreadable stored token disappears: the account restore drops it before it asks the
//   service, and the restore is started only by the first turn of the event loop, which
//   begins after the window has been shown;
// - a thread of Qt's pool ("Thread (pooled)") exists: the restore ran off the GUI thread;
// - every pool thread then waits idle: the background calls have returned, which with no
//   reachable service means the restore failed, and the process is still running seconds
//   later, writing no token.

#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTranslator>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/main.h"
#include "app/models/task_state.h"
#include "app/platform/instance_lock.h"
#include "app/storage/local_history.h"
#include "app/storage/local_preferences.h"
#include "support/storage_fixtures.h"

namespace velko {
namespace {

namespace fs = std::filesystem;

constexpr char POOL_THREAD_NAME[] = "Thread (pooled)";
#if defined(__x86_64__)
constexpr long FUTEX_SYSCALL = 202;
#elif defined(__aarch64__)
constexpr long FUTEX_SYSCALL = 98;
#else
#error "the futex system call number of this architecture"
#endif

std::string first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The threads of the pool, each with the number of the system call it is blocked in (-1 when
// it is running or cannot be read).
std::vector<long> pool_thread_syscalls(qint64 pid) {
  std::vector<long> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    if (first_line(entry.path() / "comm") != POOL_THREAD_NAME) continue;
    long number = -1;
    try {
      number = std::stol(first_line(entry.path() / "syscall"));
    } catch (...) {
      number = -1;  // "running", or the thread has just ended
    }
    found.push_back(number);
  }
  return found;
}

// A profile of its own (HOME, LOCALAPPDATA and the XDG folders in a temporary folder) for
// the programs a test starts, and the entry probe (entry_probe.cpp) to start on it.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.isValid());
    root = fs::path(_dir.path().toStdString());
    for (const char* folder : {"home", "local", "config", "data", "cache", "runtime"}) {
      fs::create_directories(root / folder);
    }
    ::chmod((root / "runtime").c_str(), 0700);
  }

  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", QString::fromStdString((root / "home").string()));
    env.insert("LOCALAPPDATA", QString::fromStdString((root / "local").string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((root / "config").string()));
    env.insert("XDG_DATA_HOME", QString::fromStdString((root / "data").string()));
    env.insert("XDG_CACHE_HOME", QString::fromStdString((root / "cache").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString((root / "runtime").string()));
    env.remove("SSLKEYLOGFILE");
    return env;
  }

  // The folders the program keeps its profile in, under this test's HOME and LOCALAPPDATA.
  std::vector<fs::path> profile() const {
    return {root / "home" / ".velkoaidownloader", root / "local" / "Velko" / "VelkoAiDownloader"};
  }

  void start_probe(QProcess& probe) const {
    probe.setProcessEnvironment(environment());
    probe.setWorkingDirectory(QString::fromStdString(root.string()));
    probe.start(QStringLiteral(VELKO_BINARY_DIR "/tests/velko_entry_probe"), {});
    ASSERT_TRUE(probe.waitForStarted(60000)) << probe.errorString().toStdString();
  }

  struct ProbeRun {
    int exit_code = -1;
    std::string output;
  };
  ProbeRun run_probe() const {
    QProcess probe;
    start_probe(probe);
    EXPECT_TRUE(probe.waitForFinished(120000));
    return {probe.exitCode(), probe.readAllStandardOutput().toStdString()};
  }

  QTemporaryDir _dir;
  fs::path root;
};

// Whether Qt's own Chinese texts can be loaded here at all.
bool qt_chinese_catalogue_present() {
  QTranslator translator;
  return translator.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

class ExecutableTest : public ProfileTest {
 protected:
  void SetUp() override {
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("--net"), QStringLiteral("true")}) != 0) {
      GTEST_SKIP() << "needs a network namespace (root), so that nothing leaves loopback";
    }
    ProfileTest::SetUp();
  }

  void TearDown() override {
    if (process.state() != QProcess::NotRunning) {
      process.terminate();
      if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(30000);
      }
    }
  }

  void start_program() {
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(QString::fromStdString(root.string()));
    // A network namespace of its own (only a loopback that is down): the default service host
    // is looked up, and that lookup must not leave this machine.
    process.setProgram(QStringLiteral("unshare"));
    process.setArguments({QStringLiteral("--net"), QStringLiteral(VELKO_BINARY_DIR "/VelkoAiDownloader")});
    process.start();
    ASSERT_TRUE(process.waitForStarted(60000)) << process.errorString().toStdString();
  }

  // Polls until `done` holds; false when the time is up or the program has ended.
  bool wait_while_running(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
      if (process.state() == QProcess::NotRunning || timer.elapsed() > timeout_ms) return false;
      process.waitForFinished(50);  // returns early when the program ends
    }
    return process.state() != QProcess::NotRunning;
  }

  std::string output() { return process.readAll().toStdString(); }

  // The program started on a history of one finished task, and running once it has written its
  // preferences.
  void start_running_with_a_history() {
    const fs::path history = root / "home" / ".velkoaidownloader" / "local_history.json";
    models::DownloadTask done({.id = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b", .title = "t", .output_dir = root / "earlier"});
    done.status = models::TaskStatus::COMPLETED;
    storage::LocalHistoryStore(history).save({done});
    start_program();
    if (HasFatalFailure()) return;
    const fs::path preferences = history.parent_path() / "preferences.json";
    ASSERT_TRUE(wait_while_running([&] { return fs::exists(preferences); }, 120000)) << output();
  }

  QProcess process;
};

TEST_F(ExecutableTest, ShowsItsWindowAndKeepsRunningWhileTheAccountRestoreFails) {
  ASSERT_TRUE(fs::is_regular_file(VELKO_BINARY_DIR "/VelkoAiDownloader"));
  const fs::path history = root / "home" / ".velkoaidownloader" / "local_history.json";
  const fs::path preferences = history.parent_path() / "preferences.json";
  const fs::path earlier = root / "earlier";
  models::DownloadTask done({.id = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b", .title = "t", .output_dir = earlier});
  done.status = models::TaskStatus::COMPLETED;
  storage::LocalHistoryStore(history).save({done});
  const std::string history_bytes = [&] {
    std::ifstream in(history, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const fs::path token = root / "local" / "Velko" / "VelkoAiDownloader" / "session.dat";
  fs::create_directories(token.parent_path());
  std::ofstream(token, std::ios::binary) << "not a protected token";

  start_program();
  const qint64 pid = process.processId();

  // The window was built over the production services.
  ASSERT_TRUE(wait_while_running(
      [&] {
        std::error_code ec;
        if (!fs::is_regular_file(preferences, ec)) return false;
        try {
          return storage::LocalPreferencesStore(preferences).load_output_dir() == std::optional<fs::path>(earlier);
        } catch (...) {
          return false;  // being written
        }
      },
      120000))
      << output();

  // The first turn of the event loop ran the restore, on a pool thread.
  bool pool_seen = false;
  ASSERT_TRUE(wait_while_running(
      [&] {
        pool_seen = pool_seen || !pool_thread_syscalls(pid).empty();
        return pool_seen && !fs::exists(token);
      },
      120000))
      << output();

  // The calls come back (nothing answers them): every pool thread waits idle, three polls
  // running, while the program goes on.
  int idle_polls = 0;
  ASSERT_TRUE(wait_while_running(
      [&] {
        const std::vector<long> calls = pool_thread_syscalls(pid);
        bool idle = true;
        for (long call : calls) idle = idle && call == FUTEX_SYSCALL;
        idle_polls = idle ? idle_polls + 1 : 0;
        return idle_polls >= 3;
      },
      120000))
      << output();

  // Still running seconds later; no sign-in was stored and the history is as it was.
  QElapsedTimer running;
  running.start();
  while (running.elapsed() < 5000 && process.state() != QProcess::NotRunning) process.waitForFinished(100);
  EXPECT_EQ(process.state(), QProcess::Running) << output();
  EXPECT_FALSE(fs::exists(token));
  std::ifstream in(history, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), history_bytes);

  process.terminate();
  if (!process.waitForFinished(30000)) {
    process.kill();
    ASSERT_TRUE(process.waitForFinished(30000));
  }
}


// The box of a failed start comes from the application that was prepared for the window:
// Qt's button in Chinese and the program's icon, not a bare application's "OK" and no icon.
TEST_F(ProfileTest, AStartUpFailureBoxComesFromThePreparedApplication) {
  if (!qt_chinese_catalogue_present()) GTEST_SKIP() << "Qt's Chinese catalogue is not installed";
  const ProbeRun run = run_probe();
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_EQ(run.output, "compose\nbox|VelkoAiDownloader 无法启动|客户端安全配置不可用|确定|8\n");
}

// A copy whose window has closed is still finishing its work: the next start waits for it to
// end, then runs on the profile.
TEST_F(ProfileTest, AStartRightAfterACloseWaitsForTheClosingCopy) {
  std::optional<platform::InstanceLock> closing = platform::InstanceLock::acquire(profile());
  ASSERT_TRUE(closing.has_value());
  closing->window_closed();
  QProcess probe;
  start_probe(probe);
  std::string output;
  QElapsedTimer timer;
  timer.start();
  while (output.find("waiting\n") == std::string::npos && probe.state() != QProcess::NotRunning &&
         timer.elapsed() < 120000) {
    probe.waitForReadyRead(100);
    output += probe.readAllStandardOutput().toStdString();
  }
  ASSERT_EQ(output, "waiting\n") << "nothing of the profile is touched while it waits";
  closing.reset();
  ASSERT_TRUE(probe.waitForFinished(120000));
  output += probe.readAllStandardOutput().toStdString();
  EXPECT_EQ(output.substr(0, 16), "waiting\ncompose\n") << output;
  EXPECT_EQ(probe.exitCode(), 1);
}

// Two starts by the same user: the second one, while the first runs, says so and touches
// nothing; once the first was killed, its lock is gone with it.
TEST_F(ExecutableTest, ASecondStartIsRefusedWhileTheFirstRunsAndNotAfterItWasKilled) {
  start_running_with_a_history();
  if (HasFatalFailure()) return;

  const ProbeRun second = run_probe();
  EXPECT_EQ(second.exit_code, ALREADY_RUNNING_EXIT_CODE) << second.output;
  const std::string button = qt_chinese_catalogue_present() ? "确定" : "OK";
  EXPECT_EQ(second.output, "box|VelkoAiDownloader|VelkoAiDownloader 已在运行，请使用已打开的窗口。|" + button + "|8\n");
  EXPECT_EQ(process.state(), QProcess::Running);

  process.kill();
  ASSERT_TRUE(process.waitForFinished(30000));
  const ProbeRun after_kill = run_probe();
  EXPECT_EQ(after_kill.exit_code, 1);
  EXPECT_EQ(after_kill.output.substr(0, 8), "compose\n") << after_kill.output;
}

// The running program's lock files swapped for links under it: the next start does not run
// beside it but ends with the start-up box, which names the first of them.
TEST_F(ExecutableTest, AStartFindingLinksAtTheLocksFailsAndNeverRunsBesideTheFirst) {
  start_running_with_a_history();
  if (HasFatalFailure()) return;
  for (const fs::path& folder : profile()) {
    fs::remove(folder / platform::InstanceLock::LOCK_FILE_NAME);
    fs::create_symlink(root / "elsewhere", folder / platform::InstanceLock::LOCK_FILE_NAME);
  }

  const ProbeRun second = run_probe();
  EXPECT_EQ(second.exit_code, 1) << second.output;
  const std::string button = qt_chinese_catalogue_present() ? "确定" : "OK";
  EXPECT_EQ(second.output, "box|VelkoAiDownloader 无法启动|用户数据锁定失败，请删除或移走以下项目后重新启动：" +
                               (profile()[0] / platform::InstanceLock::LOCK_FILE_NAME).string() + "|" + button + "|8\n");
  EXPECT_EQ(process.state(), QProcess::Running);
  EXPECT_FALSE(fs::exists(root / "elsewhere")) << "nothing is made through a link";
}

// A profile that cannot be written at all starts unlocked, as ever: nothing of a copy can be
// kept there.
TEST_F(ProfileTest, AProfileThatCannotBeWrittenStartsUnlocked) {
  for (const fs::path& folder : profile()) fs::create_directories(folder);
  testing::ImmutableGuard home_guard(profile()[0]);
  testing::ImmutableGuard local_guard(profile()[1]);
  if (!home_guard.active() || !local_guard.active()) GTEST_SKIP() << "chattr +i is not available here";
  const ProbeRun run = run_probe();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.output.substr(0, 8), "compose\n") << run.output;
  for (const fs::path& folder : profile()) EXPECT_FALSE(fs::exists(folder / platform::InstanceLock::LOCK_FILE_NAME));
}

}  // namespace
}  // namespace velko
