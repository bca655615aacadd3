#pragma once

// Icons painted in code from a 24 x 24 grid at the exact pixel size asked for; no image files.

#include <QIcon>
#include <QPixmap>
#include <QString>

class QLabel;

namespace velko::ui {

inline constexpr char VELKO_BLUE[] = "#29258F";
inline constexpr char VELKO_ORANGE[] = "#F08A00";

// The seventeen names, in the order they are matched.
inline constexpr const char* ICON_NAMES[] = {
    "brand", "cloud", "user", "paste", "folder", "spark", "shield", "download", "video",
    "image", "mixed", "pause", "play", "retry", "details", "settings", "close"};

// A new size x size transparent pixmap with the named icon in `color`. Only "brand" and
// "video" read `accent`; an empty accent counts as none. Unknown names paint nothing.
// `ratio` is the screen's device pixels per pixel: the picture stays size x size pixels of the
// window and is painted on size * ratio device pixels (rounded), with that ratio set, so it is
// as sharp as the text beside it on a scaled screen.
QPixmap icon_pixmap(const QString& name, int size = 20, const QString& color = QStringLiteral("#11142B"),
                    const QString& accent = QString(), qreal ratio = 1.0);

// A button icon that paints the picture for the ratio it is drawn at, so a button is sharp on any
// screen and after a move to another one. It is `size` pixels; a smaller request gets it scaled
// down and a larger one gets it unscaled, as an icon of one pixmap would.
QIcon painted_icon(const QString& name, int size, const QString& color, const QString& accent = QString());

// Shows the picture in `label`, painted for the ratio of the label's screen, and paints it again
// when the label's window moves to a screen of another ratio. A call with the same picture on the
// same ratio leaves the label alone.
void show_icon(QLabel* label, const QString& name, int size, const QString& color,
               const QString& accent = QString());

// The window icon: "brand" in the two brand colours at 16 to 256 pixels, painted at whatever
// size and ratio the window system asks for.
QIcon application_icon();

}  // namespace velko::ui
