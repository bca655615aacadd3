/*
 * Turns a task list into a count and up to three text rows, or into a waiting hint when there is
 * nothing to list. The other entry points lead to the QList form of set_leading_tasks, which
 * reuses rows by position, builds or removes the difference and refills _event_texts in row order.
 * _show writes one row and returns its text, so visible_text can answer from _event_texts without
 * reading the row labels.
 */
#include "app/ui/widgets/ai_activity.h"

#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/widget_support.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace velko::ui {

namespace {

const QString WAITING = QStringLiteral("等待处理指令");

}  // namespace

AiActivityPanel::AiActivityPanel(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("activityPanel"));
  setFixedHeight(122);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(16, 12, 16, 12);
  layout->setSpacing(7);

  auto* header = new QHBoxLayout();
  auto* title = new QLabel(QStringLiteral("AI处理进度"), this);
  title->setObjectName(QStringLiteral("panelTitle"));
  summary_label = new QLabel(WAITING, this);
  summary_label->setObjectName(QStringLiteral("activitySummary"));
  header->addWidget(title);
  header->addWidget(summary_label);
  header->addStretch();
  layout->addLayout(header);

  events_host = new QFrame(this);
  events_layout = new QVBoxLayout(events_host);
  events_layout->setContentsMargins(0, 0, 0, 0);
  events_layout->setSpacing(4);
  layout->addWidget(events_host, 1);

  // Puts the panel into its waiting state, which needs summary_label and events_layout to exist
  // already. The explicit list type selects the TaskView overload.
  set_tasks(QList<TaskView>{});
}

void AiActivityPanel::set_tasks(const std::vector<models::DownloadTask>& tasks) {
  set_leading_tasks(static_cast<qsizetype>(tasks.size()), tasks);
}

// Converts at most three tasks but passes total on untouched: for 200 tasks, task_view runs three
// times and the summary still says 200.
void AiActivityPanel::set_leading_tasks(qsizetype total, const std::vector<models::DownloadTask>& leading) {
  QList<TaskView> views;
  const auto count = std::min<std::size_t>(leading.size(), SHOWN_TASKS);
  views.reserve(static_cast<qsizetype>(count));
  for (std::size_t i = 0; i < count; ++i) views.append(task_view(leading[i]));
  set_leading_tasks(total, views);
}

// Callers have to drop their own pointer too, as they do by clearing _lines, taking its last entry
// or nulling _waiting.
void AiActivityPanel::_remove(QWidget* widget) {
  // Out of the layout and out of sight now; the object itself goes on the next turn.
  events_layout->removeWidget(widget);
  widget->hide();
  widget->deleteLater();
}

void AiActivityPanel::set_leading_tasks(qsizetype total, const QList<TaskView>& leading) {
  // The smallest value decides: a total of 5 with 2 leading tasks gives 2 rows under a count of 5,
  // and a total of 0 gives the waiting state even if tasks are passed.
  const qsizetype lines = std::min({SHOWN_TASKS, total, leading.size()});
  if (lines == 0) {
    for (const Line& line : std::as_const(_lines)) _remove(line.frame);
    _lines.clear();
    set_text(summary_label, WAITING);
    if (_waiting == nullptr) {
      _waiting = new QLabel(QStringLiteral("等待处理指令，粘贴素材后即可开始"), events_host);
      _waiting->setObjectName(QStringLiteral("activityEmpty"));
      events_layout->addWidget(_waiting);
    }
    _event_texts = {_waiting->text()};
    return;
  }
  if (_waiting != nullptr) {
    _remove(_waiting);
    _waiting = nullptr;
  }
  set_text(summary_label, QString::number(total) + QStringLiteral(" 个本地任务"));
  while (_lines.size() > lines) _remove(_lines.takeLast().frame);
  // Rows are matched by position, not by task: with one row present and three needed, row 0 is
  // rewritten and two are built.
  _event_texts.clear();
  for (qsizetype i = 0; i < lines; ++i) {
    if (i < _lines.size()) {
      _event_texts << _show(_lines[i], leading.at(i));
    } else {
      // _event_row appends to _event_texts itself, so a second append here would repeat the text.
      _lines.append(_event_row(leading.at(i)));
      events_layout->addWidget(_lines.last().frame);
    }
  }
}

AiActivityPanel::Line AiActivityPanel::_event_row(const TaskView& task) {
  Line line;
  line.frame = new QFrame(events_host);
  line.frame->setObjectName(QStringLiteral("activityRow"));
  line.frame->setFixedHeight(24);
  auto* layout = new QHBoxLayout(line.frame);
  layout->setContentsMargins(8, 2, 8, 2);
  layout->setSpacing(8);

  line.icon = new QLabel(line.frame);
  line.icon->setFixedSize(20, 20);
  line.icon->setAlignment(Qt::AlignCenter);
  // Task titles and messages are shown as written, never as markup.
  line.title = new QLabel(line.frame);
  line.title->setObjectName(QStringLiteral("activityTaskTitle"));
  line.title->setTextFormat(Qt::PlainText);
  line.title->setMaximumWidth(220);
  line.stage = new QLabel(line.frame);
  line.stage->setObjectName(QStringLiteral("activityStage"));
  line.stage->setTextFormat(Qt::PlainText);
  line.meta = new QLabel(line.frame);
  line.meta->setObjectName(QStringLiteral("activityMetadata"));
  line.meta->setTextFormat(Qt::PlainText);
  layout->addWidget(line.icon);
  layout->addWidget(line.title);
  layout->addWidget(line.stage, 1);
  layout->addWidget(line.meta);

  // icon_key is still empty at this point, so the first _show paints the icon.
  _event_texts << _show(line, task);
  return line;
}

QString AiActivityPanel::_show(Line& line, const TaskView& task) {
  // Failure is tested before completion, so a task that reports both is shown as failed.
  const char* icon = task.is_failed() ? "retry" : task.is_completed() ? "shield" : "spark";
  const QString color = task.is_failed() ? COLORS["error"] : COLORS["brand"];
  // The key needs the name as well as the colour: shield and spark share the brand colour, so
  // colour alone would miss a task's completion.
  const QString icon_key = QString::fromLatin1(icon) + u' ' + color;
  if (line.icon_key != icon_key) {
    show_icon(line.icon, QString::fromLatin1(icon), 15, color);
    line.icon_key = icon_key;
  }

  const QString stage_text = task.is_failed() ? task.error_message : task.stage_text;
  QStringList meta_parts;
  // Progress of 0 is left out. 45 with a speed of 2 MB/s gives 45% · 2 MB/s; 0 without a speed
  // gives an empty string.
  if (task.progress != 0) meta_parts << QString::number(task.progress) + u'%';
  if (!task.speed_text.isEmpty()) meta_parts << task.speed_text;
  const QString meta_text = meta_parts.join(QStringLiteral(" · "));
  set_text(line.title, task.title);
  set_text(line.stage, stage_text);
  set_text(line.meta, meta_text);

  QStringList text;
  for (const QString& part : {task.title, stage_text, meta_text}) {
    if (!part.isEmpty()) text << part;
  }
  return text.join(u' ');
}

QString AiActivityPanel::visible_text() const {
  return (QStringList{QStringLiteral("AI处理进度"), summary_label->text()} + _event_texts).join(u' ');
}

}  // namespace velko::ui
