#pragma once

// One task of the task list: media button, title block with progress, and the action panel.

#include "app/ui/widgets/task_view.h"

#include <QFrame>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace velko::ui {

class TaskRow : public QFrame {
  Q_OBJECT

 public:
  static constexpr int ACTION_PANEL_WIDTH = 280;
  static constexpr int FILENAME_MAX_WIDTH = 320;
  static constexpr int MIN_HEIGHT = 78;

  explicit TaskRow(const TaskView& task, QWidget* parent = nullptr);

  // Shows this snapshot; values that are the same as those shown are left as they are.
  void update_task(const TaskView& task);
  void update_task(const models::DownloadTask& task) { update_task(task_view(task)); }

  static QString _media_icon_name(const TaskView& task);

  QString task_id;

  QPushButton* play_button = nullptr;
  QLabel* title_label = nullptr;
  QLabel* quality_label = nullptr;
  QLabel* filename_label = nullptr;
  QLabel* summary_label = nullptr;
  QProgressBar* progress_bar = nullptr;
  QLabel* progress_label = nullptr;
  QWidget* action_panel = nullptr;
  QLabel* status_label = nullptr;
  QPushButton* control_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QPushButton* detail_button = nullptr;

 signals:
  void details_requested(const QString& task_id);
  void play_requested(const QString& task_id);
  void open_location_requested(const QString& task_id);
  void pause_requested(const QString& task_id);
  void resume_requested(const QString& task_id);
  void retry_requested(const QString& task_id);
  void cancel_requested(const QString& task_id);

 private:
  void _handle_control();

  QString _task_status;
  QString _task_stage;
  // What update_task last put on screen, so that a value that did not change is not set again.
  bool _shown = false;
  QString _media_icon;
  QString _control_icon;  // name and size, empty for none
};

}  // namespace velko::ui
