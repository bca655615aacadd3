#include "app/ui/widgets/task_detail_drawer.h"

#include "app/ui/widget_support.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace velko::ui {

namespace {

const QString BRAND_STATUS_STYLE = QStringLiteral("color:#4F46E5;font-weight:700;");
const QString ERROR_STATUS_STYLE = QStringLiteral("color:#DC2626;font-weight:700;");

QLabel* label(const QString& text, QWidget* parent, const char* role = nullptr, bool wrap = false,
              bool plain = false) {
  auto* l = new QLabel(text, parent);
  if (role) l->setProperty("role", QString::fromLatin1(role));
  l->setWordWrap(wrap);
  if (plain) l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

TaskDetailDrawer::TaskDetailDrawer(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("taskDetailDrawer"));
  setProperty("card", true);
  setFixedWidth(WIDTH);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(18, 16, 18, 16);
  root->setSpacing(11);

  auto* header = new QHBoxLayout();
  heading = label(QStringLiteral("任务详情"), this, "sectionTitle");
  auto* close_button = new QPushButton(QStringLiteral("关闭"), this);
  close_button->setProperty("variant", QStringLiteral("ghost"));
  connect(close_button, &QPushButton::clicked, this, guarded([this] { emit close_requested(); }));
  header->addWidget(heading);
  header->addStretch();
  header->addWidget(close_button);
  root->addLayout(header);

  // Every label fed from the task is plain text: titles, links, folders and file names may
  // hold "<" and must show as written.
  title_label = label(QStringLiteral("请选择任务"), this, nullptr, true, true);
  title_label->setStyleSheet(QStringLiteral("font-size:16px;font-weight:700;"));
  status_label = label(QString(), this, nullptr, false, true);
  status_label->setStyleSheet(BRAND_STATUS_STYLE);
  summary_label = label(QString(), this, "muted", false, true);
  source_title = label(QStringLiteral("用户提交链接"), this);
  source_title->setStyleSheet(QStringLiteral("font-weight:700;"));
  source_title->hide();
  source_link_label = label(QString(), this, "muted", true, true);
  source_link_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  source_link_label->hide();
  auto* output_title = label(QStringLiteral("本地保存位置"), this);
  output_title->setStyleSheet(QStringLiteral("font-weight:700;"));
  output_label = label(QString(), this, "muted", true, true);
  files_label = label(QString(), this, "muted", true, true);
  files_label->hide();
  auto* timeline_title = label(QStringLiteral("处理进度"), this);
  timeline_title->setStyleSheet(QStringLiteral("font-weight:700;"));
  for (QWidget* w : {static_cast<QWidget*>(title_label), static_cast<QWidget*>(status_label),
                     static_cast<QWidget*>(summary_label), static_cast<QWidget*>(source_title),
                     static_cast<QWidget*>(source_link_label), static_cast<QWidget*>(output_title),
                     static_cast<QWidget*>(output_label), static_cast<QWidget*>(files_label),
                     static_cast<QWidget*>(timeline_title)}) {
    root->addWidget(w);
  }

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setMinimumHeight(220);
  _timeline_host = new QWidget();
  timeline_layout = new QVBoxLayout(_timeline_host);
  timeline_layout->setContentsMargins(0, 2, 4, 2);
  timeline_layout->setSpacing(7);
  timeline_layout->addStretch();
  scroll->setWidget(_timeline_host);
  root->addWidget(scroll, 1);

  // The id may come from a history file: shown as written, never as markup.
  task_id_label = label(QStringLiteral("任务编号：--"), this, "subtle", false, true);
  diagnostics_toggle = new QToolButton(this);
  diagnostics_toggle->setText(QStringLiteral("异常诊断 ▸"));
  diagnostics_toggle->setCheckable(true);
  diagnostics_toggle->setStyleSheet(QStringLiteral("border:none;color:#64748B;text-align:left;"));
  connect(diagnostics_toggle, &QToolButton::toggled, this, [this](bool on) {
    try {
      _toggle_diagnostics(on);
    } catch (...) {
    }
  });
  diagnostics_label =
      label(QStringLiteral("本地诊断已启用隐私保护；不记录素材链接、资源地址或账号凭据。"), this, "muted", true);
  diagnostics_label->hide();
  retry_button = new QPushButton(QStringLiteral("重试当前任务"), this);
  retry_button->hide();
  connect(retry_button, &QPushButton::clicked, this, guarded([this] { emit retry_requested(_task_id); }));
  root->addWidget(task_id_label);
  root->addWidget(diagnostics_toggle);
  root->addWidget(diagnostics_label);
  root->addWidget(retry_button);
}

void TaskDetailDrawer::set_task(const TaskView& task) {
  _task_id = task.id;
  retry_button->setText(task.failed_on_local_storage() ? QStringLiteral("继续下载当前任务")
                                                               : QStringLiteral("重试当前任务"));
  title_label->setText(task.title);
  if (task.is_failed()) {
    status_label->setText(task.error_message);
    status_label->setStyleSheet(ERROR_STATUS_STYLE);
  } else {
    status_label->setText(task.stage_text);
    status_label->setStyleSheet(BRAND_STATUS_STYLE);
  }
  summary_label->setText(task.resource_summary + QStringLiteral(" · ") + task.quality_label + QStringLiteral("优先"));
  source_link_label->setText(task.submitted_link);
  source_title->setVisible(!task.submitted_link.isEmpty());
  source_link_label->setVisible(!task.submitted_link.isEmpty());
  output_label->setText(task.output_dir);

  if (!task.downloaded_files.isEmpty()) {
    QString text = QStringLiteral("已保存：") + task.downloaded_files.mid(0, 5).join(QStringLiteral("、"));
    if (task.downloaded_files.size() > 5) {
      text += QStringLiteral(" 等 ") + QString::number(task.downloaded_files.size()) + QStringLiteral(" 个文件");
    }
    files_label->setText(text);
    files_label->show();
  } else {
    files_label->clear();
    files_label->hide();
  }
  task_id_label->setText(QStringLiteral("任务编号：") + task.id.left(12));

  while (timeline_layout->count() > 1) {
    QLayoutItem* item = timeline_layout->takeAt(0);
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  for (const TaskTimelineLine& entry : task.timeline) {
    auto* row = label(entry.time_text + QChar(0x3000) + entry.message, _timeline_host, "muted", true, true);
    timeline_layout->insertWidget(timeline_layout->count() - 1, row);
  }
  retry_button->setVisible(!task.error_message.isEmpty() && task.can_retry);
}

QString TaskDetailDrawer::visible_text() const {
  QStringList parts = {heading->text(),
                       title_label->text(),
                       status_label->text(),
                       summary_label->text(),
                       source_title->isHidden() ? QString() : source_title->text(),
                       source_link_label->isHidden() ? QString() : source_link_label->text(),
                       output_label->text(),
                       files_label->text(),
                       task_id_label->text(),
                       diagnostics_label->text()};
  for (int i = 0; i < timeline_layout->count() - 1; ++i) {
    if (auto* l = qobject_cast<QLabel*>(timeline_layout->itemAt(i)->widget())) parts << l->text();
  }
  return parts.join(u' ');
}

void TaskDetailDrawer::_toggle_diagnostics(bool on) {
  diagnostics_label->setVisible(on);
  diagnostics_toggle->setText(on ? QStringLiteral("异常诊断 ▾") : QStringLiteral("异常诊断 ▸"));
}

}  // namespace velko::ui
