// Saves the X screen as a PNG once a window shows on it: scripts/screenshots runs it beside
// the program under Xvfb (black root, screen sized to the window), so no extra X tools are
// needed.
//
//   window_grab <file.png> [settle seconds = 3] [deadline seconds = 60] [pid of the program]
//
// Waits until the screen is no longer one flat colour (a window is mapped), then lets the
// program settle for the given time and grabs. Exit code 1 when no window came in time, or
// when the program given by its pid has ended first.

#include <QCursor>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

QImage grab_screen() {
  QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->grabWindow(0).toImage() : QImage();
}

bool flat(const QImage& image) {
  if (image.isNull()) return true;
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 7) {
    for (int x = 0; x < image.width(); x += 7) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

double seconds_arg(int argc, char** argv, int index, double fallback) {
  if (argc <= index) return fallback;
  char* end = nullptr;
  const double value = std::strtod(argv[index], &end);
  return (end && *end == '\0' && value >= 0) ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: %s <file.png> [settle seconds] [deadline seconds] [pid]\n", argv[0]);
    return 2;
  }
  // The grab reads the real X screen, whatever platform the caller's environment names.
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  QGuiApplication app(argc, argv);
  const auto settle = std::chrono::duration<double>(seconds_arg(argc, argv, 2, 3.0));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(seconds_arg(argc, argv, 3, 60.0)));

  // Xvfb parks the pointer mid-screen, where it would hover some widget; the bottom-left
  // corner is the window's margin.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QCursor::setPos(screen, screen->geometry().bottomLeft());
  }
  const long pid = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 0;
  const auto program_ended = [pid] { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0; };
  while (flat(grab_screen())) {
    if (program_ended()) {
      std::fprintf(stderr, "the program ended before its window appeared\n");
      return 1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "no window appeared on %s\n", qgetenv("DISPLAY").constData());
      return 1;
    }
    QThread::msleep(200);
  }
  QThread::msleep(static_cast<unsigned long>(std::chrono::duration<double, std::milli>(settle).count()));
  const QImage image = grab_screen();
  if (program_ended()) {
    std::fprintf(stderr, "the program ended before the grab\n");
    return 1;
  }
  if (image.isNull() || !image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("wrote %s (%dx%d)\n", argv[1], image.width(), image.height());
  return 0;
}
