#include "app/main.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QThreadPool>
#include <QTranslator>

#include <chrono>
#include <cstdlib>

#include "app/domain/errors.h"
#include "app/net/curl_common.h"
#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/main_window.h"
#include "app/ui/qt_text.h"

namespace velko {

namespace {

constexpr char TRANSLATOR_PROPERTY[] = "_velko_qt_translator";

void show_failure_box(const QString& title, const QString& message) {
  QMessageBox box(QMessageBox::Critical, title, message, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

}  // namespace

Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;

Application::~Application() {
  window.reset();
  services.reset();
  owned_app.reset();
}

void configure_chinese_locale() { QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China)); }

QTranslator* install_qt_chinese_translation(QCoreApplication* app) {
  if (app == nullptr) return nullptr;
  if (auto* known = qobject_cast<QTranslator*>(app->property(TRANSLATOR_PROPERTY).value<QObject*>())) return known;
  auto* translator = new QTranslator(app);
  if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return nullptr;
  }
  QCoreApplication::installTranslator(translator);
  app->setProperty(TRANSLATOR_PROPERTY, QVariant::fromValue<QObject*>(translator));
  return translator;
}

Application prepare_application(int& argc, char** argv) {
  Application result;
  configure_chinese_locale();
  result.app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (result.app == nullptr) {
    result.owned_app = std::make_unique<QApplication>(argc, argv);
    result.app = result.owned_app.get();
  }
  install_qt_chinese_translation(result.app);
  QCoreApplication::setOrganizationName(QStringLiteral("Velko"));
  QCoreApplication::setApplicationName(QStringLiteral("VelkoAiDownloader"));
  QCoreApplication::setApplicationVersion(QString::fromLatin1(runtime::APP_VERSION));
  QApplication::setPalette(ui::application_palette());
  result.app->setStyleSheet(ui::APP_STYLESHEET);
  QApplication::setWindowIcon(ui::application_icon());
  return result;
}

Application create_application(int& argc, char** argv, const MainOptions& options) {
  Application result = prepare_application(argc, argv);
  result.services = std::make_shared<runtime::DesktopServices>(options.create_services ? options.create_services()
                                                                                       : runtime::create_desktop_services());
  result.window = std::make_unique<ui::MainWindow>(result.services);
  return result;
}

int run_main(int argc, char** argv, MainOptions options) {
  // Before any thread exists: libcurl's global state and the environment it reads.
  net::curl::global_init();
  // The taskbar identity; on Linux the desktop entry the window belongs to.
  QGuiApplication::setDesktopFileName(QString::fromLatin1(DESKTOP_FILE_NAME));

  static int qt_argc;
  qt_argc = argc;
  Application application;
  try {
    application = create_application(qt_argc, argv, options);
  } catch (...) {
    std::unique_ptr<QApplication> fallback;
    if (QCoreApplication::instance() == nullptr) fallback = std::make_unique<QApplication>(qt_argc, argv);
    QString message;
    try {
      throw;
    } catch (const domain::ClientError& error) {
      message = ui::to_qstring(domain::user_message(error.code()));
    } catch (...) {
      message = ui::to_qstring(domain::user_message(domain::ErrorCode::CONFIGURATION_ERROR));
    }
    const QString title = QString::fromUtf16(STARTUP_FAILURE_TITLE);
    try {
      if (options.show_startup_failure) {
        options.show_startup_failure(title, message);
      } else {
        show_failure_box(title, message);
      }
    } catch (...) {
    }
    return 1;
  }

  application.window->show();
  const int result = QCoreApplication::exec();

  // The window closed its services without waiting; give their closing thread and any
  // background call a bounded time, and leave at once rather than destroy what they use.
  const bool closed = application.services->wait_for_close(CLOSE_WAIT);
  const bool idle = QThreadPool::globalInstance()->waitForDone(static_cast<int>(CLOSE_WAIT.count()));
  if (!closed || !idle) std::_Exit(result);
  return result;
}

}  // namespace velko
