#pragma once

// A compact summary of the local tasks: their number and a line for each of the first three.

#include "app/ui/widgets/task_view.h"

#include <QFrame>
#include <QList>
#include <QString>
#include <QStringList>

#include <vector>

class QLabel;
class QVBoxLayout;

namespace velko::ui {

class AiActivityPanel : public QFrame {
  Q_OBJECT

 public:
  // Tasks of the list that get a line of their own.
  static constexpr qsizetype SHOWN_TASKS = 3;

  explicit AiActivityPanel(QWidget* parent = nullptr);

  // Shows the number of `tasks` and a line for each of the first three; keeps neither the
  // list nor the tasks. Lines already shown are rewritten in place, and only where a value
  // differs, so a call that changes nothing shown costs next to nothing.
  void set_tasks(const QList<TaskView>& tasks) { set_leading_tasks(tasks.size(), tasks); }
  // Only the tasks that get a line are turned into display values.
  void set_tasks(const std::vector<models::DownloadTask>& tasks);
  // The same for a list of `total` tasks of which `leading` holds the first ones (any after
  // the third are ignored): a caller need not copy the whole list.
  void set_leading_tasks(qsizetype total, const QList<TaskView>& leading);
  void set_leading_tasks(qsizetype total, const std::vector<models::DownloadTask>& leading);
  QString visible_text() const;

  QLabel* summary_label = nullptr;
  QFrame* events_host = nullptr;
  QVBoxLayout* events_layout = nullptr;

 private:
  struct Line {
    QFrame* frame = nullptr;
    QLabel* icon = nullptr;
    QLabel* title = nullptr;
    QLabel* stage = nullptr;
    QLabel* meta = nullptr;
    QString icon_key;  // the name and colour painted now
  };

  // Builds one line for `task`, appends its text to _event_texts and returns it, not yet in a
  // layout.
  Line _event_row(const TaskView& task);
  // Brings `line` to `task` and returns the line's text.
  QString _show(Line& line, const TaskView& task);
  void _remove(QWidget* widget);

  QList<Line> _lines;
  QLabel* _waiting = nullptr;
  QStringList _event_texts;
};

}  // namespace velko::ui
