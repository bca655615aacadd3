/*
 * Copies a task's fields into Qt values that hold no reference to the task, so a view stays as it
 * was when the task later changes or goes away. The list form runs the same conversion on each
 * task in turn.
 */
#include "app/ui/widgets/task_view.h"

#include "app/ui/qt_text.h"

#include <QDir>

#include <algorithm>
#include <climits>

namespace velko::ui {

namespace {

// Passes the length because a string_view need not end in a null byte.
QString latin(std::string_view s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

TaskView task_view(const models::DownloadTask& task) {
  TaskView v;
  v.id = to_qstring(task.id);
  v.title = to_qstring(task.title);
  v.output_dir = QDir::toNativeSeparators(to_qstring(task.output_dir.string()));
  // The 64-bit count is limited before it is narrowed: 3000000000 becomes 2147483647, where a bare
  // cast would wrap to a negative number.
  v.video_count = static_cast<int>(std::clamp<std::int64_t>(task.media.video_count, INT_MIN, INT_MAX));
  v.image_count = static_cast<int>(std::clamp<std::int64_t>(task.media.image_count, INT_MIN, INT_MAX));
  v.submitted_link = to_qstring(task.submitted_link);
  v.quality_label = to_qstring(task.quality_label);
  // TaskView's predicates compare stage and status with these stored strings, so a translated
  // label here would make them all false; the label goes in stage_text.
  v.stage = latin(models::to_string(task.stage));
  v.status = latin(models::to_string(task.status));
  v.progress = task.progress;
  v.speed_text = to_qstring(task.speed_text);
  v.downloaded_text = to_qstring(task.downloaded_text);
  v.eta_text = to_qstring(task.eta_text);
  v.error_message = to_qstring(task.error_message);
  v.error_code = to_qstring(task.error_code);
  for (const std::string& file : task.downloaded_files) v.downloaded_files << to_qstring(file);
  v.can_retry = task.can_retry;
  v.stage_text = to_qstring(task.stage_text());
  v.resource_summary = to_qstring(task.resource_summary());
  v.timeline.reserve(static_cast<qsizetype>(task.timeline.size()));
  // Filled by position: both members are QString, so reordering TaskTimelineLine would swap time
  // and message without a compile error.
  for (const auto& entry : task.timeline) v.timeline.append({to_qstring(entry.time_text), to_qstring(entry.message)});
  return v;
}

// Keeps the order of the tasks, one view for each; if one conversion throws, the caller gets no
// list at all.
QList<TaskView> task_views(const std::vector<models::DownloadTask>& tasks) {
  QList<TaskView> views;
  views.reserve(static_cast<qsizetype>(tasks.size()));
  for (const auto& t : tasks) views.append(task_view(t));
  return views;
}

}  // namespace velko::ui
