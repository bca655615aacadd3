#pragma once

// Small helpers every widget of the window shares.

#include <QString>
#include <QStringList>
#include <Qt>

#include <utility>

class QLabel;
class QProgressBar;
class QWidget;

namespace velko::ui {

// Wraps a slot body so that no exception unwinds into Qt's event loop; a widget has nowhere
// to report one, so it is dropped there.
template <typename F>
auto guarded(F f) {
  return [f = std::move(f)]() noexcept {
    try {
      f();
    } catch (...) {
    }
  };
}

// White space and line breaks as the core's text rules define them (not QChar::isSpace).
QString strip_white_space(const QString& text);
// Surrounding white space removed, every inner run replaced by one blank.
QString collapse_white_space(const QString& text);
// Lines without their breaks (LF, CR, CRLF, VT, FF, U+001C..001E, U+0085, U+2028, U+2029).
QStringList split_lines(const QString& text);
// The stripped, non-blank lines, in order.
QStringList non_blank_lines(const QString& text);

// Re-applies the stylesheet after a dynamic property changed (unpolish, then polish).
void repolish(QWidget* widget);
// Sets the dynamic property and re-polishes the widget, only when the value changes: a
// re-polish re-resolves the widget's whole style.
void set_style_property(QWidget* widget, const char* name, const QString& value);

// Setters that leave a value alone when it would not change: even an unchanged text asks for
// a new layout, and an unchanged tooltip or accessible name still sends its change event.
void set_text(QLabel* label, const QString& text);
void set_tooltip(QWidget* widget, const QString& text);
void set_accessible_name(QWidget* widget, const QString& text);
void set_accessible_description(QWidget* widget, const QString& text);

// QProgressBar::setValue paints the bar at once whenever the shown value changes, and with it
// everything else of its window that waits to be painted. This sets the same value (value(),
// text() and the accessibility event are exact at once) and lets the bar paint with the next
// frame.
void set_progress_value(QProgressBar* bar, int value);

// Shows `text` in `label` cut with `mode` to `width` pixels, or to the label's own content width
// when `width` is FIT_LABEL. The cut is measured with the font the label is drawn in and made
// again whenever that font changes: a stylesheet's font reaches a label only when it is polished,
// usually after its first text. FIT_LABEL cuts are also made again when the label is resized.
inline constexpr int FIT_LABEL = -1;
void set_elided_text(QLabel* label, const QString& text, Qt::TextElideMode mode, int width);

// Shows `widget`'s tooltip as plain text: its toolTip() keeps the raw text, but markup in a
// task title, path or service text is drawn literally instead of as rich text.
void show_tooltip_as_plain_text(QWidget* widget);

// The same text as a tooltip label would receive it (escaped, line breaks kept).
QString plain_tooltip_html(const QString& text);

}  // namespace velko::ui
