// How long one task update takes on a task list of 100 rows: 1000 DownloadTask snapshots
// (progress, transfer texts, stage and status changes) pushed through TaskList::update_task as
// the window does, each followed by the event processing (layout, paint) of the event loop.
//
//   build/<tree>/bench/task_list_updates [updates] [rows]

#include "app/theme/theme.h"
#include "app/ui/widgets/task_list.h"
#include "app/models/task_state.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using velko::models::DownloadTask;
using velko::models::TaskStage;
using velko::models::TaskStatus;

DownloadTask task(int i) {
  char title[32];
  std::snprintf(title, sizeof title, "AI智能素材 %02d", i + 1);
  DownloadTask t({.id = QStringLiteral("%1").arg(i, 32, 16, QChar(u'0')).toStdString(),
                  .title = title,
                  .output_dir = "/home/user/VelkoAiDownloads",
                  .media = {.video_count = 1}});
  t.set_stage(TaskStage::DOWNLOADING);
  t.total_bytes = 25690112;
  return t;
}

// The n-th update of a task: mostly download progress, now and then a stage or status change.
void advance(DownloadTask& t, int n) {
  char text[64];
  t.progress = n % 101;
  std::snprintf(text, sizeof text, "%.1f MB / 24.5 MB", t.progress * 0.245);
  t.downloaded_text = text;
  std::snprintf(text, sizeof text, "%d MB/s", 1 + n % 9);
  t.speed_text = text;
  std::snprintf(text, sizeof text, "剩余约 %d 秒", 100 - t.progress);
  t.eta_text = text;
  switch (n % 25) {
    case 0: t.status = TaskStatus::PAUSED; break;
    case 1: t.status = TaskStatus::ACTIVE; break;
    case 12: t.set_stage(TaskStage::VERIFYING); break;
    case 13: t.set_stage(TaskStage::DOWNLOADING); break;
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

  std::vector<DownloadTask> tasks;
  for (int i = 0; i < rows; ++i) tasks.push_back(task(i));
  velko::ui::TaskList list;
  list.resize(1100, 760);
  list.show();
  QElapsedTimer clock;
  clock.start();
  list.set_tasks(tasks);
  QApplication::processEvents();
  const double fill_ms = clock.nsecsElapsed() / 1e6;

  std::vector<double> each_us;
  each_us.reserve(updates);
  QElapsedTimer total;
  total.start();
  for (int n = 0; n < updates; ++n) {
    DownloadTask& t = tasks[static_cast<std::size_t>((n * 37) % rows)];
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
