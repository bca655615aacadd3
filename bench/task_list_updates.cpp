// How long one task update takes on a task list of 100 rows and on one of 1000 rows, measured
// in the same run: DownloadTask snapshots (progress, transfer texts, stage and status changes)
// pushed through TaskList::update_task as the window does, each followed by the event
// processing (layout, paint) of the event loop. The two lists take turns, a block of updates
// at a time, so that a change in the machine's load weighs on both alike. The last line is
// the cost per update at 1000 rows as a multiple of that at 100 rows.
//
//   build/<tree>/bench/task_list_updates [updates per list]

#include "app/theme/theme.h"
#include "app/ui/widgets/task_list.h"
#include "app/models/task_state.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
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

// One shown task list of `rows` tasks, and the time each of its updates took.
struct Subject {
  explicit Subject(int rows) : rows(rows) {
    for (int i = 0; i < rows; ++i) tasks.push_back(task(i));
    list = std::make_unique<velko::ui::TaskList>();
    list->resize(1100, 760);
    list->show();
    QElapsedTimer clock;
    clock.start();
    list->set_tasks(tasks);
    QApplication::processEvents();
    fill_ms = clock.nsecsElapsed() / 1e6;
  }

  void run(int count, bool measured) {
    for (int i = 0; i < count; ++i, ++n) {
      DownloadTask& t = tasks[static_cast<std::size_t>((n * 37) % rows)];
      advance(t, n);
      QElapsedTimer one;
      one.start();
      list->update_task(t);
      QApplication::processEvents();
      if (measured) each_us.push_back(one.nsecsElapsed() / 1e3);
    }
  }

  double mean_us() const { return std::accumulate(each_us.begin(), each_us.end(), 0.0) / each_us.size(); }

  void report() {
    std::vector<double> sorted = each_us;
    std::sort(sorted.begin(), sorted.end());
    const auto pct = [&](double p) { return sorted[static_cast<std::size_t>(p * (sorted.size() - 1))]; };
    std::printf("%4d rows: filled in %.1f ms; %zu updates, %.1f us per update (median %.1f, p95 %.1f, max %.1f)\n",
                rows, fill_ms, sorted.size(), mean_us(), pct(0.5), pct(0.95), sorted.back());
  }

  int rows;
  std::vector<DownloadTask> tasks;
  std::unique_ptr<velko::ui::TaskList> list;
  double fill_ms = 0;
  int n = 0;
  std::vector<double> each_us;
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  app.setPalette(velko::ui::application_palette());
  app.setStyleSheet(velko::ui::APP_STYLESHEET);
  const int updates = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  constexpr int BLOCKS = 10;
  constexpr int WARM_UP = 50;

  Subject small(100);
  Subject large(1000);
  small.run(WARM_UP, false);
  large.run(WARM_UP, false);
  for (int b = 0; b < BLOCKS; ++b) {
    const int count = updates / BLOCKS + (b < updates % BLOCKS ? 1 : 0);
    small.run(count, true);
    large.run(count, true);
  }
  small.report();
  large.report();
  std::printf("one update at 1000 rows costs %.2fx its cost at 100 rows (%.1f us vs %.1f us)\n",
              large.mean_us() / small.mean_us(), large.mean_us(), small.mean_us());
  return 0;
}
