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
  explicit AiActivityPanel(QWidget* parent = nullptr);

  // Rebuilds every line from `tasks`; keeps neither the list nor the tasks.
  void set_tasks(const QList<TaskView>& tasks);
  void set_tasks(const std::vector<models::DownloadTask>& tasks) { set_tasks(task_views(tasks)); }
  QString visible_text() const;

  QLabel* summary_label = nullptr;
  QFrame* events_host = nullptr;
  QVBoxLayout* events_layout = nullptr;

 private:
  QFrame* _event_row(const TaskView& task);

  QStringList _event_texts;
};

}  // namespace velko::ui
