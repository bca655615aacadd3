// Writes PNG images of the task widgets, rendered with the application stylesheet and a CJK
// font, so their look can be checked by eye:
//
//   build/<tree>/tools/screenshots [--scale <factor>] <output folder>
//
// --scale renders everything on a screen scaled by that factor (e.g. 2, as a 200 % display), so
// the PNGs hold factor x the pixels of each widget.

#include "app/models/account_state.h"
#include "app/models/task_state.h"
#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/widgets/account_header.h"
#include "app/ui/widgets/ai_activity.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/task_detail_drawer.h"
#include "app/ui/widgets/task_list.h"
#include "app/ui/widgets/task_view.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include "app/ui/main_window.h"

namespace {

using velko::ui::TaskView;

// Builds the base task that each sample then adjusts. The number goes into both id and title, so
// it must differ between tasks: 3 gives an id starting with "3a7c" and a title ending in "03",
// padded to two digits.
TaskView sample(int n, const char* status, const char* stage, const QString& stage_text) {
  TaskView t;
  t.id = QStringLiteral("%1a7c3e9b2d4f6081b3c5d7e9f0a2b4c").arg(n);
  t.title = QStringLiteral("AI智能素材 %1").arg(n, 2, 10, QChar(u'0'));
  t.output_dir = QDir::toNativeSeparators(QDir::homePath() + QStringLiteral("/VelkoAiDownloads"));
  t.video_count = 1;
  t.status = QString::fromLatin1(status);
  t.stage = QString::fromLatin1(stage);
  t.stage_text = stage_text;
  t.resource_summary = QStringLiteral("1 个视频 · 48.6 MB");
  t.submitted_link = QStringLiteral("https://video.example/s/iRNBho6u/");
  // Each sample starts with these three lines whatever its stage; a caller that wants a later
  // history appends to its own copy.
  t.timeline = {{QStringLiteral("09:05:07"), QStringLiteral("正在读取素材内容")},
                {QStringLiteral("09:05:09"), QStringLiteral("AI正在识别素材")},
                {QStringLiteral("09:05:12"), QStringLiteral("AI已匹配 1 个可下载资源")}};
  return t;
}

// One task in every status, oldest first.
QList<TaskView> sample_tasks() {
  // The order matters beyond the list itself: main picks tasks by position, index 6 for the drawer
  // and 2, 4 and 5 for the activity panel. A task inserted before those changes what the pictures
  // show.
  QList<TaskView> tasks;
  TaskView queued = sample(1, "queued", "reading", QStringLiteral("正在读取素材内容"));
  // Nothing is recognised yet at this stage, so the count and the size summary of the base task
  // are replaced.
  queued.video_count = 0;
  queued.resource_summary = QStringLiteral("等待识别");
  tasks << queued;
  tasks << sample(2, "active", "matching", QStringLiteral("AI正在匹配资源"));
  TaskView downloading = sample(3, "active", "downloading", QStringLiteral("正在下载资源"));
  downloading.progress = 68;
  downloading.downloaded_text = QStringLiteral("33.0 MB");
  downloading.speed_text = QStringLiteral("8.6 MB/s");
  downloading.eta_text = QStringLiteral("剩余约 12 秒");
  tasks << downloading;
  // Unlike the downloading task, this one has no speed or remaining time, only the progress and
  // the amount reached when it stopped.
  TaskView paused = sample(4, "paused", "downloading", QStringLiteral("正在下载资源"));
  paused.progress = 41;
  paused.downloaded_text = QStringLiteral("19.9 MB");
  tasks << paused;
  TaskView done = sample(5, "completed", "completed", QStringLiteral("AI素材处理完成"));
  done.progress = 100;
  done.can_retry = false;
  done.downloaded_files = {QStringLiteral("夏日街景素材_海边日落延时摄影_4K原画_第一集完整版.mp4")};
  tasks << done;
  TaskView failed = sample(6, "failed", "analyzing", QStringLiteral("AI正在分析素材"));
  failed.error_message = QStringLiteral("网络连接不稳定，请检查网络后重试");
  failed.error_code = QStringLiteral("NETWORK_UNSTABLE");
  tasks << failed;
  // The second failure comes with partial progress and a storage error, where the first has a
  // network error and sets no progress.
  TaskView storage = sample(7, "failed", "downloading", QStringLiteral("正在下载资源"));
  storage.progress = 23;
  storage.error_message = QStringLiteral("无法写入保存目录，请检查空间或权限");
  storage.error_code = QStringLiteral("LOCAL_STORAGE_ERROR");
  tasks << storage;
  TaskView cancelled = sample(8, "cancelled", "downloading", QStringLiteral("正在下载资源"));
  cancelled.progress = 12;
  tasks << cancelled;
  return tasks;
}

// Shows `widget` on a window-coloured page at `size` and writes it as <folder>/<name>.png.
bool shot(const QString& folder, const QString& name, QWidget* widget, QSize size) {
  // The page lives on the stack and becomes the widget's parent only for the duration of the call.
  // The caller keeps ownership throughout.
  QWidget page;
  page.setObjectName(QStringLiteral("appRoot"));
  auto* layout = new QVBoxLayout(&page);
  // The margins take 32 pixels from each dimension, so a page 1180 wide leaves 1148 for the
  // widget. A caller that needs an exact widget size adds 32 to it.
  layout->setContentsMargins(16, 16, 16, 16);
  widget->setParent(&page);
  layout->addWidget(widget);
  page.resize(size);
  page.show();
  // Showing and laying out post events, and handling one event can post another, so the queue is
  // worked through several times before the page is grabbed.
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
  const bool ok = page.grab().save(path, "PNG");
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  // The widget must leave the page before the page is destroyed. Otherwise the page would delete
  // its child and the caller's smart pointer would delete it again. It also lets one widget be
  // pictured more than once.
  widget->setParent(nullptr);
  return ok;
}

}  // namespace

// The whole window, in demo mode (no services), on a history in a temporary folder so the
// user's own history is never touched.
namespace window_shots {

using velko::ui::MainWindow;

// Waits in a nested event loop rather than sleeping, so timers, layouts and painting go on
// meanwhile. The loop is the timer's context object, so the timer can't fire into a loop that is
// gone.
void wait_ms(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The history path lies inside `dir`, so `dir` must outlive the returned window. Callers declare
// it first, and reverse destruction order then removes the window before the folder.
std::unique_ptr<MainWindow> demo_window(const QTemporaryDir& dir, QSize size) {
  MainWindow::Options options;
  options.history_path = std::filesystem::path(dir.filePath(QStringLiteral("history/local_history.json")).toStdString());
  auto window = std::make_unique<MainWindow>(nullptr, std::move(options));
  window->resize(size);
  window->show();
  wait_ms(50);
  return window;
}

// Lets layouts and the footer placement settle, then writes <folder>/<name>.png.
bool save(const QString& folder, const QString& name, MainWindow& window) {
  wait_ms(100);
  const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
  const bool ok = window.grab().save(path, "PNG");
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toLocal8Bit().constData());
  return ok;
}

// A failed, retryable task with a link, saved files and a long timeline: the most the drawer
// holds.
velko::models::DownloadTask full_task(const QTemporaryDir& dir) {
  // The struct is filled field by field, and the names in downloaded_files are only texts: no such
  // files are created here.
  velko::models::DownloadTask task({.id = "f3a7c3e9b2d4f6081b3c5d7e9f0a2b4c",
                                    .title = "AI智能素材 99",
                                    .output_dir = dir.filePath(QStringLiteral("VelkoAiDownloads")).toStdString(),
                                    .submitted_link = "https://v.example.com/s/iRNBho6u/"});
  task.status = velko::models::TaskStatus::FAILED;
  task.error_message = "网络连接不稳定，请检查网络后重试";
  task.error_code = "NETWORK_UNSTABLE";
  task.downloaded_files = {"夏日街景素材_海边日落延时摄影_4K原画.mp4", "夏日街景素材_花絮.mp4"};
  // Starting from an empty timeline makes the length exact: twelve lines, from 09:05:10 with step
  // 1 to 09:05:21 with step 12. Adding 10 keeps the seconds at two digits without padding.
  task.timeline.clear();
  for (int i = 0; i < 12; ++i) {
    task.timeline.push_back({.time_text = "09:05:" + std::to_string(10 + i),
                             .message = "AI正在分析素材，第 " + std::to_string(i + 1) + " 步"});
  }
  return task;
}

// The drawer on `task_id`, with the diagnostics note closed and then open.
bool drawer_shots(const QString& folder, const QString& name, MainWindow& window, const std::string& task_id) {
  // The toggle belongs to the window's one drawer and may keep its state from an earlier call, so
  // it is closed before the first picture and again at the end.
  window.detail_drawer->diagnostics_toggle->setChecked(false);
  window._show_task_detail(QString::fromStdString(task_id));
  bool ok = save(folder, name, window);
  window.detail_drawer->diagnostics_toggle->setChecked(true);
  // `&=` evaluates its right side even when `ok` is already false, so one failed picture doesn't
  // keep the next from being written. The same holds for the other sums of results here.
  ok &= save(folder, name + QStringLiteral("_note"), window);
  window.detail_drawer->diagnostics_toggle->setChecked(false);
  return ok;
}

// Each scene gets its own folder and window, so tasks and history from one scene can't show up in
// another. The inner blocks end both before the next scene starts.
bool all(const QString& folder) {
  bool ok = true;
  const QSize start(1180, 760);
  {
    QTemporaryDir dir;
    auto window = demo_window(dir, start);
    ok &= save(folder, QStringLiteral("window_empty"), *window);
  }
  {
    // A demo batch of two links, caught while both tasks are on their way.
    QTemporaryDir dir;
    auto window = demo_window(dir, start);
    // The save folder lies in the temporary folder as well, which is removed at the end of the
    // block.
    window->material_input->path_edit->setText(dir.filePath(QStringLiteral("VelkoAiDownloads")));
    window->material_input->text_edit->setPlainText(
        QStringLiteral("看看【夏日街景】海边日落延时 https://v.example.com/s/iRNBho6u/\n"
                       "https://v.example.com/video/BV1xx411c7mD"));
    window->_process_materials();
    // What this picture shows depends on the length of the wait: with a much shorter or longer
    // one, the tasks could be at another point of their run.
    wait_ms(6500);
    ok &= save(folder, QStringLiteral("window_running_batch"), *window);
  }
  {
    QTemporaryDir dir;
    auto window = demo_window(dir, start);
    window->seed_review_tasks();
    ok &= save(folder, QStringLiteral("window_sample_tasks"), *window);
    // front() needs a task to be there, so the seeding must come first.
    ok &= drawer_shots(folder, QStringLiteral("window_drawer_open"), *window, window->tasks().front().id);
    const auto full = full_task(dir);
    // The task is handed to the window before the drawer is opened on it, because drawer_shots
    // passes only an id.
    window->_on_task_created(full);
    ok &= drawer_shots(folder, QStringLiteral("window_drawer_full_task"), *window, full.id);
  }
  {
    QTemporaryDir dir;
    auto window = demo_window(dir, QSize(1024, 680));
    window->seed_review_tasks();
    ok &= save(folder, QStringLiteral("window_minimum_size"), *window);
    ok &= drawer_shots(folder, QStringLiteral("window_minimum_size_drawer_open"), *window,
                       window->tasks().front().id);
    const auto full = full_task(dir);
    window->_on_task_created(full);
    ok &= drawer_shots(folder, QStringLiteral("window_minimum_size_drawer_full_task"), *window, full.id);
  }
  return ok;
}

}  // namespace window_shots

// Returns 0 when every picture was written, 1 when the folder or a picture failed and 2 for wrong
// arguments. The platform is set without overwriting, so a value already in the environment wins,
// while --scale replaces an existing scale factor.
int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The scale factor is read when the application starts.
  const char* output = argc == 2 ? argv[1] : nullptr;
  if (argc == 4 && std::string(argv[1]) == "--scale") {
    char* end = nullptr;
    const double factor = std::strtod(argv[2], &end);
    // The whole argument must be a number: "2x" stops at the x and is refused, as is text without
    // digits. The range check also refuses "nan", since comparisons with it are false.
    if (end != argv[2] && *end == '\0' && factor >= 1 && factor <= 4) {
      ::setenv("QT_SCALE_FACTOR", argv[2], 1);
      // The folder is set only once the factor is accepted, so a bad factor leaves it null and
      // ends in the usage message.
      output = argv[3];
    }
  }
  QApplication app(argc, argv);
  if (output == nullptr) {
    std::fprintf(stderr, "usage: %s [--scale <factor 1 to 4>] <output folder>\n", argv[0]);
    return 2;
  }
  const QString folder = QString::fromLocal8Bit(output);
  // mkpath also succeeds when the folder exists, so repeated runs can write to the same place.
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "cannot create %s\n", output);
    return 1;
  }
  // The stylesheet names Windows fonts; here Chinese text falls back to an installed CJK face.
  bool has_cjk = false;
  for (const QString& family : QFontDatabase::families(QFontDatabase::SimplifiedChinese)) {
    has_cjk |= family.contains(QStringLiteral("CJK"));
  }
  // Only a warning: the pictures are still written, but Chinese text may appear as empty boxes.
  if (!has_cjk) std::fprintf(stderr, "warning: no CJK font found; install fonts-noto-cjk\n");
  // The look is set on the application before the first widget is built, so each widget below
  // starts out with it.
  app.setPalette(velko::ui::application_palette());
  app.setStyleSheet(velko::ui::APP_STYLESHEET);
  app.setWindowIcon(velko::ui::application_icon());

  bool ok = true;
  const QList<TaskView> tasks = sample_tasks();
  {
    auto list = std::make_unique<velko::ui::TaskList>();
    list->set_tasks(tasks);
    list->set_announcement(QStringLiteral("系统将于今晚 23:00 进行例行维护，期间任务可能短暂排队"));
    ok &= shot(folder, QStringLiteral("task_list"), list.get(), QSize(1180, 860));
    // The filter changes the same list after its first picture, so both pictures come from
    // identical tasks.
    list->set_filter(QStringLiteral("failed"));
    ok &= shot(folder, QStringLiteral("task_list_failed_filter"), list.get(), QSize(1180, 420));
  }
  {
    // No announcement: the filter buttons keep their own width.
    auto list = std::make_unique<velko::ui::TaskList>();
    list->set_tasks(tasks);
    ok &= shot(folder, QStringLiteral("task_list_no_announcement"), list.get(), QSize(1180, 860));
  }
  {
    auto empty = std::make_unique<velko::ui::TaskList>();
    ok &= shot(folder, QStringLiteral("task_list_empty"), empty.get(), QSize(1180, 170));
  }
  {
    auto card = std::make_unique<velko::ui::MaterialInputCard>();
    // The window takes the start button into its bottom bar; show it beneath the card here.
    QPushButton* primary = card->primary_button;
    card->text_edit->setPlainText(QStringLiteral(
        "3.87 复制链接打开，看看【夏日街景】海边日落延时 https://video.example/s/iRNBho6u/\n"
        "https://clips.example/video/BV1xx411c7mD\n"
        "【分享】城市夜景素材合集 http://share.example/a/8fK2"));
    auto holder = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(holder.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // Adding the card to the layout makes `holder` its parent, so release() hands it over rather
    // than leaking it. The button moves from the card to `holder` in the same way, and `holder`
    // deletes both.
    layout->addWidget(card.release());
    layout->addWidget(primary, 0, Qt::AlignRight);
    ok &= shot(folder, QStringLiteral("material_card"), holder.get(), QSize(1180, 440));
  }
  {
    auto drawer = std::make_unique<velko::ui::TaskDetailDrawer>();
    // A copy of the storage failure, so the two added lines, which bring its timeline to five,
    // leave the shared samples alone.
    TaskView t = tasks.at(6);
    t.timeline << velko::ui::TaskTimelineLine{QStringLiteral("09:05:20"), QStringLiteral("正在下载资源")}
               << velko::ui::TaskTimelineLine{QStringLiteral("09:05:31"), t.error_message};
    drawer->set_task(t);
    ok &= shot(folder, QStringLiteral("task_detail_drawer"), drawer.get(), QSize(452, 760));
  }
  {
    auto panel = std::make_unique<velko::ui::AiActivityPanel>();
    panel->set_tasks({tasks.at(2), tasks.at(4), tasks.at(5)});
    ok &= shot(folder, QStringLiteral("ai_activity"), panel.get(), QSize(900, 160));
  }
  {
    // The account header in every account state, then narrower so its buttons give way.
    using velko::models::AccountMode;
    using velko::models::AccountState;
    // Nothing is left of a periodic allowance here, while 12 permanent ones remain, so the header
    // has to show the two kinds apart.
    AccountState free_account{.mode = AccountMode::FREE,
                              .entitlement_mode = velko::domain::EntitlementMode::FREE,
                              .email = "free.user@velko.example",
                              .remaining = 0,
                              .limit = 0,
                              .permanent_remaining = 12,
                              .badge_text = "免费账号"};
    // The first part of each pair becomes the end of the file name, so it must be unique or a
    // later picture would overwrite an earlier one.
    const std::pair<const char*, AccountState> states[] = {
        {"subscriber", AccountState::subscriber()},
        {"signed_out", AccountState::signed_out()},
        {"free", free_account},
        {"exhausted", AccountState::subscriber_exhausted()},
        {"cloud_error", AccountState::cloud_error()},
    };
    for (const auto& [name, state] : states) {
      auto header = std::make_unique<velko::ui::AccountHeader>();
      header->set_preview_available(false);
      header->set_account(state);
      // The added 32 makes up for the page margins, so the header itself gets 1280 by 72.
      ok &= shot(folder, QStringLiteral("account_header_") + QString::fromLatin1(name), header.get(),
                 QSize(1280 + 32, 72 + 32));
    }
    // These headers skip set_preview_available, so they keep the default for the preview button,
    // unlike those above.
    for (int width : {1200, 1100}) {
      auto header = std::make_unique<velko::ui::AccountHeader>();
      header->set_account(AccountState::subscriber());
      ok &= shot(folder, QStringLiteral("account_header_width_%1").arg(width), header.get(),
                 QSize(width + 32, 72 + 32));
    }
  }
  // The window scenes run even if a widget picture failed, and their result counts towards the
  // exit code.
  ok &= window_shots::all(folder);
  return ok ? 0 : 1;
}
