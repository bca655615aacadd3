#include "app/ui/widgets/task_list.h"

#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/widget_support.h"
#include "app/ui/widgets/task_row.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace velko::ui {

namespace {

QString text_of(std::u16string_view s) { return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size())); }
QString text_of(std::string_view s) { return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size())); }

constexpr int EMPTY_HEIGHT = 136;
constexpr int EMPTY_WITH_ANNOUNCEMENT_HEIGHT = 164;
constexpr int MIN_HEIGHT_WITH_TASKS = 220;
constexpr int QT_MAX_SIZE = 16777215;

}  // namespace

TaskList::TaskList(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("taskPanel"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 10, 16, 10);
  root->setSpacing(6);

  auto* title_row = new QHBoxLayout();
  title_row->setSpacing(8);
  title = new QLabel(QStringLiteral("AI任务队列"), this);
  title->setObjectName(QStringLiteral("taskTitle"));
  count_label = new QLabel(QStringLiteral("0 个任务 · 仅保存在本机"), this);
  count_label->setObjectName(QStringLiteral("taskCount"));
  clear_button = new QPushButton(QStringLiteral("清空记录"), this);
  clear_button->setProperty("variant", QStringLiteral("ghost"));
  connect(clear_button, &QPushButton::clicked, this, guarded([this] { emit clear_history_requested(); }));
  title_row->addWidget(title);
  title_row->addWidget(count_label, 0, Qt::AlignBottom);
  title_row->addStretch();
  title_row->addWidget(clear_button);
  root->addLayout(title_row);

  filters_bar = new QWidget(this);
  auto* filters = new QHBoxLayout(filters_bar);
  filters->setContentsMargins(0, 0, 0, 0);
  filters->setSpacing(4);
  for (const auto& f : FILTERS) {
    const QString key = text_of(f.key);
    auto* button = new QPushButton(text_of(f.text), filters_bar);
    button->setProperty("variant", QStringLiteral("filter"));
    button->setProperty("active", key == u"all");
    connect(button, &QPushButton::clicked, this, guarded([this, key] { set_filter(key); }));
    filters->addWidget(button);
    filter_buttons.insert(key, button);
  }
  announcement_label = new QLabel(filters_bar);
  announcement_label->setObjectName(QStringLiteral("taskAnnouncement"));
  announcement_label->setTextFormat(Qt::PlainText);
  announcement_label->setAlignment(Qt::AlignCenter);
  announcement_label->setMinimumWidth(0);
  announcement_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  announcement_label->setAccessibleName(QStringLiteral("管理后台公告"));
  show_tooltip_as_plain_text(announcement_label);  // the service's text
  // The line may get its width only after the list's own resize (it was hidden, or the bar
  // was laid out later), so it is elided again whenever its own width changes.
  announcement_label->installEventFilter(this);
  filters->addWidget(announcement_label, 1);
  // Without an announcement the buttons keep their own width: this takes what the hidden
  // line would have taken (with the line shown it gets nothing).
  filters->addStretch();
  root->addWidget(filters_bar);

  scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumHeight(54);
  scroll->viewport()->installEventFilter(this);  // rows follow its width
  container = new QWidget();
  rows_layout = new QVBoxLayout(container);
  rows_layout->setContentsMargins(0, 2, 3, 0);
  rows_layout->setSpacing(10);

  empty_state = new QWidget(container);
  empty_state->setMinimumHeight(54);
  auto* empty_layout = new QHBoxLayout(empty_state);
  empty_layout->setContentsMargins(12, 6, 12, 6);
  empty_layout->setSpacing(10);
  empty_icon = new QLabel(empty_state);
  empty_icon->setObjectName(QStringLiteral("emptyIcon"));
  empty_icon->setFixedSize(38, 38);
  empty_icon->setAlignment(Qt::AlignCenter);
  show_icon(empty_icon, QStringLiteral("spark"), 20, COLORS["brand"]);
  auto* empty_copy = new QVBoxLayout();
  empty_copy->setSpacing(1);
  empty_title = new QLabel(QStringLiteral("Velko AI 已就绪"), empty_state);
  empty_title->setObjectName(QStringLiteral("emptyTitle"));
  empty_label = new QLabel(QStringLiteral("提交素材后，这里会显示每条任务的识别、匹配处理与下载状态。"), empty_state);
  empty_label->setObjectName(QStringLiteral("emptyDescription"));
  empty_label->setWordWrap(true);
  empty_copy->addWidget(empty_title);
  empty_copy->addWidget(empty_label);
  empty_layout->addWidget(empty_icon);
  empty_layout->addLayout(empty_copy, 1);
  rows_layout->addWidget(empty_state);
  rows_layout->addStretch();
  scroll->setWidget(container);
  root->addWidget(scroll, 1);

  _apply_density();
}

TaskRow* TaskList::_new_row(const TaskView& task) {
  // Built inside the column: a row built alone and moved in afterwards has its style worked
  // out twice, once for itself and once more, for every child, under its new parent.
  auto* row = new TaskRow(task, container);
  _connect_row(row);
  // Sized to the column once it is shown (eventFilter), not before: a row measured before it
  // is polished is measured again with the stylesheet's fonts.
  row->installEventFilter(this);
  return row;
}

// Qt lays the whole column out again whenever a row that is not of fixed size updates its
// geometry, which every new text in it does. A row is therefore given the size that the column
// would give it: the viewport's width, its own content's height. Then an update costs the
// same in a list of any length, and the column moves only when a row really changes height.
void TaskList::_fit_row(TaskRow* row) const {
  const QMargins margins = rows_layout->contentsMargins();
  const QLayout* content = row->layout();
  const QSize least = content->totalMinimumSize();
  const int width = std::max(scroll->viewport()->width() - margins.left() - margins.right(), least.width());
  const int height = std::max({TaskRow::MIN_HEIGHT, content->totalSizeHint().height(), least.height()});
  row->setFixedSize(width, height);
}

void TaskList::_connect_row(TaskRow* row) {
  connect(row, &TaskRow::play_requested, this, &TaskList::play_requested);
  connect(row, &TaskRow::open_location_requested, this, &TaskList::open_location_requested);
  connect(row, &TaskRow::details_requested, this, &TaskList::details_requested);
  connect(row, &TaskRow::pause_requested, this, &TaskList::pause_requested);
  connect(row, &TaskRow::resume_requested, this, &TaskList::resume_requested);
  connect(row, &TaskRow::retry_requested, this, &TaskList::retry_requested);
  connect(row, &TaskRow::cancel_requested, this, &TaskList::cancel_requested);
}

void TaskList::_build_row(const QString& id, int at) {
  const TaskView& task = _tasks[id];
  TaskRow* row = _new_row(task);
  _rows.insert(id, row);
  const bool match = _matches(task);
  if (!match) row->setVisible(false);
  rows_layout->insertWidget(at, row);
  // On screen, a row is otherwise shown (polished, sized) on a later turn of the event loop,
  // outside the piece that built it; off screen it is shown with the column.
  if (match && container->isVisible()) row->setVisible(true);
}

void TaskList::set_tasks(const QList<TaskView>& tasks, qsizetype built_now) {
  // One pass for all rows: each is hidden as it is built when it does not match, and the
  // rest are shown with the column. A column on screen is taken off it meanwhile, so that the
  // rows are polished, laid out and painted once, together, not one at a time.
  const bool on_screen = container->isVisible();
  if (on_screen) container->hide();
  for (TaskRow* row : std::as_const(_rows)) {
    // Out of the layout and out of sight now; the object itself goes on the next turn.
    rows_layout->removeWidget(row);
    row->hide();
    row->deleteLater();
  }
  _rows.clear();
  _tasks.clear();
  _order.clear();
  _waiting.clear();
  _shown_count = 0;
  int at = static_cast<int>(rows_layout->indexOf(empty_state));
  _order.reserve(tasks.size());
  _tasks.reserve(tasks.size());
  _rows.reserve(std::min(tasks.size(), std::max<qsizetype>(built_now, 0)));
  for (auto it = tasks.crbegin(); it != tasks.crend(); ++it) {
    // A repeated id keeps its newest (last given) snapshot and one row, never an orphan.
    if (_tasks.contains(it->id)) continue;
    _tasks.insert(it->id, *it);
    _order.append(it->id);
    _shown_count += _matches(*it) ? 1 : 0;
    if (_order.size() <= built_now) {
      _build_row(it->id, at++);
    } else {
      _waiting.push_back(it->id);
    }
  }
  _refresh_empty_state();
  if (on_screen) container->show();
}

void TaskList::update_task(const TaskView& task, bool row_waits) {
  // Only this task's row can change its visibility: the cost of an update does not grow with
  // the number of rows.
  auto held = _tasks.find(task.id);
  if (held != _tasks.end()) {
    const bool was_shown = _matches(*held);
    *held = task;  // a waiting row is built from this
    const bool shown = _matches(task);
    if (TaskRow* row = _rows.value(task.id)) {
      row->update_task(task);
      if (shown != was_shown) row->setVisible(shown);
    }
    if (shown != was_shown) _shown_count += shown ? 1 : -1;
  } else {
    _tasks.insert(task.id, task);
    _order.prepend(task.id);
    _shown_count += _matches(task) ? 1 : 0;
    if (row_waits) {
      _waiting.push_front(task.id);
    } else {
      _build_row(task.id, 0);
    }
  }
  _refresh_empty_state();
}

bool TaskList::build_waiting_rows(std::chrono::microseconds budget) {
  QElapsedTimer piece;
  piece.start();
  const qint64 budget_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count();
  qint64 longest_ns = 0;  // the dearest row of this piece: what the next one may cost
  bool first = true;
  while (!_waiting.empty()) {
    const qint64 before_ns = piece.nsecsElapsed();
    if (!first && before_ns + longest_ns > budget_ns) break;
    first = false;
    _build_next_waiting_row();
    longest_ns = std::max(longest_ns, piece.nsecsElapsed() - before_ns);
  }
  return !_waiting.empty();
}

void TaskList::complete_rows() {
  while (!_waiting.empty()) _build_next_waiting_row();
}

void TaskList::warm_up() {
  models::DownloadTask sample({.id = "00000000-0000-4000-8000-000000000000",
                               .title = "AI智能素材",
                               .output_dir = "/",
                               .media = {.video_count = 1, .image_count = 0}});
  sample.set_stage(models::TaskStage::DOWNLOADING);
  sample.progress = 50;
  // In the column, as a real row is, so that the same style rules apply; never connected.
  auto row = std::make_unique<TaskRow>(task_view(sample), container);
  row->ensurePolished();
  _fit_row(row.get());
  QPixmap canvas(row->size());
  row->render(&canvas);
}

void TaskList::_build_next_waiting_row() {
  // Every row above it is built, so its place in the column is its place in the order.
  const QString id = std::move(_waiting.front());
  _waiting.pop_front();
  _build_row(id, static_cast<int>(_order.indexOf(id)));
}

void TaskList::set_filter(const QString& value) {
  complete_rows();
  _filter = filter_buttons.contains(value) ? value : QStringLiteral("all");
  for (const auto& f : FILTERS) {
    QPushButton* button = filter_buttons.value(text_of(f.key));
    button->setProperty("active", text_of(f.key) == _filter);
    repolish(button);
  }
  _refresh_visibility();
}

bool TaskList::_matches(const TaskView& task) const {
  if (_filter == u"active") return task.is_active();
  if (_filter == u"completed") return task.is_completed();
  if (_filter == u"failed") return task.is_failed() || task.is_cancelled();
  return true;
}

void TaskList::_refresh_visibility() {
  _shown_count = 0;
  for (const QString& id : std::as_const(_order)) {
    const bool match = _matches(_tasks.value(id));
    if (TaskRow* row = _rows.value(id)) row->setVisible(match);
    _shown_count += match ? 1 : 0;
  }
  _refresh_empty_state();
}

void TaskList::_refresh_empty_state() {
  empty_state->setVisible(_shown_count == 0);
  if (_order.isEmpty()) {
    empty_title->setText(QStringLiteral("Velko AI 已就绪"));
    empty_label->setText(QStringLiteral("提交素材后，这里会显示每条任务的识别、匹配处理与下载状态。"));
    count_label->setText(QStringLiteral("等待素材"));
  } else {
    if (_shown_count == 0) {
      empty_title->setText(QStringLiteral("当前筛选下暂无任务"));
      empty_label->setText(QStringLiteral("切换筛选条件即可查看其他本地任务"));
    }
    count_label->setText(QString::number(_order.size()) + QStringLiteral(" 个任务 · 仅保存在本机"));
  }
  _apply_density();
}

void TaskList::_apply_density() {
  const bool has_tasks = !_order.isEmpty();
  const bool has_announcement = !_announcement_text.isEmpty();
  filters_bar->setVisible(has_tasks || has_announcement);
  for (const auto& [key, button] : filter_buttons) button->setVisible(has_tasks);
  announcement_label->setVisible(has_announcement);
  clear_button->setVisible(has_tasks);
  if (has_tasks) {
    setMinimumHeight(MIN_HEIGHT_WITH_TASKS);
    setMaximumHeight(QT_MAX_SIZE);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  } else {
    setFixedHeight(has_announcement ? EMPTY_WITH_ANNOUNCEMENT_HEIGHT : EMPTY_HEIGHT);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
}

void TaskList::set_announcement(const QString& text) {
  _announcement_text = collapse_white_space(text);
  announcement_label->setToolTip(_announcement_text);
  _refresh_announcement_label();
  _apply_density();
}

void TaskList::_refresh_announcement_label() {
  if (_announcement_text.isEmpty()) {
    announcement_label->clear();
    return;
  }
  const QString display = QStringLiteral("公告 · ") + _announcement_text;
  const int available = std::max(0, announcement_label->width() - 8);
  announcement_label->setText(
      available == 0 ? display : announcement_label->fontMetrics().elidedText(display, Qt::ElideRight, available));
}

void TaskList::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  try {
    _refresh_announcement_label();
  } catch (...) {
  }
}

bool TaskList::eventFilter(QObject* watched, QEvent* event) {
  try {
    const QEvent::Type type = event->type();
    if (watched == announcement_label && type == QEvent::Resize) {
      _refresh_announcement_label();
    } else if (watched == scroll->viewport() && type == QEvent::Resize) {
      // A row out of sight is sized when it is shown.
      for (TaskRow* row : std::as_const(_rows)) {
        if (row->isVisible()) _fit_row(row);
      }
    } else if (type == QEvent::LayoutRequest || type == QEvent::Show) {
      // Both come after the row's own layout has run (a row is polished, and its fonts
      // settle, when it is first shown): its content may want another height now. A row out
      // of sight waits for its Show.
      auto* row = qobject_cast<TaskRow*>(watched);
      if (row != nullptr && (type == QEvent::Show || row->isVisible())) _fit_row(row);
    }
  } catch (...) {
  }
  return QFrame::eventFilter(watched, event);
}

TaskRow* TaskList::row_for(const QString& task_id) const { return _rows.value(task_id, nullptr); }

QStringList TaskList::visible_task_ids() const {
  QStringList ids;
  for (const QString& id : _order) {
    const TaskRow* row = _rows.value(id);
    if (row != nullptr && !row->isHidden()) ids << id;
  }
  return ids;
}

}  // namespace velko::ui
