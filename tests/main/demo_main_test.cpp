#include <QApplication>
#include <QByteArray>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/demo_main.h"
#include "app/platform/instance_lock.h"
#include "app/models/task_state.h"
#include "app/storage/local_history.h"
#include "app/theme/theme.h"
#include "app/ui/main_window.h"

namespace velko {
namespace {

namespace fs = std::filesystem;
using models::TaskStage;
using models::TaskStatus;

// HOME points at a fresh temporary folder for the test's life.
class DemoStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_dir.isValid());
    saved_home = qgetenv("HOME");
    qputenv("HOME", home_dir.path().toUtf8());
    home = fs::path(home_dir.path().toStdString());
  }
  void TearDown() override { qputenv("HOME", saved_home); }

  Application start() {
    static int argc = 1;
    static char name[] = "velko_demo";
    static char* argv[] = {name, nullptr};
    return create_demo_application(argc, argv);
  }

  // Every file under HOME, relative to it.
  std::vector<fs::path> files_in_home() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
      if (entry.is_regular_file()) out.push_back(fs::relative(entry.path(), home));
    }
    return out;
  }

  QTemporaryDir home_dir;
  QByteArray saved_home;
  fs::path home;
};

TEST_F(DemoStartupTest, BuildsTheDemoWindowWithTheSampleTasksOnItsOwnHistory) {
  EXPECT_EQ(demo_history_path(), home / ".velkoaidownloader-demo" / "local_history.json");
  {
    Application demo = start();
    ASSERT_NE(demo.window, nullptr);
    EXPECT_EQ(demo.app, qobject_cast<QApplication*>(QCoreApplication::instance())) << "the running object is reused";
    EXPECT_EQ(demo.services, nullptr);
    EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("VelkoAiDownloader"));
    EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("Velko"));
    EXPECT_EQ(demo.app->styleSheet(), ui::APP_STYLESHEET);
    EXPECT_FALSE(QApplication::windowIcon().isNull());

    ui::MainWindow& w = *demo.window;
    EXPECT_TRUE(w.is_demo());
    const auto tasks = w.tasks();
    ASSERT_EQ(tasks.size(), 3u);
    const TaskStage stages[] = {TaskStage::DOWNLOADING, TaskStage::COMPLETED, TaskStage::MATCHING};
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      EXPECT_EQ(tasks[i].title, "AI智能素材 0" + std::to_string(i + 1));
      EXPECT_EQ(tasks[i].stage, stages[i]);
    }
    EXPECT_EQ(tasks[0].progress, 68);
    EXPECT_EQ(w.current_batch_task_ids().size(), 3u);
    ASSERT_TRUE(w.flush_history());
  }
  // Only the demo folder was written: nothing in the real history folder.
  EXPECT_FALSE(fs::exists(home / ".velkoaidownloader"));
  const auto stored = storage::LocalHistoryStore(demo_history_path()).load();
  EXPECT_EQ(stored.size(), 3u);
  for (const fs::path& file : files_in_home()) {
    const std::string name = file.filename().string();
    if (name == "local_history.json" || name == "preferences.json") {
      EXPECT_EQ(*file.begin(), fs::path(".velkoaidownloader-demo")) << file;
    }
  }

  // A second start on the same home shows that history and seeds nothing more.
  Application again = start();
  // A third one while it runs touches nothing of it.
  EXPECT_THROW(start(), ProfileInUse);
  const auto tasks = again.window->tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].status, TaskStatus::FAILED) << "a task active at the last close is interrupted";
  EXPECT_EQ(tasks[1].status, TaskStatus::COMPLETED);
  EXPECT_TRUE(again.window->current_batch_task_ids().empty());
}

// The demo keeps to the program's rule on its own profile: a folder at its lock's name fails
// the start, and nothing of the profile is written.
TEST_F(DemoStartupTest, AFolderAtTheLockFailsTheStart) {
  const fs::path lock = demo_history_path().parent_path() / platform::InstanceLock::LOCK_FILE_NAME;
  fs::create_directories(lock);
  try {
    start();
    ADD_FAILURE() << "the demo started";
  } catch (const platform::LockEntryUnusable& unusable) {
    EXPECT_EQ(unusable.entry(), lock);
  }
  EXPECT_TRUE(files_in_home().empty());
}

}  // namespace
}  // namespace velko
