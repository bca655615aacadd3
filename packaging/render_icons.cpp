// Writes the installed tree's hicolor icons from the window icon's own painting, so that the
// menu, the dock and the window show one picture.
//
//   velko_render_icons FOLDER SIZE...   writes FOLDER/<N>x<N>/apps/Velko.VelkoAiDownloader.png

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>

#include <cstdio>
#include <cstdlib>

#include "app/ui/icons.h"

namespace {

// The window icon at `size` pixels, painted for that size as the window paints it.
QImage icon_image(int size) {
  return velko::ui::application_icon().pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FOLDER SIZE...\n", argv[0]);
    return 2;
  }
  const QDir root(QString::fromLocal8Bit(argv[1]));
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    if (size <= 0) {
      std::fprintf(stderr, "not a size: %s\n", argv[i]);
      return 2;
    }
    const QString folder = QStringLiteral("%1x%1/apps").arg(size);
    const QString file = root.filePath(folder + QStringLiteral("/Velko.VelkoAiDownloader.png"));
    if (!root.mkpath(folder) || !icon_image(size).save(file, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
