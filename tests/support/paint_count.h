#pragma once

// Counts the paint events of the widget it watches.

#include <QEvent>
#include <QObject>
#include <QWidget>

namespace velko::ui::testing {

class PaintCount : public QObject {
 public:
  explicit PaintCount(QWidget* widget) { widget->installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

}  // namespace velko::ui::testing
