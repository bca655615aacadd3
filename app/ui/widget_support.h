#pragma once

// Small helpers every widget of the window shares.

#include <QString>
#include <QStringList>

#include <utility>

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

// Shows `widget`'s tooltip as plain text: its toolTip() keeps the raw text, but markup in a
// task title, path or service text is drawn literally instead of as rich text.
void show_tooltip_as_plain_text(QWidget* widget);

// The same text as a tooltip label would receive it (escaped, line breaks kept).
QString plain_tooltip_html(const QString& text);

}  // namespace velko::ui
