#include "app/ui/widget_support.h"

#include "app/domain/text.h"

#include <QEvent>
#include <QHelpEvent>
#include <QLabel>
#include <QObject>
#include <QProgressBar>
#include <QStyle>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

#include <algorithm>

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

// Keeps one label's elided text in step with the label's font (and width, for FIT_LABEL).
class Elision : public QObject {
 public:
  explicit Elision(QLabel* label) : QObject(label), _label(label) { label->installEventFilter(this); }

  static Elision* of(QLabel* label) {
    for (QObject* child : label->children()) {
      if (auto* elision = dynamic_cast<Elision*>(child)) return elision;
    }
    return new Elision(label);
  }

  void set(const QString& text, Qt::TextElideMode mode, int width) {
    _text = text;
    _mode = mode;
    _width = width;
    apply();
  }

  void apply() {
    const int width = _width == FIT_LABEL ? _label->contentsRect().width() : _width;
    _label->setText(_label->fontMetrics().elidedText(_text, _mode, std::max(0, width)));
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const QEvent::Type type = event->type();
    if (watched == _label && (type == QEvent::FontChange || (type == QEvent::Resize && _width == FIT_LABEL))) {
      try {
        apply();
      } catch (...) {
        // Nothing may unwind through the event loop; the last cut stays.
      }
    }
    return false;
  }

 private:
  QLabel* _label;
  QString _text;
  Qt::TextElideMode _mode = Qt::ElideRight;
  int _width = 0;
};

}  // namespace

// Every character of both sets lies in the BMP, so one UTF-16 unit at a time is exact;
// a surrogate is never white space or a break.
QString strip_white_space(const QString& text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && text::is_space(text.at(begin).unicode())) ++begin;
  while (end > begin && text::is_space(text.at(end - 1).unicode())) --end;
  return text.mid(begin, end - begin);
}

QString collapse_white_space(const QString& text) {
  QString out;
  bool pending_blank = false;
  for (const QChar c : text) {
    if (text::is_space(c.unicode())) {
      pending_blank = !out.isEmpty();
      continue;
    }
    if (pending_blank) out += u' ';
    pending_blank = false;
    out += c;
  }
  return out;
}

QStringList split_lines(const QString& text) {
  QStringList lines;
  qsizetype start = 0;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const char16_t c = text.at(i).unicode();
    if (!text::is_line_break(c)) continue;
    lines << text.mid(start, i - start);
    if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n') ++i;
    start = i + 1;
  }
  if (start < n) lines << text.mid(start);
  return lines;
}

QStringList non_blank_lines(const QString& text) {
  QStringList items;
  for (const QString& line : split_lines(text)) {
    QString item = strip_white_space(line);
    if (!item.isEmpty()) items << std::move(item);
  }
  return items;
}

void repolish(QWidget* widget) {
  QStyle* style = widget->style();
  style->unpolish(widget);
  style->polish(widget);
}

void set_style_property(QWidget* widget, const char* name, const QString& value) {
  const QVariant current = widget->property(name);
  if (current.isValid() && current.toString() == value) return;
  widget->setProperty(name, value);
  repolish(widget);
}

void set_text(QLabel* label, const QString& text) {
  if (label->text() != text) label->setText(text);
}

void set_tooltip(QWidget* widget, const QString& text) {
  if (widget->toolTip() != text) widget->setToolTip(text);
}

void set_accessible_name(QWidget* widget, const QString& text) {
  if (widget->accessibleName() != text) widget->setAccessibleName(text);
}

void set_accessible_description(QWidget* widget, const QString& text) {
  if (widget->accessibleDescription() != text) widget->setAccessibleDescription(text);
}

void set_progress_value(QProgressBar* bar, int value) {
  if (bar->value() == value) return;
  if (!bar->updatesEnabled()) {
    bar->setValue(value);
    return;
  }
  // With updates off, the repaint that setValue asks for does nothing; turning them on again
  // schedules an ordinary update instead.
  bar->setUpdatesEnabled(false);
  bar->setValue(value);
  bar->setUpdatesEnabled(true);
}

void set_elided_text(QLabel* label, const QString& text, Qt::TextElideMode mode, int width) {
  Elision::of(label)->set(text, mode, width);
}

void show_tooltip_as_plain_text(QWidget* widget) { widget->installEventFilter(shared_filter()); }

QString plain_tooltip_html(const QString& text) {
  // A leading "<qt>" makes Qt take the text as rich text, whose content is escaped.
  return QStringLiteral("<qt>") + Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) +
         QStringLiteral("</qt>");
}

}  // namespace velko::ui
