// A writer process that keeps saving the sign-in token, a recovery record and the history is
// killed with SIGKILL at random moments, many times. After every kill each file must be a
// whole old or new version: it loads, holds one consistent generation, and never goes back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "app/storage/credential_store.h"
#include "app/storage/local_history.h"
#include "app/storage/recovery_store.h"
#include "support/storage_fixtures.h"

namespace velko::storage {
namespace {
namespace fs = std::filesystem;
using domain::RecoveryOwner;
using domain::RecoveryRecord;
using domain::SessionCredential;

constexpr const char* DIR_VARIABLE = "VELKO_CRASH_TEST_DIR";
constexpr const char* READY_VARIABLE = "VELKO_CRASH_TEST_READY_FD";
constexpr const char* TASK_ID = "0f8c1e2a-3b4d-4c5e-8f90-a1b2c3d4e5f6";
constexpr std::size_t HISTORY_TASKS = 120;

// The stores of one test folder, as the writer and the checker both see them.
struct Stores {
  explicit Stores(const fs::path& root)
      : credentials(root / "local" / "session.dat",
                    testing::make_file_key_protector(root / "config" / "key", std::string(ENTROPY))),
        recovery(root / "local" / "recovery",
                 testing::make_file_key_protector(root / "config" / "key", std::string(RECOVERY_ENTROPY))),
        history(root / "home" / "local_history.json") {}
  DpapiCredentialStore credentials;
  DpapiRecoveryStore recovery;
  LocalHistoryStore history;
};

// Generations are wall-clock microseconds, so they grow across writer processes.
std::int64_t generation_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t generation_of(const std::string& text, const std::string& prefix) {
  if (!text.starts_with(prefix)) return -1;
  const std::string digits = text.substr(prefix.size(), text.find('|') - prefix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

// Runs only inside the writer process started by the test below.
TEST(CrashSafety, DISABLED_WriterKeepsSaving) {
  const char* root = std::getenv(DIR_VARIABLE);
  const char* ready = std::getenv(READY_VARIABLE);
  ASSERT_TRUE(root && ready);
  Stores stores{fs::path(root)};
  const int ready_fd = std::atoi(ready);
  const std::string padding(3000, 'p');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool signalled = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string n = std::to_string(generation_now());
    stores.credentials.save(SessionCredential("token-" + n + "|" + padding));
    stores.recovery.save(RecoveryRecord::create({.task_id = TASK_ID,
                                                 .material = "material-" + n + "|" + padding,
                                                 .output_dir = "/out",
                                                 .owner = RecoveryOwner::machine(std::string(64, 'c'))}));
    std::vector<models::DownloadTask> tasks;
    for (std::size_t i = 0; i < HISTORY_TASKS; ++i) {
      models::DownloadTask task({.id = std::to_string(i), .title = "title-" + n + "|" + padding.substr(0, 200)});
      tasks.push_back(std::move(task));
    }
    stores.history.save(tasks);
    if (!signalled) {
      signalled = ::write(ready_fd, "r", 1) == 1;
    }
  }
}

struct Seen {
  std::int64_t token = -1;
  std::int64_t record = -1;
  std::int64_t history = -1;
};

// Loads every file and checks that each holds one whole generation, not older than before.
void check_files(Stores& stores, Seen& seen, int round) {
  const auto credential = stores.credentials.load();
  if (seen.token >= 0) {
    ASSERT_TRUE(credential) << "round " << round;
  }
  if (credential) {
    const std::int64_t token = generation_of(credential->reveal(), "token-");
    ASSERT_GE(token, 0) << "round " << round;
    ASSERT_EQ(credential->reveal().size(), credential->reveal().find('|') + 1 + 3000);
    ASSERT_GE(token, seen.token) << "round " << round;
    seen.token = token;
  }

  const auto records = stores.recovery.load_all();
  ASSERT_LE(records.size(), 1u);
  if (seen.record >= 0) {
    ASSERT_EQ(records.size(), 1u) << "a record was lost in round " << round;
  }
  if (!records.empty()) {
    const std::int64_t record = generation_of(records[0].material(), "material-");
    ASSERT_GE(record, 0);
    ASSERT_EQ(records[0].material().size(), records[0].material().find('|') + 1 + 3000);
    ASSERT_GE(record, seen.record) << "round " << round;
    seen.record = record;
  }

  const auto tasks = stores.history.load();
  if (seen.history >= 0) {
    ASSERT_EQ(tasks.size(), HISTORY_TASKS) << "round " << round;
  }
  if (!tasks.empty()) {
    ASSERT_EQ(tasks.size(), HISTORY_TASKS) << "round " << round;
    const std::int64_t history = generation_of(tasks[0].title, "title-");
    ASSERT_GE(history, seen.history);
    for (const auto& task : tasks) ASSERT_EQ(task.title, tasks[0].title) << "mixed generations";
    seen.history = history;
  }
}

TEST(CrashSafety, KilledWriterLeavesWholeFiles) {
  testing::StorageTempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::mt19937 random(std::random_device{}());
  Stores stores{dir.path()};
  Seen seen;
  int kills_after_ready = 0;
  constexpr int ROUNDS = 40;

  for (int round = 0; round < ROUNDS; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Everything the child needs is prepared before the fork: it only clears one flag and execs.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(DIR_VARIABLE) + "=" + dir.path().string());
    environment.push_back(std::string(READY_VARIABLE) + "=" + std::to_string(pipe_fds[1]));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const char* args[] = {self.c_str(), "--gtest_filter=CrashSafety.DISABLED_WriterKeepsSaving",
                          "--gtest_also_run_disabled_tests", nullptr};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::fcntl(pipe_fds[1], F_SETFD, 0);
      ::execve(self.c_str(), const_cast<char* const*>(args), envp.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    // Most kills land while the writer is in full swing; some already during its start.
    if (round % 5 != 4) {
      pollfd ready{pipe_fds[0], POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the writer never got going";
      ++kills_after_ready;
    }
    const int most = round % 5 != 4 ? 40000 : 600000;
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, most)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended on its own: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    check_files(stores, seen, round);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(kills_after_ready, ROUNDS - ROUNDS / 5);
  // Temporaries left by kills show that some landed in the middle of a write.
  int leftovers = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    leftovers += entry.path().extension() == ".tmp" ? 1 : 0;
  std::cout << "kills that left a temporary file behind: " << leftovers << "\n";
  EXPECT_GE(seen.token, 0);
  EXPECT_GE(seen.record, 0);
  EXPECT_GE(seen.history, 0);
}

}  // namespace
}  // namespace velko::storage
