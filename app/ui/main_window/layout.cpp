// The widget tree of the main window and every signal connection it makes.

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/services/mock_task_service.h"
#include "app/services/task_service.h"
#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/main_window/internal.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/ai_activity.h"
#include "app/ui/widgets/contact_footer.h"
#include "app/ui/widgets/legal_link_bar.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/quota_cards.h"
#include "app/ui/widgets/task_detail_drawer.h"
#include "app/ui/widgets/task_list.h"

namespace velko::ui {

using models::DownloadTask;
using namespace main_window;

// Must run before `_connect_signals`, which dereferences the widgets made here. Widgets given a
// parent are deleted through the tree under `root`.
void MainWindow::_build_widgets(const std::optional<QString>& preferred_output) {
  auto* root = new QWidget(this);
  root->setObjectName(QStringLiteral("appRoot"));
  setCentralWidget(root);
  auto* root_layout = new QVBoxLayout(root);
  root_layout->setContentsMargins(0, 0, 0, 0);
  root_layout->setSpacing(0);

  header = new AccountHeader(root);
  root_layout->addWidget(header);

  body = new QFrame(root);
  // Stretch 1 against the header's 0 gives the body the height the header leaves over.
  root_layout->addWidget(body, 1);
  _body_layout = new QVBoxLayout(body);
  _body_layout->setContentsMargins(26, 10, 26, 8);
  _body_layout->setSpacing(8);

  // Has no parent and enters no layout here, so the `unique_ptr` is what owns it; the same holds
  // for `activity_panel` below.
  quota_cards = std::make_unique<QuotaCards>();

  material_input = new MaterialInputCard(preferred_output, body);
  // Shares spare height 3 to 2 with the task list: of 500 pixels, about 300 go to this card and
  // 200 to the list, as far as their size limits allow.
  _body_layout->addWidget(material_input, 3);

  task_list = new TaskList(body);
  task_panel = task_list;
  _body_layout->addWidget(task_list, 2);

  // A child of the body but in no layout, so it floats over the other widgets. Nothing moves it by
  // itself: `resizeEvent` has to call `_position_detail_drawer`.
  detail_drawer = new TaskDetailDrawer(body);
  detail_drawer->hide();

  activity_panel = std::make_unique<AiActivityPanel>();

  bottom_action_bar = new QFrame(body);
  bottom_action_bar->setObjectName(QStringLiteral("bottomActionBar"));
  bottom_action_bar->setMinimumHeight(66);
  auto* bar_layout = new QHBoxLayout(bottom_action_bar);
  // The bottom margin of 20 keeps a strip free for the two overlay labels. In a bar 66 high the
  // row ends at 46, while a label 16 high is placed at 66 - 16 - 2 = 48 and so stays clear of the
  // buttons. Shrinking this margin makes them overlap.
  bar_layout->setContentsMargins(14, 4, 10, 20);
  bar_layout->setSpacing(9);

  auto* service_icon = new QLabel(bottom_action_bar);
  service_icon->setFixedSize(18, 18);
  service_icon->setAlignment(Qt::AlignCenter);
  show_icon(service_icon, QStringLiteral("cloud"), 17, COLORS["success"]);

  auto* status_column = new QVBoxLayout();
  status_column->setSpacing(0);
  notice_label = new QLabel(QStringLiteral("云服务正常 · 等待处理指令"), bottom_action_bar);
  notice_label->setObjectName(QStringLiteral("workspaceNotice"));
  // Notices carry service and task texts: never rich text.
  notice_label->setTextFormat(Qt::PlainText);
  notice_label->setProperty("role", ROLE_SUCCESS);
  privacy_label = new QLabel(QStringLiteral("历史记录仅保存在本机 · 不上传素材内容或下载记录"), bottom_action_bar);
  privacy_label->setObjectName(QStringLiteral("privacyStatus"));
  status_column->addWidget(notice_label);
  status_column->addWidget(privacy_label);

  bar_layout->addWidget(service_icon);
  bar_layout->addLayout(status_column);
  // Takes the free width, which pushes the progress bar and the buttons to the right edge.
  bar_layout->addStretch();

  aggregate_progress = new QProgressBar(bottom_action_bar);
  aggregate_progress->setRange(0, 100);
  aggregate_progress->setFormat(QStringLiteral("%p%"));
  aggregate_progress->setTextVisible(true);
  aggregate_progress->setFixedWidth(130);
  // A hidden widget takes no room in the layout, so the buttons close up until the progress bar is
  // shown.
  aggregate_progress->hide();
  bar_layout->addWidget(aggregate_progress);

  // The button is reached through the card but lives in the bar from here on. The bar now deletes
  // it, while the card's `primary_button` still points to it, so that pointer must not be used
  // once the bar is gone.
  material_input->primary_button->setParent(bottom_action_bar);
  bar_layout->addWidget(material_input->primary_button);

  open_output_button = new QPushButton(QStringLiteral("打开下载目录"), bottom_action_bar);
  open_output_button->setIcon(painted_icon(QStringLiteral("folder"), 16, COLORS["muted"]));
  // The folder is read from the card at the click, not stored here, so a later change of folder is
  // followed. `_guarded` turns an exception into a notice, because none may escape from a slot
  // into Qt's event loop.
  connect(open_output_button, &QPushButton::clicked, this,
          [this] { _guarded([&] { _open_directory(material_input->output_path()); }); });
  bar_layout->addWidget(open_output_button);

  // Kept out of `bar_layout` on purpose: `_position_footer_credit` centres it over the whole bar,
  // whatever the row holds. The size set here is provisional, and `raise` keeps it above its
  // siblings.
  footer_credit_label = new ContactFooterLabel(bottom_action_bar);
  connect(footer_credit_label, &ContactFooterLabel::website_requested, this,
          [this](const QString& url) { _guarded([&] { _open_official_website(url); }); });
  footer_credit_label->adjustSize();
  footer_credit_label->raise();

  // Also an overlay, centred on `open_output_button`, so it can be placed properly only after the
  // layout has placed that button. With the button's centre at x 900 and a width of 101, it starts
  // at 900 - 50 = 850, unless the clamps at the bar's edges move it.
  tutorial_link_label = new TutorialLinkLabel(bottom_action_bar);
  connect(tutorial_link_label, &TutorialLinkLabel::tutorial_requested, this,
          [this](const QString& url) { _guarded([&] { _open_tutorial_video(url); }); });
  tutorial_link_label->adjustSize();
  tutorial_link_label->raise();

  _body_layout->addWidget(bottom_action_bar);
  // The bar can change size when the window does not, and `resizeEvent` would miss that. Installed
  // last because `eventFilter` then places both labels using the button's geometry, so all three
  // must exist.
  bottom_action_bar->installEventFilter(this);
}


// Call once, after `_build_widgets`. Lambda connections are not checked for duplicates, so a
// second call would run every slot twice, and one click on cancel would reach the service two
// times. The constructor sets one of the two task services, which decides the block that applies
// below.
void MainWindow::_connect_signals() {
  connect(material_input, &MaterialInputCard::process_requested, this,
          [this] { _guarded([&] { _process_materials(); }); });
  connect(material_input, &MaterialInputCard::open_directory_requested, this,
          [this](const QString& path) { _guarded([&] { _open_directory(path); }); });
  connect(material_input, &MaterialInputCard::output_directory_changed, this,
          [this](const QString& path) { _guarded([&] { _remember_output_directory(path); }); });
  connect(header, &AccountHeader::scenario_requested, this, [this] { _guarded([&] { _show_scenarios(); }); });
  connect(header, &AccountHeader::account_requested, this, [this] { _guarded([&] { _show_account(); }); });
  connect(header, &AccountHeader::subscription_requested, this,
          [this] { _guarded([&] { _show_subscription(); }); });
  connect(header, &AccountHeader::logout_requested, this, [this] { _guarded([&] { _confirm_logout(); }); });
  connect(header->legal_link_bar, &LegalLinkBar::link_requested, this,
          [this](const QString& url) { _guarded([&] { _open_legal_link(url); }); });

  // The task slots guard themselves: they also run from the demo seeding.
  if (_functional_tasks) {
    QObject::connect(_functional_tasks, &services::FunctionalTaskService::task_created, this,
                     [this](const DownloadTask& task) { _on_task_created(task); });
    // Queued to the service object, where the copies of its GUI-thread controls wait as well:
    // all of them keep the order they were published in, also when the close delivers them.
    _task_update_connection = QObject::connect(
        _functional_tasks, &services::FunctionalTaskService::task_updated, _functional_tasks,
        [window = QPointer<MainWindow>(this)](const DownloadTask& task) {
          // The context object is the service, so Qt does not drop this connection when the window
          // dies. The destructor cuts it through the stored handle, and the `QPointer` makes a
          // call that still arrives after that do nothing.
          if (window) window->_guarded([&] { window->_receive_task_update(task); });
        });
    connect(_functional_tasks, &services::FunctionalTaskService::quota_updated, this,
            [this](const domain::QuotaSummary& summary) { _guarded([&] { _receive_quota_update(summary); }); });
    connect(_functional_tasks, &services::FunctionalTaskService::session_invalidated, this,
            [this] { _guarded([&] { _restore_account(false); }); });
  }
  // The demo service reports from the GUI thread, a step at a time: taken in at once.
  if (_demo_tasks) {
    QObject::connect(_demo_tasks, &services::MockTaskService::task_created, this,
                     [this](const DownloadTask& task) { _on_task_created(task); });
    QObject::connect(_demo_tasks, &services::MockTaskService::task_updated, this,
                     [this](const DownloadTask& task) { _on_task_updated(task); });
  }

  connect(task_list, &TaskList::play_requested, this,
          [this](const QString& id) { _guarded([&] { _play_task_video(id); }); });
  connect(task_list, &TaskList::open_location_requested, this,
          [this](const QString& id) { _guarded([&] { _open_task_location(id); }); });
  connect(task_list, &TaskList::details_requested, this,
          [this](const QString& id) { _guarded([&] { _show_task_detail(id); }); });
  // The widgets pass ids as `QString`, while the services and the task maps use UTF-8 strings,
  // hence the conversion. `_service_pause` forwards to whichever service is set.
  connect(task_list, &TaskList::pause_requested, this,
          [this](const QString& id) { _guarded([&] { _service_pause(to_utf8(id)); }); });
  connect(task_list, &TaskList::resume_requested, this,
          [this](const QString& id) { _guarded([&] { _service_resume(to_utf8(id)); }); });
  // Goes through `_retry_task`, as the drawer's retry does below, so both entrances share one
  // path; pause, resume and cancel call the service wrappers directly.
  connect(task_list, &TaskList::retry_requested, this,
          [this](const QString& id) { _guarded([&] { _retry_task(id); }); });
  connect(task_list, &TaskList::cancel_requested, this,
          [this](const QString& id) { _guarded([&] { _service_cancel(to_utf8(id)); }); });
  connect(task_list, &TaskList::clear_history_requested, this,
          [this] { _guarded([&] { _confirm_clear_history(); }); });
  // Only hides the drawer, which stays alive for the next task. No window code runs, so no guard
  // is needed.
  connect(detail_drawer, &TaskDetailDrawer::close_requested, detail_drawer, &QWidget::hide);
  connect(detail_drawer, &TaskDetailDrawer::retry_requested, this,
          [this](const QString& id) { _guarded([&] { _retry_task(id); }); });
}

}  // namespace velko::ui
