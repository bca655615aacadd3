#pragma once

// The way into the program: prepares Qt for the Chinese interface, builds the application
// object, the production services and the main window, runs the event loop and shuts down.

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

#include "app/runtime/composition.h"

class QApplication;
class QCoreApplication;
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
  std::shared_ptr<runtime::DesktopServices> services;
  std::unique_ptr<ui::MainWindow> window;

  Application() = default;
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  // The window goes first, then the services, then an application object made here.
  ~Application();
};

// Test seams of the entry; production leaves both empty.
struct MainOptions {
  // Builds the services; empty means create_desktop_services().
  std::function<runtime::DesktopServices()> create_services;
  // Shows the start-up failure (title, message) and returns when it is closed; empty means a
  // critical message box without parent.
  std::function<void(const QString& title, const QString& message)> show_startup_failure;
};

inline constexpr char DESKTOP_FILE_NAME[] = "Velko.VelkoAiDownloader";
// How long the end of a run waits for the closing thread and the background calls before it
// leaves without running destructors beside them.
inline constexpr std::chrono::milliseconds CLOSE_WAIT{5000};
inline constexpr char16_t STARTUP_FAILURE_TITLE[] = u"VelkoAiDownloader 无法启动";

// Qt's default locale becomes Chinese (China); nothing else changes.
void configure_chinese_locale();
// Qt's own Chinese texts; the translator installed once (remembered on the application
// object), or nullptr when the catalogue cannot be loaded.
QTranslator* install_qt_chinese_translation(QCoreApplication* app);
// What the program and the offline demo share before their window: locale, application
// object, translation, names, palette, stylesheet and icon (no services, no window yet).
// `argc` must outlive the application object.
Application prepare_application(int& argc, char** argv);
// prepare_application, then the services, then the window.
Application create_application(int& argc, char** argv, const MainOptions& options = {});
// The whole run; its result is the process exit code (1 after a start-up failure).
int run_main(int argc, char** argv, MainOptions options = {});

}  // namespace velko
