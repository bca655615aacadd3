/*
 * Starts the demo: prepares the application, locks the demo profile, builds a window without
 * services, and runs the event loop until it ends. A profile already in use leads to a message and
 * its own exit code; other exceptions are printed to stderr and give 1.
 */
#include "app/demo_main.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QThreadPool>

#include <cstdio>
#include <exception>

#include "app/ui/main_window.h"

namespace velko {

namespace {

// Takes the demo's profile, then builds its window into the prepared application.
void build_demo_application(Application& application) {
  // The lock comes before the window, so a second demo fails here with ProfileInUse before it
  // opens the history.
  application.instance_lock = lock_profile({demo_history_path().parent_path()});
  ui::MainWindow::Options options;
  options.history_path = demo_history_path();
  application.window = std::make_unique<ui::MainWindow>(nullptr, std::move(options));
  application.window->seed_review_tasks();
}

}  // namespace

std::filesystem::path demo_history_path() {
  return std::filesystem::path(QDir::homePath().toStdString()) / ".velkoaidownloader-demo" / "local_history.json";
}

Application create_demo_application(int& argc, char** argv) {
  Application result = prepare_application(argc, argv);
  build_demo_application(result);
  return result;
}

int run_demo(int argc, char** argv) {
  // QApplication keeps a reference to argc, so the count needs storage that outlives the
  // application object; a static provides it.
  static int qt_argc;
  qt_argc = argc;
  try {
    Application application = prepare_application(qt_argc, argv);
    try {
      build_demo_application(application);
    } catch (const ProfileInUse&) {
      // Caught inside the outer try because the message box needs the prepared application to be
      // still alive.
      QMessageBox box(QMessageBox::Information, QString::fromUtf16(ALREADY_RUNNING_TITLE),
                      QString::fromUtf16(ALREADY_RUNNING_MESSAGE), QMessageBox::Ok);
      box.setTextFormat(Qt::PlainText);
      box.exec();
      return ALREADY_RUNNING_EXIT_CODE;
    }
    application.window->show();
    const int result = QCoreApplication::exec();
    application.instance_lock->window_closed();
    // Waits for pool tasks for at most CLOSE_WAIT, so a stuck task cannot hold up the exit here
    // without limit.
    QThreadPool::globalInstance()->waitForDone(static_cast<int>(CLOSE_WAIT.count()));
    return result;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "velko_demo: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "velko_demo: start-up failed\n");
  }
  return 1;
}

}  // namespace velko
