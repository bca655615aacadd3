#pragma once

// Icons painted in code from a 24 x 24 grid at the exact pixel size asked for; no image files.

#include <QIcon>
#include <QPixmap>
#include <QString>

namespace velko::ui {

inline constexpr char VELKO_BLUE[] = "#29258F";
inline constexpr char VELKO_ORANGE[] = "#F08A00";

// The seventeen names, in the order they are matched.
inline constexpr const char* ICON_NAMES[] = {
    "brand", "cloud", "user", "paste", "folder", "spark", "shield", "download", "video",
    "image", "mixed", "pause", "play", "retry", "details", "settings", "close"};

// A new size x size transparent pixmap with the named icon in `color`. Only "brand" and
// "video" read `accent`; an empty accent counts as none. Unknown names paint nothing.
QPixmap icon_pixmap(const QString& name, int size = 20, const QString& color = QStringLiteral("#11142B"),
                    const QString& accent = QString());

// The window icon: "brand" in the two brand colours at 16 to 256 pixels.
QIcon application_icon();

}  // namespace velko::ui
