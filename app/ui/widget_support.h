#pragma once

// Small helpers every widget of the window shares.

#include <QString>

class QWidget;

namespace velko::ui {

// Re-applies the stylesheet after a dynamic property changed (unpolish, then polish).
void repolish(QWidget* widget);

// Shows `widget`'s tooltip as plain text: its toolTip() keeps the raw text, but markup in a
// task title, path or service text is drawn literally instead of as rich text.
void show_tooltip_as_plain_text(QWidget* widget);

// The same text as a tooltip label would receive it (escaped, line breaks kept).
QString plain_tooltip_html(const QString& text);

}  // namespace velko::ui
