#pragma once

// What the task widgets show of one task: a DownloadTask snapshot turned into display values
// once, at the widget boundary. Widgets read nothing else of a task.

#include "app/domain/errors.h"
#include "app/models/task_state.h"

#include <QLatin1StringView>
#include <QList>
#include <QString>
#include <QStringList>

#include <string_view>
#include <vector>

namespace velko::ui {

struct TaskTimelineLine {
  QString time_text;
  QString message;
};

struct TaskView {
  QString id;
  QString title;
  QString output_dir;  // native separators
  int video_count = 0;
  int image_count = 0;
  QString submitted_link;
  QString quality_label = QStringLiteral("原画");
  QString stage = QStringLiteral("reading");  // the stage's stored string
  QString status = QStringLiteral("queued");  // the status's stored string
  int progress = 0;
  QString speed_text;
  QString downloaded_text;
  QString eta_text;
  QString error_message;
  QString error_code;
  QStringList downloaded_files;
  bool can_retry = true;
  QString stage_text;        // the stage's label, the match count filled in
  QString resource_summary;  // media text, and the size once known
  QList<TaskTimelineLine> timeline;

  bool is_failed() const { return status == u"failed"; }
  bool is_completed() const { return status == u"completed"; }
  bool is_cancelled() const { return status == u"cancelled"; }
  bool is_paused() const { return status == u"paused"; }
  bool is_active() const { return status == u"queued" || status == u"active" || status == u"paused"; }
  bool at_downloading_stage() const { return stage == u"downloading"; }
  // A task that failed on an unwritable output folder may continue its download.
  bool failed_on_local_storage() const {
    const std::string_view code = domain::to_string(domain::ErrorCode::LOCAL_STORAGE_ERROR);
    return error_code == QLatin1StringView(code.data(), static_cast<qsizetype>(code.size()));
  }
  bool can_continue_download() const { return can_retry && failed_on_local_storage(); }
};

// The display values of a task snapshot. Throws std::invalid_argument when a text of the task
// is not valid UTF-8 (nothing is shown altered).
TaskView task_view(const models::DownloadTask& task);
QList<TaskView> task_views(const std::vector<models::DownloadTask>& tasks);

}  // namespace velko::ui
