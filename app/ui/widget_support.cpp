#include "app/ui/widget_support.h"

#include <QEvent>
#include <QHelpEvent>
#include <QObject>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace velko::ui {

namespace {

class PlainToolTipFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ToolTip) return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr) return false;
    try {
      const QString tip = widget->toolTip();
      auto* help = static_cast<QHelpEvent*>(event);
      if (tip.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
      } else {
        QToolTip::showText(help->globalPos(), plain_tooltip_html(tip), widget);
      }
    } catch (...) {
      // Nothing may unwind through the event loop; a tooltip is not worth it.
    }
    return true;
  }
};

PlainToolTipFilter* shared_filter() {
  // Parented to nothing and never deleted: it must outlive every widget that uses it.
  static auto* filter = new PlainToolTipFilter();
  return filter;
}

}  // namespace

void repolish(QWidget* widget) {
  QStyle* style = widget->style();
  style->unpolish(widget);
  style->polish(widget);
}

void show_tooltip_as_plain_text(QWidget* widget) { widget->installEventFilter(shared_filter()); }

QString plain_tooltip_html(const QString& text) {
  // A leading "<qt>" makes Qt take the text as rich text, whose content is escaped.
  return QStringLiteral("<qt>") + Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) +
         QStringLiteral("</qt>");
}

}  // namespace velko::ui
