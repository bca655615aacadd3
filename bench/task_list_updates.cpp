// How long one task update takes on a task list of 100 rows: 1000 snapshots (progress,
// transfer texts, stage and status changes) pushed through TaskList::update_task, each followed
// by the event processing (layout, paint) that the window's event loop would do.
//
//   build/<tree>/bench/task_list_updates [updates] [rows]

#include "app/theme/theme.h"
#include "app/ui/widgets/task_list.h"
#include "app/ui/widgets/task_view.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using velko::ui::TaskView;

TaskView task(int i) {
  TaskView t;
  t.id = QStringLiteral("%1").arg(i, 32, 16, QChar(u'0'));
  t.title = QStringLiteral("AI智能素材 %1").arg(i + 1, 2, 10, QChar(u'0'));
  t.output_dir = QStringLiteral("/home/user/VelkoAiDownloads");
  t.video_count = 1;
  t.status = QStringLiteral("active");
  t.stage = QStringLiteral("downloading");
  t.stage_text = QStringLiteral("正在下载资源");
  t.resource_summary = QStringLiteral("1 个视频 · 24.5 MB");
  return t;
}

// The n-th update of a task: mostly download progress, now and then a stage or status change.
void advance(TaskView& t, int n) {
  t.progress = n % 101;
  t.downloaded_text = QStringLiteral("%1 MB / 24.5 MB").arg(t.progress * 0.245, 0, 'f', 1);
  t.speed_text = QStringLiteral("%1 MB/s").arg(1 + n % 9);
  t.eta_text = QStringLiteral("剩余约 %1 秒").arg(100 - t.progress);
  switch (n % 25) {
    case 0: t.status = QStringLiteral("paused"); break;
    case 1: t.status = QStringLiteral("active"); break;
    case 12: t.stage = QStringLiteral("verifying"); t.stage_text = QStringLiteral("正在校验文件完整性"); break;
    case 13: t.stage = QStringLiteral("downloading"); t.stage_text = QStringLiteral("正在下载资源"); break;
    default: break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  app.setPalette(velko::ui::application_palette());
  app.setStyleSheet(velko::ui::APP_STYLESHEET);
  const int updates = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const int rows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;

  std::vector<TaskView> tasks;
  for (int i = 0; i < rows; ++i) tasks.push_back(task(i));
  velko::ui::TaskList list;
  list.resize(1100, 760);
  list.show();
  QElapsedTimer clock;
  clock.start();
  list.set_tasks(QList<TaskView>(tasks.begin(), tasks.end()));
  QApplication::processEvents();
  const double fill_ms = clock.nsecsElapsed() / 1e6;

  std::vector<double> each_us;
  each_us.reserve(updates);
  QElapsedTimer total;
  total.start();
  for (int n = 0; n < updates; ++n) {
    TaskView& t = tasks[static_cast<std::size_t>((n * 37) % rows)];
    advance(t, n);
    QElapsedTimer one;
    one.start();
    list.update_task(t);
    QApplication::processEvents();
    each_us.push_back(one.nsecsElapsed() / 1e3);
  }
  const double total_ms = total.nsecsElapsed() / 1e6;
  std::sort(each_us.begin(), each_us.end());
  const auto pct = [&](double p) { return each_us[static_cast<std::size_t>(p * (each_us.size() - 1))]; };
  std::printf("task list: %d rows filled in %.1f ms\n", rows, fill_ms);
  std::printf("%d updates in %.1f ms: %.1f us per update (median %.1f, p95 %.1f, max %.1f)\n", updates, total_ms,
              total_ms * 1000.0 / updates, pct(0.5), pct(0.95), each_us.back());
  return 0;
}
