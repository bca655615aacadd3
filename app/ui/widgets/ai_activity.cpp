#include "app/ui/widgets/ai_activity.h"

#include "app/theme/theme.h"
#include "app/ui/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace velko::ui {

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
  summary_label = new QLabel(QStringLiteral("等待处理指令"), this);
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

  set_tasks(QList<TaskView>{});
}

void AiActivityPanel::set_tasks(const QList<TaskView>& tasks) {
  while (QLayoutItem* item = events_layout->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  if (tasks.isEmpty()) {
    summary_label->setText(QStringLiteral("等待处理指令"));
    auto* waiting = new QLabel(QStringLiteral("等待处理指令，粘贴素材后即可开始"), events_host);
    waiting->setObjectName(QStringLiteral("activityEmpty"));
    events_layout->addWidget(waiting);
    _event_texts = {waiting->text()};
    return;
  }
  summary_label->setText(QString::number(tasks.size()) + QStringLiteral(" 个本地任务"));
  _event_texts.clear();
  for (qsizetype i = 0; i < std::min<qsizetype>(3, tasks.size()); ++i) {
    events_layout->addWidget(_event_row(tasks.at(i)));
  }
}

QFrame* AiActivityPanel::_event_row(const TaskView& task) {
  auto* frame = new QFrame(events_host);
  frame->setObjectName(QStringLiteral("activityRow"));
  frame->setFixedHeight(24);
  auto* layout = new QHBoxLayout(frame);
  layout->setContentsMargins(8, 2, 8, 2);
  layout->setSpacing(8);

  const char* icon = task.is_failed() ? "retry" : task.is_completed() ? "shield" : "spark";
  const QString color = task.is_failed() ? COLORS["error"] : COLORS["brand"];
  auto* icon_label = new QLabel(frame);
  icon_label->setFixedSize(20, 20);
  icon_label->setAlignment(Qt::AlignCenter);
  icon_label->setPixmap(icon_pixmap(QString::fromLatin1(icon), 15, color));

  // Task titles and messages are shown as written, never as markup.
  auto* title = new QLabel(task.title, frame);
  title->setObjectName(QStringLiteral("activityTaskTitle"));
  title->setTextFormat(Qt::PlainText);
  title->setMaximumWidth(220);
  const QString stage_text = task.is_failed() ? task.error_message : task.stage_text;
  auto* stage = new QLabel(stage_text, frame);
  stage->setObjectName(QStringLiteral("activityStage"));
  stage->setTextFormat(Qt::PlainText);
  QStringList meta_parts;
  if (task.progress != 0) meta_parts << QString::number(task.progress) + u'%';
  if (!task.speed_text.isEmpty()) meta_parts << task.speed_text;
  const QString meta_text = meta_parts.join(QStringLiteral(" · "));
  auto* meta = new QLabel(meta_text, frame);
  meta->setObjectName(QStringLiteral("activityMetadata"));
  meta->setTextFormat(Qt::PlainText);
  layout->addWidget(icon_label);
  layout->addWidget(title);
  layout->addWidget(stage, 1);
  layout->addWidget(meta);

  QStringList text;
  for (const QString& part : {task.title, stage_text, meta_text}) {
    if (!part.isEmpty()) text << part;
  }
  _event_texts << text.join(u' ');
  return frame;
}

QString AiActivityPanel::visible_text() const {
  return (QStringList{QStringLiteral("AI处理进度"), summary_label->text()} + _event_texts).join(u' ');
}

}  // namespace velko::ui
