/*
 * Shows one task as a row of labels, a progress bar and buttons. The constructor builds the
 * widgets once and then fills them through update_task, the same path that later snapshots of the
 * task take. A refill compares with what is already displayed before its costlier steps, such as
 * cutting long text or painting icons. Clicks change nothing in the row: they emit signals with
 * the task's id, and the row looks different only after the next update_task. The control button
 * has several meanings, so the branches that label it in update_task and those that act on it in
 * _handle_control have to agree.
 */
#include "app/ui/widgets/task_row.h"

#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/widget_support.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace velko::ui {

namespace {

// Every row shows the same few icons; their painted pixmaps are cached and shared.
QIcon muted_icon(const char* name, int size) { return painted_icon(QString::fromLatin1(name), size, COLORS["muted"]); }

// Qt labels guess the text format by default, so a title that looks like markup would be rendered
// as such. Plain text shows it literally.
QLabel* plain_label(QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// The percentage leads the text; what does not fit the label is cut at the end, and the
// tooltip holds it whole.
void set_progress_text(QLabel* label, const QString& text) {
  // The tooltip holds the text last given; the elision follows the label's font and width
  // by itself, so the same text needs no new cut.
  if (label->toolTip() == text && !text.isEmpty()) return;
  // An empty text gets this far even if the tooltip is empty too: a new label also has an empty
  // tooltip, so equality would not prove that the label was ever filled.
  set_elided_text(label, text, Qt::ElideRight, FIT_LABEL);
  label->setToolTip(text);
}

}  // namespace

TaskRow::TaskRow(const TaskView& task, QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("taskRow"));
  task_id = task.id;
  setMinimumHeight(MIN_HEIGHT);

  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(11, 8, 10, 8);
  root->setSpacing(9);

  play_button = new QPushButton(this);
  play_button->setObjectName(QStringLiteral("mediaIcon"));
  play_button->setFixedSize(36, 36);
  play_button->setIconSize(QSize(21, 21));
  root->addWidget(play_button, 0, Qt::AlignTop);
  // The id is read at the moment of the click, so the signal names the task of the latest update.
  connect(play_button, &QPushButton::clicked, this, guarded([this] { emit play_requested(task_id); }));

  auto* center = new QVBoxLayout();
  center->setSpacing(3);
  auto* title_line = new QHBoxLayout();
  title_line->setSpacing(7);
  title_label = plain_label(this);
  title_label->setObjectName(QStringLiteral("taskRowTitle"));
  title_label->setMaximumWidth(150);
  quality_label = new QLabel(this);
  quality_label->setObjectName(QStringLiteral("qualityBadge"));
  filename_label = plain_label(this);
  filename_label->setObjectName(QStringLiteral("taskFilename"));
  filename_label->setMinimumWidth(0);
  filename_label->setMaximumWidth(FILENAME_MAX_WIDTH);
  filename_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  title_line->addWidget(title_label);
  title_line->addWidget(quality_label);
  // The file name takes the line's spare width up to its maximum; the stretch after it takes what
  // remains, which keeps the labels together on the left.
  title_line->addWidget(filename_label, 1);
  title_line->addStretch();
  center->addLayout(title_line);

  summary_label = plain_label(this);
  summary_label->setProperty("role", QStringLiteral("muted"));
  center->addWidget(summary_label);

  auto* progress_line = new QHBoxLayout();
  progress_line->setSpacing(10);
  progress_bar = new QProgressBar(this);
  progress_bar->setRange(0, 100);
  progress_bar->setTextVisible(false);
  progress_label = plain_label(this);
  // A fixed width keeps the end of the bar still while the transfer text grows and shrinks.
  progress_label->setFixedWidth(150);
  progress_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  progress_label->setProperty("role", QStringLiteral("muted"));
  progress_line->addWidget(progress_bar, 1);
  progress_line->addWidget(progress_label);
  center->addLayout(progress_line);
  root->addLayout(center, 1);

  action_panel = new QWidget(this);
  action_panel->setObjectName(QStringLiteral("taskActionPanel"));
  // Fixed for the same reason: neither a long status nor a hidden cancel button may shift the
  // centre column.
  action_panel->setFixedWidth(ACTION_PANEL_WIDTH);
  action_panel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  root->addWidget(action_panel);
  auto* right = new QVBoxLayout(action_panel);
  right->setContentsMargins(0, 0, 0, 0);
  right->setSpacing(4);
  status_label = plain_label(action_panel);
  status_label->setObjectName(QStringLiteral("taskStage"));
  status_label->setMinimumWidth(260);
  status_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  status_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  right->addWidget(status_label);

  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  // The leading stretch pushes the buttons to the right, so the details button keeps its place
  // when the cancel button disappears.
  buttons->addStretch();
  control_button = new QPushButton(QStringLiteral("暂停"), action_panel);
  control_button->setProperty("variant", QStringLiteral("rowAction"));
  control_button->setMinimumWidth(64);
  connect(control_button, &QPushButton::clicked, this, guarded([this] { _handle_control(); }));
  cancel_button = new QPushButton(QStringLiteral("取消"), action_panel);
  cancel_button->setProperty("variant", QStringLiteral("rowAction"));
  cancel_button->setMinimumWidth(56);
  connect(cancel_button, &QPushButton::clicked, this, guarded([this] { emit cancel_requested(task_id); }));
  detail_button = new QPushButton(QStringLiteral("详情"), action_panel);
  detail_button->setProperty("variant", QStringLiteral("rowAction"));
  detail_button->setMinimumWidth(68);
  detail_button->setIcon(muted_icon("details", 14));
  connect(detail_button, &QPushButton::clicked, this, guarded([this] { emit details_requested(task_id); }));
  buttons->addWidget(control_button);
  buttons->addWidget(cancel_button);
  buttons->addWidget(detail_button);
  right->addLayout(buttons);

  // Titles, file names, stage lines and transfer texts are task text: their tooltips must not
  // render markup.
  for (QWidget* w : {static_cast<QWidget*>(title_label), static_cast<QWidget*>(filename_label),
                     static_cast<QWidget*>(progress_label), static_cast<QWidget*>(status_label),
                     static_cast<QWidget*>(play_button)}) {
    show_tooltip_as_plain_text(w);
  }

  // Must come last, since it writes to the widgets created above.
  update_task(task);
}

// Only zero or non-zero counts matter: 3 videos and 2 images give "mixed", 3 and 0 give "video".
// With both at zero, the result is "image".
QString TaskRow::_media_icon_name(const TaskView& task) {
  if (task.video_count != 0 && task.image_count != 0) return QStringLiteral("mixed");
  if (task.video_count != 0) return QStringLiteral("video");
  return QStringLiteral("image");
}

// Applies a full snapshot to the existing widgets. Status and stage are kept as well, because
// _handle_control later decides from them what a click means.
void TaskRow::update_task(const TaskView& task) {
  task_id = task.id;
  _task_status = task.status;
  _task_stage = task.stage;

  const QString media_icon = _media_icon_name(task);
  if (media_icon != _media_icon) {
    const QString brand = COLORS["brand"];
    play_button->setIcon(painted_icon(media_icon, 21, brand, brand));
    _media_icon = media_icon;
  }

  set_text(title_label, task.title);
  set_tooltip(title_label, task.title);
  set_text(quality_label, QStringLiteral("AI优选"));

  const QString filename = task.downloaded_files.isEmpty() ? QString() : task.downloaded_files.first();
  // The label may hold a shortened name, so the tooltip, which has the whole one, serves for the
  // comparison. _shown covers the first fill, when an empty name would equal the new label's empty
  // tooltip.
  if (!_shown || filename != filename_label->toolTip()) {
    set_elided_text(filename_label, filename, Qt::ElideMiddle, FILENAME_MAX_WIDTH);
    filename_label->setToolTip(filename);
  }

  // Completion alone is not enough: without a first file name the button stays disabled.
  const bool can_play = task.is_completed() && !filename.isEmpty();
  play_button->setEnabled(can_play);
  set_tooltip(play_button, can_play ? QStringLiteral("播放视频") : QStringLiteral("视频下载完成后可播放"));
  set_accessible_name(play_button, can_play ? QStringLiteral("播放视频：") + filename
                                            : QStringLiteral("视频下载完成后可播放"));
  const Qt::CursorShape cursor = can_play ? Qt::PointingHandCursor : Qt::ArrowCursor;
  // A widget without a cursor of its own reports an inherited one, so a matching shape counts only
  // once WA_SetCursor is set.
  if (!play_button->testAttribute(Qt::WA_SetCursor) || play_button->cursor().shape() != cursor) {
    play_button->setCursor(cursor);
  }

  set_text(summary_label, task.resource_summary);

  if (task.is_failed()) {
    set_progress_value(progress_bar, 0);
    set_progress_text(progress_label, QStringLiteral("未完成"));
  } else if (task.is_cancelled()) {
    set_progress_value(progress_bar, 0);
    set_progress_text(progress_label, QStringLiteral("已取消"));
  } else {
    set_progress_value(progress_bar, task.progress);
    QStringList extra;
    // Empty parts are dropped so that no separator is left dangling: progress 42 with "10 MB", no
    // speed and "00:30" reads "42% · 10 MB · 00:30".
    for (const QString* part : {&task.downloaded_text, &task.speed_text, &task.eta_text}) {
      if (!part->isEmpty()) extra << *part;
    }
    QString text = QString::number(task.progress) + u'%';
    if (!extra.isEmpty()) text += QStringLiteral(" · ") + extra.join(QStringLiteral(" · "));
    set_progress_text(progress_label, text);
  }

  const QString status_text = task.is_failed() ? task.error_message : task.stage_text;
  if (!_shown || status_text != status_label->toolTip()) {
    set_elided_text(status_label, status_text, Qt::ElideRight, ACTION_PANEL_WIDTH);
    status_label->setToolTip(status_text);
  }
  // Assistive tools get the whole text, even where the visible one is cut.
  set_accessible_name(status_label, status_text);
  set_style_property(status_label, "state", task.is_failed() ? QStringLiteral("error") : QStringLiteral("normal"));

  QString control_text;
  const char* control_icon = nullptr;
  int control_icon_size = 0;
  bool control_enabled = false;
  bool cancel_shown = false;
  if (task.is_paused()) {
    control_text = QStringLiteral("继续");
    control_icon = "play";
    control_icon_size = 13;
    control_enabled = true;
    cancel_shown = true;
  } else if (task.is_failed()) {
    // Both active wordings lead to the same retry_requested signal. The button is enabled by
    // can_retry alone.
    control_text = task.can_continue_download() ? QStringLiteral("继续下载")
                   : task.can_retry             ? QStringLiteral("重试")
                                                : QStringLiteral("已结束");
    if (task.can_retry) {
      control_icon = "retry";
      control_icon_size = 14;
    }
    control_enabled = task.can_retry;
  } else if (task.is_completed() || task.is_cancelled()) {
    const bool completed = task.is_completed();
    control_text = completed ? QStringLiteral("打开位置") : QStringLiteral("已取消");
    if (completed) {
      control_icon = "folder";
      control_icon_size = 14;
    }
    control_enabled = completed;
  } else {
    // Pausing is offered only at the downloading stage; at other stages the button is a disabled
    // notice, while cancelling stays possible.
    const bool can_pause = task.at_downloading_stage();
    control_text = can_pause ? QStringLiteral("暂停") : QStringLiteral("处理中");
    if (can_pause) {
      control_icon = "pause";
      control_icon_size = 13;
    }
    control_enabled = can_pause;
    cancel_shown = true;
  }
  if (control_button->text() != control_text) control_button->setText(control_text);
  // The size is part of the key, as in "pause13"; no icon gives an empty key.
  const QString icon_key = control_icon == nullptr ? QString() : QString::fromLatin1(control_icon) + QString::number(control_icon_size);
  if (!_shown || icon_key != _control_icon) {
    control_button->setIcon(control_icon == nullptr ? QIcon() : muted_icon(control_icon, control_icon_size));
    _control_icon = icon_key;
  }
  control_button->setEnabled(control_enabled);
  cancel_button->setVisible(cancel_shown);
  // Set last, so that every guard above sees the first fill as such.
  _shown = true;
}

void TaskRow::_handle_control() {
  // Decided from the snapshot shown, not from any newer state not yet pushed.
  if (_task_status == u"paused") {
    emit resume_requested(task_id);
  } else if (_task_status == u"failed") {
    emit retry_requested(task_id);
  } else if (_task_status == u"completed") {
    emit open_location_requested(task_id);
  } else if (_task_status != u"cancelled" && _task_stage == u"downloading") {
    // Status and stage are stored separately, so a cancelled task that still carries the
    // downloading stage must be excluded here.
    emit pause_requested(task_id);
  }
}

}  // namespace velko::ui
