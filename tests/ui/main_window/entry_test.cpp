/*
 * Drives the program's entry, run_main and create_application, inside the test process and checks
 * how a start ends: with a built window, or with one message box and an exit code. run() passes in
 * a function that composes the services and a hook that records boxes, so a test decides how
 * composition fails and reads the outcome from failures. LOCALAPPDATA points into the fixture's
 * folder while a test runs. The style sheet and the default locale are process-wide, which is why
 * several tests reset them at their end.
 */
#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>

#include <filesystem>
#include <string>

#include "app/main.h"
#include "app/ui/main_window.h"
#include "support/lock_entries.h"
#include "ui/main_window/window_fixture.h"

namespace velko::testing {
namespace {

using ui::testing::WindowTest;

class EntryTest : public WindowTest {
 protected:
  // The entry composes the fixture's services over the scripted gateway.
  MainOptions composing_options() {
    MainOptions options;
    // This runs when the entry composes, not here: make_services() has to come before session and
    // task_service are handed over. It captures the fixture by pointer, so the options must not be
    // used after the test.
    options.create_services = [this] {
      make_services();
      return runtime::DesktopServices(session, task_service, nullptr);
    };
    return options;
  }

  // The profile's local data folder too goes to the test's own folder.
  void SetUp() override {
    // The base goes first, since root is used below. The old value is copied into a string because
    // the pointer from getenv may not survive setenv, and a missing value is kept apart from an
    // empty one so that TearDown can unset the variable again.
    WindowTest::SetUp();
    if (const char* value = std::getenv("LOCALAPPDATA")) _old_local = value;
    ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  }
  void TearDown() override {
    // The base cleans up while LOCALAPPDATA still points to the test's folder; only then does the
    // old value return.
    WindowTest::TearDown();
    if (_old_local) {
      ::setenv("LOCALAPPDATA", _old_local->c_str(), 1);
    } else {
      ::unsetenv("LOCALAPPDATA");
    }
  }

  // Runs the entry with `compose` building the services; returns the exit code.
  int run(std::function<runtime::DesktopServices()> compose) {
    MainOptions options;
    options.create_services = std::move(compose);
    // Records the box as title|text, since a modal box would wait for a user.
    options.run_box = [this](QMessageBox& box) { failures.push_back(box.windowTitle() + "|" + box.text()); };
    // argv needs writable characters and a null pointer at its end, so the name is an array and
    // not a literal.
    char name[] = "VelkoAiDownloader";
    char* argv[] = {name, nullptr};
    return run_main(1, argv, std::move(options));
  }
  std::vector<QString> failures;

 private:
  std::optional<std::string> _old_local;
};

TEST_F(EntryTest, StartUpFailuresShowOneBoxAndExitWithOne) {
  struct Case {
    std::function<void()> raise;
    const char* message;
  };
  // The network error shows its own message, while the plain runtime_error gets the same text as a
  // configuration error, and its own words stay out of the box.
  const Case cases[] = {
      {[] { throw domain::ConfigurationError(); }, "客户端安全配置不可用"},
      {[] { throw domain::MachineIdentityError(); },
       domain::user_message(domain::ErrorCode::MACHINE_IDENTITY_UNAVAILABLE).data()},
      {[] { throw domain::ClientError(domain::ErrorCode::NETWORK_UNSTABLE); }, "网络连接不稳定，正在智能重试"},
      {[] { throw std::runtime_error("anything else"); }, "客户端安全配置不可用"},
  };
  for (const Case& c : cases) {
    failures.clear();
    // The return type is spelled out because nothing can be deduced from return {}. That line is
    // not reached, as raise() has thrown by then.
    EXPECT_EQ(run([&]() -> runtime::DesktopServices {
                c.raise();
                return {};
              }),
              1);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], QStringLiteral("VelkoAiDownloader 无法启动|") + QString::fromUtf8(c.message));
  }
}

TEST_F(EntryTest, TheMissingPublicKeyStopsTheRealComposition) {
  // No file is made at this path, so the real create_desktop_services fails by itself and the box
  // shows the text of a configuration error.
  const std::filesystem::path missing = root / "resources" / "velko_v2_public.pem";
  EXPECT_EQ(run([&] {
              velko::ApiSettings::Options settings;
              settings.public_key_path = missing;
              return runtime::create_desktop_services(velko::ApiSettings(settings));
            }),
            1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], QStringLiteral("VelkoAiDownloader 无法启动|客户端安全配置不可用"));
}

TEST_F(EntryTest, ASecondStartOnTheSameProfileComposesNothingAndSaysSo) {
  const MainOptions first = composing_options();
  int argc = 1;
  char name[] = "VelkoAiDownloader";
  char* argv[] = {name, nullptr};
  // Kept alive to the end of the test: while it exists the profile counts as in use, and run()
  // below must stop at that before it calls its function.
  Application running = create_application(argc, argv, first);
  bool composed = false;
  EXPECT_EQ(run([&] {
              composed = true;
              return runtime::DesktopServices();
            }),
            ALREADY_RUNNING_EXIT_CODE);
  EXPECT_FALSE(composed) << "nothing of the profile is touched";
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], QStringLiteral("VelkoAiDownloader|VelkoAiDownloader 已在运行，请使用已打开的窗口。"));
  qApp->setStyleSheet(QString());
  QLocale::setDefault(QLocale::c());
}

// Whatever stands at either lock of either profile folder, the start ends with the start-up
// box that names it, before anything of the profile is composed.
TEST_F(EntryTest, AnOddEntryAtAProfileLockFailsTheStartAndComposesNothing) {
  namespace fs = std::filesystem;
  const std::vector<fs::path> folders = profile_folders();
  ASSERT_EQ(folders.size(), 2u);
  int number = 0;
  for (const fs::path& folder : folders) {
    for (const char* name : {platform::InstanceLock::LOCK_FILE_NAME, platform::InstanceLock::WINDOW_LOCK_FILE_NAME}) {
      for (const testing::OddLockEntry& entry : testing::odd_lock_entries()) {
        SCOPED_TRACE(folder.string() + ": " + name + " is " + entry.kind);
        // A numbered folder for each round, so that nothing left by an earlier entry is met again.
        const fs::path scratch = root / "scratch" / std::to_string(number++);
        fs::create_directories(scratch);
        fs::create_directories(folder);
        testing::replace_with(folder / name, entry, scratch);
        failures.clear();
        bool composed = false;
        EXPECT_EQ(run([&]() -> runtime::DesktopServices {
                    composed = true;
                    // Ends a start that got this far, also with exit code 1, so the code alone
                    // does not tell it from a failed lock; composed and the text of the box do.
                    throw std::runtime_error("composed");
                  }),
                  1);
        EXPECT_FALSE(composed);
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0], QStringLiteral("VelkoAiDownloader 无法启动|用户数据锁定失败，请删除或移走以下项目后重新启动：") +
                                   QString::fromStdString((folder / name).string()));
        // Removed so that the next round finds only its own odd entry. fs::remove takes a symbolic
        // link itself, not its target.
        fs::remove(folder / name);
      }
    }
  }
  qApp->setStyleSheet(QString());
  QLocale::setDefault(QLocale::c());
}

TEST_F(EntryTest, CreateApplicationReusesTheRunningApplicationAndBuildsTheWindow) {
  const MainOptions options = composing_options();
  int argc = 1;
  char name[] = "VelkoAiDownloader";
  char* argv[] = {name, nullptr};
  Application application = create_application(argc, argv, options);
  EXPECT_EQ(application.app, qApp);
  // The test process already has its QApplication, so the entry must use that one and own none.
  EXPECT_FALSE(application.owned_app);
  EXPECT_EQ(QCoreApplication::organizationName(), QStringLiteral("Velko"));
  EXPECT_EQ(QCoreApplication::applicationName(), QStringLiteral("VelkoAiDownloader"));
  EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral("V1.23"));
  EXPECT_EQ(QLocale().language(), QLocale::Chinese);
  EXPECT_EQ(QLocale().territory(), QLocale::China);
  EXPECT_FALSE(qApp->styleSheet().isEmpty());
  EXPECT_EQ(QApplication::windowIcon().availableSizes().size(), 8);
  ASSERT_TRUE(application.window);
  EXPECT_FALSE(application.window->is_demo());
  ASSERT_TRUE(application.services);
  EXPECT_EQ(application.services->task_service, task_service);
  QTranslator* first = install_qt_chinese_translation(qApp);
  EXPECT_EQ(install_qt_chinese_translation(qApp), first) << "installed once";
  qApp->setStyleSheet(QString());
  QLocale::setDefault(QLocale::c());
}

}  // namespace
}  // namespace velko::testing
