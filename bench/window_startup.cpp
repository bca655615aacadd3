// Time from process start to the first painted main window, offscreen, with a local history of
// 200 tasks and with an empty one, beside a minimal Qt Widgets program that shows an empty
// window; and the peak resident memory of each. Each round starts every program as a fresh
// process: the main window through the production start-up path (create_application with the
// production services, the default settings and the key file beside the program, a temporary
// HOME holding the history or none), the minimal one as bench/window_startup_minimal. Another
// child, this program showing an empty window, tells how much of the difference is only the
// loading of the larger program. The main window builds the rows of the history that its first
// paint does not show after that paint: the child stays until all are built, and notes when
// that was and the longest gap of its event loop meanwhile.
//
//   build/<tree>/bench/window_startup [rounds=7] [history tasks=200]
//
// The last line is the first paint with the history as a multiple of the first paint with an
// empty one.
//
// The children run in a network namespace of their own, so the window's first account call
// reaches nothing; where one cannot be made, the window is pointed at a closed loopback port.

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/main.h"
#include "app/models/task_state.h"
#include "app/net/curl_common.h"
#include "app/runtime/composition.h"
#include "app/runtime/settings.h"
#include "app/storage/local_history.h"
#include "app/ui/main_window.h"
#include "bench/run_folder.h"
#include "bench/startup_probe.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velko::models::DownloadTask;
using velko::models::TaskStage;
using velko::models::TaskStatus;

constexpr char LOOPBACK_ENV[] = "VELKO_BENCH_LOOPBACK_SERVICE";

// --- the children ------------------------------------------------------------------------

int child_window(char* program, long long spawned) {
  velko::bench::StartupProbe probe(spawned);
  // What run_main does before the application object.
  velko::net::curl::global_init();
  QGuiApplication::setDesktopFileName(QString::fromLatin1(velko::DESKTOP_FILE_NAME));
  const bool loopback = std::getenv(LOOPBACK_ENV) != nullptr;
  velko::MainOptions options;
  options.create_services = [&] {
    probe.watch();
    probe.mark("application");
    velko::runtime::DesktopServices services =
        loopback ? velko::runtime::create_desktop_services(velko::ApiSettings(
                       {.base_url = "https://localhost:9", .trusted_test_hosts = {"localhost"}}))
                 : velko::runtime::create_desktop_services();
    probe.mark("services");
    return services;
  };
  static int qt_argc = 1;
  static char* qt_argv[] = {program, nullptr};
  velko::Application application;
  try {
    application = velko::create_application(qt_argc, qt_argv, options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the window could not start: %s\n", error.what());
    return 1;
  }
  probe.mark("window");
  velko::ui::MainWindow* window = application.window.get();
  probe.watch_until([window] { return !window->task_rows_pending(); });
  window->show();
  probe.mark("shown");
  return QCoreApplication::exec();
}

int child_empty(char* program, long long spawned) {
  velko::bench::StartupProbe probe(spawned);
  static int qt_argc = 1;
  static char* qt_argv[] = {program, nullptr};
  QApplication app(qt_argc, qt_argv);
  probe.watch();
  probe.mark("application");
  QWidget window;
  window.resize(1180, 760);
  window.show();
  probe.mark("shown");
  return QApplication::exec();
}

// --- the parent --------------------------------------------------------------------------

std::string hex_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x", 0x5eed0000 + n, n * 7919, n * 104729, n);
  return text;
}

// A history as a long-used window leaves it: mostly completed videos, some failed and
// cancelled tasks, each with the timeline of its stages; newest first.
std::vector<DownloadTask> history(const fs::path& output_dir, int count) {
  std::vector<DownloadTask> tasks;
  const auto now = velko::local_now();
  for (int n = 0; n < count; ++n) {
    char title[64];
    std::snprintf(title, sizeof title, "AI智能素材 %02d", n + 1);
    DownloadTask task({.id = hex_id(n),
                       .title = title,
                       .output_dir = output_dir,
                       .media = {.video_count = 1},
                       .submitted_link = "看这个https://v.example.com/AbC" + std::to_string(n) + "/，复制打开",
                       .created_at = now - std::chrono::minutes(count - n),
                       .updated_at = now - std::chrono::minutes(count - n)});
    const TaskStage last = n % 10 == 3 ? TaskStage::MATCHING : n % 20 == 7 ? TaskStage::DOWNLOADING
                                                                            : TaskStage::COMPLETED;
    for (TaskStage stage : velko::models::ALL_TASK_STAGES) {
      task.set_stage(stage);
      if (stage == last) break;
    }
    task.total_bytes = 18874368 + n * 4096;
    if (last == TaskStage::COMPLETED) {
      task.downloaded_files = {task.title + ".mp4"};
      task.downloaded_text = "18 MB";
    } else if (last == TaskStage::MATCHING) {
      task.set_failed("当前素材暂不支持解析，请更换素材后重试", "MATERIAL_UNSUPPORTED");
    } else {
      task.status = TaskStatus::CANCELLED;
      task.progress = 61;
    }
    tasks.push_back(std::move(task));
  }
  std::reverse(tasks.begin(), tasks.end());
  return tasks;
}

struct Figures {
  std::map<std::string, double> marks_ms;
  double painted_ms = 0;
  double peak_mib = 0;
  double longest_gap_ms = 0;  // while the rows were built after the first paint
};

std::optional<Figures> parse(const std::string& output) {
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("STARTUP ", 0) != 0) continue;
    Figures figures;
    std::istringstream fields(line.substr(8));
    std::string field;
    while (fields >> field) {
      const auto eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = field.substr(0, eq);
      const double value = std::atof(field.c_str() + eq + 1);
      if (key == "peak_rss_kib") {
        figures.peak_mib = value / 1024.0;
      } else if (key == "longest_gap_ns") {
        figures.longest_gap_ms = value / 1e6;
      } else if (key != "paints") {
        figures.marks_ms[key] = value / 1e6;
      }
    }
    if (!figures.marks_ms.count("painted") || figures.peak_mib <= 0) return std::nullopt;
    figures.painted_ms = figures.marks_ms["painted"];
    return figures;
  }
  return std::nullopt;
}

// Starts `args` with `env`, the spawn time as the last argument, and collects what it prints.
std::optional<Figures> run_child(std::vector<std::string> args, const std::vector<std::string>& env) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  // Qt's and the program's own warnings are not figures.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  args.push_back(std::to_string(velko::bench::monotonic_ns()));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return parse(output);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

struct Series {
  const char* name;
  std::vector<std::string> args;
  std::vector<Figures> runs;

  double painted() const {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(f.painted_ms);
    return median(v);
  }
  double peak() const {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(f.peak_mib);
    return median(v);
  }
  double longest_gap() const {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(f.longest_gap_ms);
    return median(v);
  }
  double mark(const std::string& key) const {
    std::vector<double> v;
    for (const Figures& f : runs) {
      const auto it = f.marks_ms.find(key);
      if (it != f.marks_ms.end()) v.push_back(it->second);
    }
    return v.empty() ? 0.0 : median(v);
  }
};

std::vector<std::string> child_environment(const fs::path& root, const fs::path& home, bool loopback) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (key == "HOME" || key == "LOCALAPPDATA" || key.rfind("XDG_", 0) == 0 || key == "QT_QPA_PLATFORM" ||
        key == LOOPBACK_ENV || key == "SSLKEYLOGFILE") {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "runtime").string());
  env.push_back("QT_QPA_PLATFORM=offscreen");
  if (loopback) env.push_back(std::string(LOOPBACK_ENV) + "=1");
  return env;
}

int parent(const std::string& self, int rounds, int history_tasks) {
  // Own network namespace for this process and its children: only a loopback that is down.
  const bool isolated = unshare(CLONE_NEWNET) == 0;

  const std::optional<fs::path> run_folder = velko::bench::make_run_folder("velko-window-startup");
  if (!run_folder) return 1;
  const fs::path& root = *run_folder;
  const fs::path history_file = root / "home" / ".velkoaidownloader" / "local_history.json";
  std::size_t history_bytes = 0;
  if (history_tasks > 0) {
    velko::storage::LocalHistoryStore(history_file).save(history(root / "out", history_tasks));
    history_bytes = static_cast<std::size_t>(fs::file_size(history_file));
  }

  const std::vector<std::string> env = child_environment(root, root / "home", !isolated);
  const std::vector<std::string> empty_env = child_environment(root, root / "home-empty", !isolated);
  const fs::path dir = fs::path(self).parent_path();
  const std::string with_history = "main window, " + std::to_string(history_tasks) + " history tasks";
  std::vector<Series> series = {
      {"minimal Qt Widgets program", {(dir / "window_startup_minimal").string()}, {}},
      {with_history.c_str(), {self, "--child-window"}, {}},
      {"this program, empty window", {self, "--child-empty"}, {}},
      {"main window, empty history", {self, "--child-window"}, {}},
  };

  int failures = 0;
  // One round first that counts for nothing: caches of the file system and fontconfig.
  for (int round = 0; round <= rounds; ++round) {
    for (Series& s : series) {
      const std::optional<Figures> figures = run_child(s.args, &s == &series[3] ? empty_env : env);
      if (!figures) {
        ++failures;
        std::fprintf(stderr, "%s: no figures from round %d\n", s.name, round);
        continue;
      }
      if (round > 0) s.runs.push_back(*figures);
    }
  }
  fs::remove_all(root);
  for (const Series& s : series) {
    if (s.runs.empty()) {
      std::fprintf(stderr, "%s never showed its window\n", s.name);
      return 1;
    }
  }

  const Series& minimal = series[0];
  const Series& window = series[1];
  const Series& empty = series[2];
  const Series& fresh = series[3];
  std::printf("window start-up, offscreen, medians of %d rounds%s\n", rounds,
              isolated ? "" : " (no network namespace: service on a closed loopback port)");
  std::printf("history: %d tasks, %.0f KiB\n", history_tasks, history_bytes / 1024.0);
  std::printf("%-30s first paint %7.1f ms   peak RSS %6.1f MiB\n", minimal.name, minimal.painted(), minimal.peak());
  std::printf("%-30s first paint %7.1f ms   peak RSS %6.1f MiB\n", empty.name, empty.painted(), empty.peak());
  std::printf("%-30s first paint %7.1f ms   peak RSS %6.1f MiB\n", fresh.name, fresh.painted(), fresh.peak());
  std::printf("%-30s first paint %7.1f ms   peak RSS %6.1f MiB\n", window.name, window.painted(), window.peak());
  for (const Series* s : {&fresh, &window}) {
    const double main_ms = s->mark("main");
    const double app_ms = s->mark("application");
    const double services_ms = s->mark("services");
    const double built_ms = s->mark("window");
    const double shown_ms = s->mark("shown");
    std::printf("  %s: %.1f ms to main, %.1f application and theme, %.1f services, %.1f window built, "
                "%.1f shown, %.1f painted\n",
                s->name, main_ms, app_ms - main_ms, services_ms - app_ms, built_ms - services_ms,
                shown_ms - built_ms, s->painted() - shown_ms);
  }
  std::printf("  minimal: %.1f ms to main, %.1f application, %.1f shown, %.1f painted\n", minimal.mark("main"),
              minimal.mark("application") - minimal.mark("main"), minimal.mark("shown") - minimal.mark("application"),
              minimal.painted() - minimal.mark("shown"));
  const double time_ratio = window.painted() / minimal.painted();
  const double memory_ratio = window.peak() / minimal.peak();
  std::printf("time ratio %.2f, memory ratio %.2f (target: each at most 2)%s\n", time_ratio, memory_ratio,
              failures ? " - some rounds failed" : "");
  std::printf("start-up ratio to the minimal program (larger of time and memory): %.2f\n",
              std::max(time_ratio, memory_ratio));
  std::printf("the %d history rows: all built %.1f ms after the first paint (%.1f ms after the start), the longest "
              "event-loop gap meanwhile %.1f ms (target: at most 16)\n",
              history_tasks, window.mark("done") - window.painted(), window.mark("done"), window.longest_gap());
  std::printf("memory with the %d history rows built: %+.1f MiB over an empty history\n", history_tasks,
              window.peak() - fresh.peak());
  std::printf("first paint with %d history tasks as a multiple of the first paint with an empty history: %.2f "
              "(target: at most 1.5)\n",
              history_tasks, window.painted() / fresh.painted());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child-window") == 0) {
    return child_window(argv[0], velko::bench::spawned_ns_from(argc, argv));
  }
  if (argc > 1 && std::strcmp(argv[1], "--child-empty") == 0) {
    return child_empty(argv[0], velko::bench::spawned_ns_from(argc, argv));
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const int history_tasks = argc > 2 ? std::atoi(argv[2]) : 200;
  if (rounds <= 0 || history_tasks < 0 || history_tasks > static_cast<int>(velko::storage::LocalHistoryStore::MAX_TASKS)) {
    std::fprintf(stderr, "usage: %s [rounds] [history tasks 0..200]\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "cannot find this program: %s\n", ec.message().c_str());
    return 1;
  }
  return parent(self.string(), rounds, history_tasks);
}
