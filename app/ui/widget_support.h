#pragma once

// Small helpers every widget of the window shares.

#include <QString>
#include <QStringList>
#include <Qt>

#include <utility>

class QLabel;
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
