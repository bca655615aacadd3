#pragma once

// What the pieces of the main window share: the guard of every slot body and the text
// conversions at the window's boundary.

#include <QString>

#include <exception>
#include <filesystem>
#include <string>

#include "app/domain/errors.h"
#include "app/ui/main_window.h"
#include "app/ui/qt_text.h"

namespace velko::ui {

template <typename F>
void MainWindow::_guarded(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    _show_failure(std::current_exception());
  }
}

namespace main_window {

inline const QString ROLE_SUCCESS = QStringLiteral("success");
inline const QString ROLE_WARNING = QStringLiteral("warning");
inline const QString ROLE_ERROR = QStringLiteral("error");
inline const QString ROLE_MUTED = QStringLiteral("muted");
inline const QString READY_NOTICE = QStringLiteral("就绪，等待添加素材");

// A ClientError as it is, anything else as the service-busy code.
domain::ClientError client_error_of(std::exception_ptr error);

inline QString message_of(domain::ErrorCode code) { return to_qstring(domain::user_message(code)); }

// An absolute folder; an empty or relative one ("~" is not expanded here) would resolve
// against the working folder of the process.
bool usable_output_folder(const QString& path);

// Text from the core that should always be UTF-8; anything else shows as nothing.
QString qtext(const std::string& utf8) noexcept;
QString path_text(const std::filesystem::path& path);
std::filesystem::path to_path(const QString& text);

}  // namespace main_window

}  // namespace velko::ui
