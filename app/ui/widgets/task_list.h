#pragma once

// The task queue panel: title and count, status filters, the announcement line and a
// scrolling column of task rows, newest on top, with an empty state when no row is shown.
//
// The list may hold a task before its row is built: such a row waits, costing no widget, and
// is built from the task's latest snapshot when its owner asks (build_waiting_rows, in pieces
// of a time budget, or complete_rows). The count, the filter's empty state and the density
// always take every task held into account, built or not.

#include "app/ui/widgets/task_view.h"

#include <QFrame>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <array>
#include <chrono>
#include <deque>
#include <string_view>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;
class QResizeEvent;
class QScrollArea;
class QVBoxLayout;

namespace velko::ui {

class TaskRow;

class TaskList : public QFrame {
  Q_OBJECT

 public:
  struct Filter {
    std::string_view key;
    std::u16string_view text;
  };
  static constexpr std::array<Filter, 4> FILTERS{{
      {"all", u"全部"},
      {"active", u"处理中"},
      {"completed", u"已完成"},
      {"failed", u"需重试"},
  }};

  explicit TaskList(QWidget* parent = nullptr);

  // Replaces every task and row; `tasks` come oldest first and are shown newest first.
  void set_tasks(const QList<TaskView>& tasks) { set_tasks(tasks, tasks.size()); }
  void set_tasks(const std::vector<models::DownloadTask>& tasks) { set_tasks(task_views(tasks)); }
  // The same, but only the rows of the `built_now` newest tasks are built; the rest wait.
  void set_tasks(const QList<TaskView>& tasks, qsizetype built_now);
  // Refreshes the task's row, or puts a new row on top for an id not held yet; with
  // `row_waits` that new row waits on top of the others instead of being built now.
  void update_task(const TaskView& task, bool row_waits = false);
  void update_task(const models::DownloadTask& task) { update_task(task_view(task)); }
  // Builds waiting rows, the topmost first, as long as the next one is expected to fit in
  // `budget` (at least one); each is polished and sized before this returns. True while
  // rows still wait.
  bool build_waiting_rows(std::chrono::microseconds budget);
  // Builds every waiting row now.
  void complete_rows();
  // Builds and paints one row that is never shown and is gone on return: the fonts, icons and
  // styles that every row shares are then ready before the first real row is built.
  void warm_up();
  bool rows_waiting() const { return !_waiting.empty(); }
  // Rows built so far (task_count counts every task held).
  int row_count() const { return static_cast<int>(_rows.size()); }
  // An unknown key selects "all". Every waiting row is built first: the filter may select
  // exactly those.
  void set_filter(const QString& value);
  // Stored with surrounding white space removed and inner runs collapsed to one blank.
  void set_announcement(const QString& text);

  int task_count() const { return static_cast<int>(_order.size()); }
  QString announcement_text() const { return _announcement_text; }
  // The row of `task_id`, or nullptr when there is none (yet).
  TaskRow* row_for(const QString& task_id) const;
  // The ids of the built rows that the filter shows, top to bottom.
  QStringList visible_task_ids() const;
  QString current_filter() const { return _filter; }

  QLabel* title = nullptr;
  QLabel* count_label = nullptr;
  QPushButton* clear_button = nullptr;
  QWidget* filters_bar = nullptr;
  QLabel* announcement_label = nullptr;
  QScrollArea* scroll = nullptr;
  QWidget* container = nullptr;
  QVBoxLayout* rows_layout = nullptr;
  QWidget* empty_state = nullptr;
  QLabel* empty_icon = nullptr;
  QLabel* empty_title = nullptr;
  QLabel* empty_label = nullptr;
  // The filter buttons by key, in FILTERS order (a sorted map would put "active" first).
  class FilterButtons {
   public:
    using Entry = std::pair<QString, QPushButton*>;
    void insert(const QString& key, QPushButton* button) { _entries.append({key, button}); }
    // nullptr for a key that is not a filter.
    QPushButton* value(const QString& key) const {
      for (const auto& [k, button] : _entries) {
        if (k == key) return button;
      }
      return nullptr;
    }
    bool contains(const QString& key) const { return value(key) != nullptr; }
    qsizetype size() const { return _entries.size(); }
    QStringList keys() const {
      QStringList out;
      for (const auto& entry : _entries) out << entry.first;
      return out;
    }
    QList<Entry>::const_iterator begin() const { return _entries.cbegin(); }
    QList<Entry>::const_iterator end() const { return _entries.cend(); }

   private:
    QList<Entry> _entries;
  };
  FilterButtons filter_buttons;

 signals:
  void details_requested(const QString& task_id);
  void play_requested(const QString& task_id);
  void open_location_requested(const QString& task_id);
  void pause_requested(const QString& task_id);
  void resume_requested(const QString& task_id);
  void retry_requested(const QString& task_id);
  void cancel_requested(const QString& task_id);
  void clear_history_requested();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void _connect_row(TaskRow* row);
  bool _matches(const TaskView& task) const;
  // Every row shown or hidden by the filter, then the empty state, texts and density.
  void _refresh_visibility();
  // The empty state, texts and density, from the count of rows shown.
  void _refresh_empty_state();
  void _apply_density();
  void _refresh_announcement_label();
  TaskRow* _new_row(const TaskView& task);
  // Builds the row of `id` at layout position `at`, shown or hidden by the filter.
  void _build_row(const QString& id, int at);
  // Builds the topmost waiting row.
  void _build_next_waiting_row();
  void _fit_row(TaskRow* row) const;

  // Display order (newest first); _tasks holds exactly these ids, _rows those built so far.
  QStringList _order;
  QHash<QString, TaskView> _tasks;
  QHash<QString, TaskRow*> _rows;
  // Ids whose row is not built yet, in display order. Every row above the first of them is
  // built, so each is built at its own place in _order.
  std::deque<QString> _waiting;
  QString _filter = QStringLiteral("all");
  int _shown_count = 0;  // tasks that match the filter, their rows built or not
  QString _announcement_text;
};

}  // namespace velko::ui
