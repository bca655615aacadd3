#include "app/main.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QNetworkInformation>
#include <QThreadPool>
#include <QTimer>
#include <QTranslator>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

#include "app/domain/errors.h"
#include "app/net/curl_common.h"
#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/main_window.h"
#include "app/ui/qt_text.h"

namespace velko {

namespace {

constexpr char TRANSLATOR_PROPERTY[] = "_velko_qt_translator";

QString path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  return QDir::toNativeSeparators(QString::fromStdWString(path.native()));
#else
  return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

// On the application as it is: its translator gives the button its Chinese text, its icon
// the box's.
void show_box(const MainOptions& options, QMessageBox::Icon icon, const QString& title, const QString& message) {
  QMessageBox box(icon, title, message, QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  if (options.run_box) {
    options.run_box(box);
  } else {
    box.exec();
  }
}

void show_failure(const MainOptions& options, std::exception_ptr error) {
  QString message;
  try {
    std::rethrow_exception(error);
  } catch (const domain::ClientError& client_error) {
    message = ui::to_qstring(domain::user_message(client_error.code()));
  } catch (const platform::LockEntryUnusable& unusable) {
    message = QString::fromUtf16(PROFILE_LOCK_UNUSABLE_MESSAGE) + path_text(unusable.entry());
  } catch (...) {
    message = ui::to_qstring(domain::user_message(domain::ErrorCode::CONFIGURATION_ERROR));
  }
  try {
    show_box(options, QMessageBox::Critical, QString::fromUtf16(STARTUP_FAILURE_TITLE), message);
  } catch (...) {
  }
}

}  // namespace

Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;

Application::~Application() {
  window.reset();
  services.reset();
  instance_lock.reset();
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

std::vector<std::filesystem::path> profile_folders() {
  return {ui::MainWindow::default_history_path().parent_path(), runtime::detail::session_file().parent_path()};
}

platform::InstanceLock lock_profile(const std::vector<std::filesystem::path>& folders,
                                    const std::function<void()>& on_wait) {
  platform::InstanceLock::Options lock_options;
  lock_options.wait = PROFILE_WAIT;
  lock_options.on_wait = on_wait;
  std::optional<platform::InstanceLock> lock = platform::InstanceLock::acquire(folders, lock_options);
  if (!lock) throw ProfileInUse();
  return std::move(*lock);
}

void build_application(Application& application, const MainOptions& options) {
  // Before anything reads or writes the profile: a second copy leaves it alone.
  application.instance_lock = lock_profile(profile_folders(), options.on_profile_wait);
  application.services = std::make_shared<runtime::DesktopServices>(
      options.create_services ? options.create_services() : runtime::create_desktop_services());
  application.window = std::make_unique<ui::MainWindow>(application.services);
}

Application create_application(int& argc, char** argv, const MainOptions& options) {
  Application result = prepare_application(argc, argv);
  build_application(result, options);
  return result;
}

namespace {

// Where the desktop reports reachability, a restore that failed for the network is retried as
// soon as the network is back rather than only on its timer. Without a backend (no network
// service on the system bus) the timer alone retries.
void watch_reachability(ui::MainWindow& window) {
  if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) return;
  QObject::connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, &window,
                   [&window](QNetworkInformation::Reachability reachability) {
                     if (reachability == QNetworkInformation::Reachability::Online) window.network_online();
                   });
}

}  // namespace

int run_main(int argc, char** argv, MainOptions options) {
  // Before any thread exists: libcurl's global state and the environment it reads.
  net::curl::global_init();
  // The taskbar identity; on Linux the desktop entry the window belongs to.
  QGuiApplication::setDesktopFileName(QString::fromLatin1(DESKTOP_FILE_NAME));

  static int qt_argc;
  qt_argc = argc;
  Application application;
  try {
    application = prepare_application(qt_argc, argv);
  } catch (...) {
    // Nothing was prepared: a bare application shows the box.
    std::unique_ptr<QApplication> fallback;
    if (QCoreApplication::instance() == nullptr) fallback = std::make_unique<QApplication>(qt_argc, argv);
    show_failure(options, std::current_exception());
    return 1;
  }
  try {
    build_application(application, options);
  } catch (const ProfileInUse&) {
    try {
      show_box(options, QMessageBox::Information, QString::fromUtf16(ALREADY_RUNNING_TITLE),
               QString::fromUtf16(ALREADY_RUNNING_MESSAGE));
    } catch (...) {
    }
    return ALREADY_RUNNING_EXIT_CODE;
  } catch (...) {
    // The prepared application, with its translation and icon, is still here.
    show_failure(options, std::current_exception());
    return 1;
  }

  application.window->show();
  // After the first paint's turn: loading the backend must not delay the window.
  QTimer::singleShot(0, application.window.get(), [window = application.window.get()] {
    watch_reachability(*window);
  });
  const int result = QCoreApplication::exec();
  // From now on a new start waits for this copy to end instead of being refused.
  application.instance_lock->window_closed();

  // The window closed its services without waiting; give their closing thread and any
  // background call a bounded time, and leave at once rather than destroy what they use.
  const bool closed = application.services->wait_for_close(CLOSE_WAIT);
  // A run that was ending as the services closed may have published once more since.
  application.window->save_after_services_closed();
  const bool idle = QThreadPool::globalInstance()->waitForDone(static_cast<int>(CLOSE_WAIT.count()));
  if (!closed || !idle) std::_Exit(result);
  return result;
}

}  // namespace velko
