/*
 * Shows one task in a fixed-width side panel: status, source link, saved files, a timeline of
 * progress rows, and a retry button. set_task copies a TaskView into the labels and rebuilds the
 * timeline; of the task itself only the id is kept, for the retry signal. Those changes make Qt
 * send layout and resize events, which eventFilter turns into a call to _fit_timeline. That in
 * turn gives the timeline the height the other texts leave over, within fixed bounds.
 */
#include "app/ui/widgets/task_detail_drawer.h"

#include "app/ui/widget_support.h"

#include <algorithm>

#include <QEvent>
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

// Without plain, the label stays on Qt's automatic format, which renders text that looks like
// markup. Pass true for text that comes from a task; fixed captions can do without it.
QLabel* label(const QString& text, QWidget* parent, const char* role = nullptr, bool wrap = false,
              bool plain = false) {
  auto* l = new QLabel(text, parent);
  if (role) l->setProperty("role", QString::fromLatin1(role));
  l->setWordWrap(wrap);
  if (plain) l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

// The timeline's frame asks for exactly the height the drawer gives it, so the layout neither
// squeezes it below that nor lets a long timeline push the texts below it away.
class TaskDetailDrawer::TimelineArea : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  void set_height(int height) {
    // Stops a loop: updateGeometry leads to a layout request on the content, which brings
    // eventFilter and _fit_timeline back here. Once the height has settled, the second pass ends
    // at this line.
    if (height == _height) return;
    _height = height;
    // Layouts cache size hints, so a new _height has no effect until the layout is told to ask
    // again.
    updateGeometry();
  }
  QSize sizeHint() const override { return {QScrollArea::sizeHint().width(), _height}; }
  QSize minimumSizeHint() const override { return {QScrollArea::minimumSizeHint().width(), _height}; }

 private:
  int _height = TIMELINE_HEIGHT;
};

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

  // Everything below the header stands in one column that scrolls only when even a timeline
  // cut down to a few rows leaves the drawer too short for it; until then it fills the drawer
  // exactly and the timeline takes what the other texts leave.
  auto* outer = new QScrollArea(this);
  // Makes the content follow the viewport's width, so that long texts wrap there; horizontal
  // scrolling is switched off below.
  outer->setWidgetResizable(true);
  outer->setFrameShape(QFrame::NoFrame);
  outer->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _content_area = outer;
  _content = new QWidget();
  auto* content = new QVBoxLayout(_content);
  content->setContentsMargins(0, 0, 0, 0);
  content->setSpacing(11);
  outer->setWidget(_content);
  root->addWidget(outer, 1);

  // Every label fed from the task is plain text: titles, links, folders and file names may
  // hold "<" and must show as written.
  title_label = label(QStringLiteral("请选择任务"), _content, nullptr, true, true);
  title_label->setStyleSheet(QStringLiteral("font-size:16px;font-weight:700;"));
  status_label = label(QString(), _content, nullptr, false, true);
  status_label->setStyleSheet(BRAND_STATUS_STYLE);
  summary_label = label(QString(), _content, "muted", false, true);
  source_title = label(QStringLiteral("用户提交链接"), _content);
  source_title->setStyleSheet(QStringLiteral("font-weight:700;"));
  source_title->hide();
  source_link_label = label(QString(), _content, "muted", true, true);
  source_link_label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  source_link_label->hide();
  auto* output_title = label(QStringLiteral("本地保存位置"), _content);
  output_title->setStyleSheet(QStringLiteral("font-weight:700;"));
  output_label = label(QString(), _content, "muted", true, true);
  files_label = label(QString(), _content, "muted", true, true);
  files_label->hide();
  auto* timeline_title = label(QStringLiteral("处理进度"), _content);
  timeline_title->setStyleSheet(QStringLiteral("font-weight:700;"));
  // The order of this list is the order on screen. The casts give the braced list a single element
  // type, which the loop needs.
  for (QWidget* w : {static_cast<QWidget*>(title_label), static_cast<QWidget*>(status_label),
                     static_cast<QWidget*>(summary_label), static_cast<QWidget*>(source_title),
                     static_cast<QWidget*>(source_link_label), static_cast<QWidget*>(output_title),
                     static_cast<QWidget*>(output_label), static_cast<QWidget*>(files_label),
                     static_cast<QWidget*>(timeline_title)}) {
    content->addWidget(w);
  }

  auto* scroll = new TimelineArea(_content);
  scroll->setWidgetResizable(true);
  _timeline_area = scroll;
  _timeline_host = new QWidget();
  timeline_layout = new QVBoxLayout(_timeline_host);
  timeline_layout->setContentsMargins(0, 2, 4, 2);
  timeline_layout->setSpacing(7);
  // The stretch keeps a short list of rows at the top. It must remain the last item: set_task and
  // visible_text() both treat the final position as not being a row.
  timeline_layout->addStretch();
  scroll->setWidget(_timeline_host);
  content->addWidget(scroll, 1);

  // The id may come from a history file: shown as written, never as markup.
  task_id_label = label(QStringLiteral("任务编号：--"), _content, "subtle", false, true);
  diagnostics_toggle = new QToolButton(_content);
  diagnostics_toggle->setText(QStringLiteral("异常诊断 ▸"));
  diagnostics_toggle->setCheckable(true);
  diagnostics_toggle->setStyleSheet(QStringLiteral("border:none;color:#64748B;text-align:left;"));
  // Exceptions end here, because Qt does not support throwing out of a slot into its event
  // handling.
  connect(diagnostics_toggle, &QToolButton::toggled, this, [this](bool on) {
    try {
      _toggle_diagnostics(on);
    } catch (...) {
    }
  });
  diagnostics_label = label(QStringLiteral("本地诊断已启用隐私保护；不记录素材链接、资源地址或账号凭据。"), _content,
                            "muted", true);
  diagnostics_label->hide();
  retry_button = new QPushButton(QStringLiteral("重试当前任务"), _content);
  retry_button->hide();
  // _task_id is read when the button is clicked, so the signal names the task shown at that time.
  connect(retry_button, &QPushButton::clicked, this, guarded([this] { emit retry_requested(_task_id); }));
  content->addWidget(task_id_label);
  content->addWidget(diagnostics_toggle);
  content->addWidget(diagnostics_label);
  content->addWidget(retry_button);

  // Installed last, since the handler uses _content_area, _timeline_area and the content layout,
  // which must all exist by then.
  _content->installEventFilter(this);
  outer->viewport()->installEventFilter(this);
}

// A layout request on the content means a text or its visibility changed; a resize of the content
// can alter how texts wrap; a resize of the viewport changes the height to share out. The event is
// still passed on, so normal layout work goes ahead.
bool TaskDetailDrawer::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == _content && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize)) ||
      (watched == _content_area->viewport() && event->type() == QEvent::Resize)) {
    _fit_timeline();
  }
  return QFrame::eventFilter(watched, event);
}

void TaskDetailDrawer::_fit_timeline() {
  // What the texts around the timeline take at the width they have now; the timeline gets the
  // rest, up to its full height, and never less than a few rows. Below that the whole content
  // scrolls instead of being squeezed.
  QLayout* content = _content->layout();
  const int width = _content_area->viewport()->width();
  // Wrapped labels grow taller as they get narrower, so the height has to be asked for at the
  // current width; the plain size hint would ignore that.
  const int around = content->hasHeightForWidth() ? content->totalHeightForWidth(width)
                                                  : content->totalSizeHint().height();
  // The timeline's hint is exactly the height set last, so subtracting it leaves the height of
  // everything else, and the result does not depend on the previous fit. For example, 700 in total
  // with a timeline of 200 gives a rest of 500; a viewport 640 high then leaves room for 140,
  // before the bounds are applied.
  const int rest = around - _timeline_area->sizeHint().height();
  const int room = _content_area->viewport()->height() - rest;
  _timeline_area->set_height(std::clamp(room, TIMELINE_MIN_HEIGHT, TIMELINE_HEIGHT));
}

// Can be called repeatedly, for another task or for a newer state of the same one, as it sets or
// hides each task-dependent part anew. Whether the diagnostics note is open is not touched.
void TaskDetailDrawer::set_task(const TaskView& task) {
  // The full id is kept for retry_requested; the label further down shows just its first 12
  // characters.
  _task_id = task.id;
  retry_button->setText(task.failed_on_local_storage() ? QStringLiteral("继续下载当前任务")
                                                               : QStringLiteral("重试当前任务"));
  title_label->setText(task.title);
  // The one status label serves both cases, so the style has to be set in each branch; otherwise
  // the red of a failed task would stay on for the next one.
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
    // At most five names are listed. With seven files, five names are followed by the total, 7,
    // not by the two left out.
    QString text = QStringLiteral("已保存：") + task.downloaded_files.mid(0, 5).join(QStringLiteral("、"));
    if (task.downloaded_files.size() > 5) {
      text += QStringLiteral(" 等 ") + QString::number(task.downloaded_files.size()) + QStringLiteral(" 个文件");
    }
    files_label->setText(text);
    files_label->show();
  } else {
    // Cleared as well as hidden, because visible_text() reads this label without checking whether
    // it is hidden.
    files_label->clear();
    files_label->hide();
  }
  task_id_label->setText(QStringLiteral("任务编号：") + task.id.left(12));

  // Takes rows from the front until just the closing stretch is left.
  while (timeline_layout->count() > 1) {
    QLayoutItem* item = timeline_layout->takeAt(0);
    if (QWidget* w = item->widget()) {
      // deleteLater waits for the event loop, so the old row is hidden at once to keep it from
      // showing among the new ones.
      w->hide();
      w->deleteLater();
    }
    // takeAt passes ownership of the layout item to the caller, and deleting the item does not
    // delete its widget; hence the two separate deletions.
    delete item;
  }
  for (const TaskTimelineLine& entry : task.timeline) {
    auto* row = label(entry.time_text + QChar(0x3000) + entry.message, _timeline_host, "muted", true, true);
    // Inserting one before the end keeps the rows in timeline order and the stretch last: the
    // first row goes to index 0, the second to index 1.
    timeline_layout->insertWidget(timeline_layout->count() - 1, row);
  }
  // Depends on the error text and can_retry together, not on is_failed(): an error that cannot be
  // retried shows no button.
  retry_button->setVisible(!task.error_message.isEmpty() && task.can_retry);
}

// Joins the drawer's texts with single spaces; a part that is empty still adds its separator. The
// diagnostics note is included even while collapsed.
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
  // Stops before the stretch, which has no widget.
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
