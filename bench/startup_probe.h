#pragma once

// The child side of the start-up benchmark, shared by the benchmark and the minimal Qt
// program it compares with. The parent passes its CLOCK_MONOTONIC reading, taken just before
// it spawns the child, as the last argument; the child notes named moments against it and
// prints them on one line once its first window has been exposed and painted and the event
// loop has had a short while to settle. A child can also name work that goes on after the
// paint: it is then watched until done, with the longest gap of the event loop meanwhile.

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace velko::bench {

inline long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// How long the child keeps its event loop running after the first paint, so that what the
// window starts in its first turns (and the memory it takes) is part of the figures.
inline constexpr int SETTLE_MS = 300;

// The peak resident set of this process image in KiB (VmHWM), 0 when unknown. Read here
// rather than from the parent's wait4: ru_maxrss also counts the memory the process had
// before exec, which is the parent's.
inline long long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(4096, '\n');
  }
  return 0;
}

class StartupProbe : public QObject {
 public:
  // Made first thing in main, before the application object.
  explicit StartupProbe(long long spawned_ns) : _spawned_ns(spawned_ns) { mark("main"); }

  // Once the application object exists.
  void watch() { QCoreApplication::instance()->installEventFilter(this); }

  void mark(const char* name) { _marks.emplace_back(name, monotonic_ns() - _spawned_ns); }

  // After the first paint, a 1 ms timer asks `done` on every tick and records the longest gap
  // between ticks until it holds; then the moment "done" is marked. The figures are printed
  // once both it and the settling time are over.
  void watch_until(std::function<bool()> done) { _done = std::move(done); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (_painted) return false;
    if (event->type() == QEvent::Expose) {
      auto* window = qobject_cast<QWindow*>(watched);
      if (window && window->isExposed()) _exposed = true;
    } else if (event->type() == QEvent::Paint && qobject_cast<QWidget*>(watched)) {
      ++_paints;
    }
    if (_exposed && _paints > 0 && !_queued) {
      // Stamped on the next turn of the event loop: the whole window has been painted and
      // flushed by then, not only its first widget.
      _queued = true;
      QMetaObject::invokeMethod(this, [this] { _on_painted(); }, Qt::QueuedConnection);
    }
    return false;
  }

 private:
  void _on_painted() {
    _painted = true;
    mark("painted");
    if (_done) {
      _last_tick_ns = monotonic_ns();
      _ticks.setTimerType(Qt::PreciseTimer);
      _ticks.setInterval(1);
      QObject::connect(&_ticks, &QTimer::timeout, this, [this] {
        const long long now = monotonic_ns();
        _longest_gap_ns = std::max(_longest_gap_ns, now - _last_tick_ns);
        _last_tick_ns = now;
        if (!_done()) return;
        _ticks.stop();
        mark("done");
        _finish();
      });
      _ticks.start();
    }
    QTimer::singleShot(SETTLE_MS, this, [this] {
      _settled = true;
      _finish();
    });
  }

  void _finish() {
    if (!_settled || _ticks.isActive()) return;
    std::string line = "STARTUP";
    for (const auto& [name, ns] : _marks) line += " " + name + "=" + std::to_string(ns);
    if (_done) line += " longest_gap_ns=" + std::to_string(_longest_gap_ns);
    std::printf("%s paints=%d peak_rss_kib=%lld\n", line.c_str(), _paints, peak_rss_kib());
    std::fflush(stdout);
    // Nothing of the teardown belongs to the figures.
    std::_Exit(0);
  }

  long long _spawned_ns;
  std::vector<std::pair<std::string, long long>> _marks;
  bool _exposed = false;
  bool _queued = false;
  bool _painted = false;
  bool _settled = false;
  int _paints = 0;
  std::function<bool()> _done;
  QTimer _ticks;
  long long _last_tick_ns = 0;
  long long _longest_gap_ns = 0;
};

// The spawn time from the last argument, or now when it is missing.
inline long long spawned_ns_from(int argc, char** argv) {
  if (argc > 1) {
    char* end = nullptr;
    const long long value = std::strtoll(argv[argc - 1], &end, 10);
    if (end && *end == '\0' && value > 0) return value;
  }
  return monotonic_ns();
}

}  // namespace velko::bench
