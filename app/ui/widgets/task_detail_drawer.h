#pragma once

// The side panel with everything known about one task. Passive: the window shows, hides and
// places it, and refills it with every update of the task shown.

#include "app/ui/widgets/task_view.h"

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace velko::ui {

class TaskDetailDrawer : public QFrame {
  Q_OBJECT

 public:
  static constexpr int WIDTH = 420;
  // The timeline's height when the drawer has room for it, and the least it gives way to
  // before the drawer's texts scroll together.
  static constexpr int TIMELINE_HEIGHT = 220;
  static constexpr int TIMELINE_MIN_HEIGHT = 72;

  explicit TaskDetailDrawer(QWidget* parent = nullptr);

  void set_task(const TaskView& task);
  void set_task(const models::DownloadTask& task) { set_task(task_view(task)); }
  QString visible_text() const;
  // The id of the task shown; empty until the first set_task.
  const QString& task_id() const { return _task_id; }

  QLabel* heading = nullptr;
  QLabel* title_label = nullptr;
  QLabel* status_label = nullptr;
  QLabel* summary_label = nullptr;
  QLabel* source_title = nullptr;
  QLabel* source_link_label = nullptr;
  QLabel* output_label = nullptr;
  QLabel* files_label = nullptr;
  QVBoxLayout* timeline_layout = nullptr;
  QLabel* task_id_label = nullptr;
  QToolButton* diagnostics_toggle = nullptr;
  QLabel* diagnostics_label = nullptr;
  QPushButton* retry_button = nullptr;

 signals:
  void close_requested();
  void retry_requested(const QString& task_id);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class TimelineArea;

  void _toggle_diagnostics(bool on);
  void _fit_timeline();

  QString _task_id;
  QWidget* _timeline_host = nullptr;
  TimelineArea* _timeline_area = nullptr;
  QScrollArea* _content_area = nullptr;
  QWidget* _content = nullptr;
};

}  // namespace velko::ui
