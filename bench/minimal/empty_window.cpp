// The smallest Qt Widgets program that shows a window: the baseline of bench/window_startup.
// Linked with Qt Widgets only, so its start-up and memory are Qt's own. Started by the
// benchmark; on its own it shows an empty window of the main window's size, prints its
// figures and exits.

#include <QApplication>
#include <QWidget>

#include "bench/startup_probe.h"

int main(int argc, char** argv) {
  velko::bench::StartupProbe probe(velko::bench::spawned_ns_from(argc, argv));
  QApplication app(argc, argv);
  probe.watch();
  probe.mark("application");
  QWidget window;
  window.resize(1180, 760);
  window.show();
  probe.mark("shown");
  return QApplication::exec();
}
