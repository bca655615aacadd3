#include "app/demo_main.h"

#include <QApplication>
#include <QDir>
#include <QThreadPool>

#include <cstdio>
#include <exception>

#include "app/ui/main_window.h"

namespace velko {

std::filesystem::path demo_history_path() {
  return std::filesystem::path(QDir::homePath().toStdString()) / ".velkoaidownloader-demo" / "local_history.json";
}

Application create_demo_application(int& argc, char** argv) {
  Application result = prepare_application(argc, argv);
  ui::MainWindow::Options options;
  options.history_path = demo_history_path();
  result.window = std::make_unique<ui::MainWindow>(nullptr, std::move(options));
  result.window->seed_review_tasks();
  return result;
}

int run_demo(int argc, char** argv) {
  static int qt_argc;
  qt_argc = argc;
  try {
    Application application = create_demo_application(qt_argc, argv);
    application.window->show();
    const int result = QCoreApplication::exec();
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
