#pragma once

// The way into the program: prepares Qt for the Chinese interface, builds the application
// object, the production services and the main window, runs the event loop and shuts down.

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/platform/instance_lock.h"
#include "app/runtime/composition.h"

class QApplication;
class QCoreApplication;
class QMessageBox;
class QTranslator;

namespace velko {

namespace ui {
class MainWindow;
}

// What create_application hands back. The application object is the running one when there
// was one (then `owned_app` is empty).
struct Application {
  QApplication* app = nullptr;
  std::unique_ptr<QApplication> owned_app;
  // Held from before the services and the window read the profile until they have gone.
  std::optional<platform::InstanceLock> instance_lock;
  std::shared_ptr<runtime::DesktopServices> services;
  std::unique_ptr<ui::MainWindow> window;

  Application() = default;
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  // The window goes first, then the services, then the profile lock, then an application
  // object made here.
  ~Application();
};

// Another running copy holds the profile; nothing of it was read or written.
class ProfileInUse : public std::runtime_error {
 public:
  ProfileInUse() : std::runtime_error("the profile is in use by another copy") {}
};

// Test seams of the entry; production leaves all of them empty.
struct MainOptions {
  // Builds the services; empty means create_desktop_services().
  std::function<runtime::DesktopServices()> create_services;
  // Runs a start-up message box (the failure, or the note that the program already runs) in
  // place of its exec(); empty means exec().
  std::function<void(QMessageBox& box)> run_box;
  // Called once when the start begins to wait for a copy on the same profile that is closing.
  std::function<void()> on_profile_wait;
};

inline constexpr char DESKTOP_FILE_NAME[] = "Velko.VelkoAiDownloader";
// How long the end of a run waits for the closing thread and the background calls before it
// leaves without running destructors beside them.
inline constexpr std::chrono::milliseconds CLOSE_WAIT{5000};
inline constexpr char16_t STARTUP_FAILURE_TITLE[] = u"VelkoAiDownloader 无法启动";
// Followed by the path of what stands at the lock's name of a profile folder.
inline constexpr char16_t PROFILE_LOCK_UNUSABLE_MESSAGE[] = u"用户数据锁定失败，请删除或移走以下项目后重新启动：";
inline constexpr char16_t ALREADY_RUNNING_TITLE[] = u"VelkoAiDownloader";
inline constexpr char16_t ALREADY_RUNNING_MESSAGE[] = u"VelkoAiDownloader 已在运行，请使用已打开的窗口。";
// The exit code of a start refused because another copy runs on the same profile.
inline constexpr int ALREADY_RUNNING_EXIT_CODE = 2;
// How long a start waits for a copy on the same profile whose window has closed to end: its
// history write, then at most CLOSE_WAIT for its closing thread and CLOSE_WAIT for the pool.
inline constexpr std::chrono::milliseconds PROFILE_WAIT{15000};

// Qt's default locale becomes Chinese (China); nothing else changes.
void configure_chinese_locale();
// Qt's own Chinese texts; the translator installed once (remembered on the application
// object), or nullptr when the catalogue cannot be loaded.
QTranslator* install_qt_chinese_translation(QCoreApplication* app);
// What the program and the offline demo share before their window: locale, application
// object, translation, names, palette, stylesheet and icon (no services, no window yet).
// `argc` must outlive the application object.
Application prepare_application(int& argc, char** argv);
// The folders of the program's profile: the history and preferences, the token and the
// recovery records.
std::vector<std::filesystem::path> profile_folders();
// Takes the profile (ProfileInUse when another copy has it, platform::LockEntryUnusable when
// its lock cannot be taken), then composes the services and builds the window into the
// prepared `application`.
void build_application(Application& application, const MainOptions& options = {});
// prepare_application, then build_application.
Application create_application(int& argc, char** argv, const MainOptions& options = {});
// The profile lock of `folders`, for the program and the demo alike; ProfileInUse when
// another copy has it, platform::LockEntryUnusable when a lock cannot be taken.
platform::InstanceLock lock_profile(const std::vector<std::filesystem::path>& folders,
                                    const std::function<void()>& on_wait = {});
// The whole run; its result is the process exit code: 1 after a start-up failure,
// ALREADY_RUNNING_EXIT_CODE when another copy runs on the same profile.
int run_main(int argc, char** argv, MainOptions options = {});

}  // namespace velko
