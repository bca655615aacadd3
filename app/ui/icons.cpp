/*
 * Paints named icons with QPainter on a 24 x 24 grid and offers them as a pixmap, a QIcon or the
 * content of a QLabel. Each route ends in paint_picture, which scales the grid to the device size
 * and lets draw choose the strokes by name. The QIcon route uses an engine that paints per
 * requested size and ratio and shares results through QPixmapCache. The label route attaches a
 * child object that remembers the picture and repaints it when the label's ratio changes. QPixmap
 * and its cache need a running GUI application and belong on its main thread.
 */
#include "app/ui/icons.h"

#include <QApplication>
#include <QEvent>
#include <QIconEngine>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QPolygonF>
#include <QPixmapCache>
#include <QRectF>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
#include <array>

namespace velko::ui {

namespace {

// The width is in grid units because the painter is scaled: 1.8 on a 48-pixel picture comes out
// 3.6 device pixels wide.
QPen pen(const QString& color, double width = 1.8) {
  QPen p(QColor(color), width);
  p.setCapStyle(Qt::RoundCap);
  p.setJoinStyle(Qt::RoundJoin);
  return p;
}

void rounded(QPainter& p, double x, double y, double w, double h, double r) {
  p.drawRoundedRect(QRectF(x, y, w, h), r, r, Qt::AbsoluteSize);
}

void ellipse(QPainter& p, double x, double y, double w, double h) { p.drawEllipse(QRectF(x, y, w, h)); }

void line(QPainter& p, double x1, double y1, double x2, double y2) {
  p.drawLine(QPointF(x1, y1), QPointF(x2, y2));
}

void triangle(QPainter& p, QPointF a, QPointF b, QPointF c) { p.drawPolygon(QPolygonF({a, b, c})); }

// Expects the painter as paint_picture prepares it: scaled to the grid, plain pen set, no brush.
// Branches change pen and brush without restoring them, so a painter serves one picture only.
void draw(QPainter& p, const QString& name, const QString& color, const QString& accent) {
  if (name == u"brand") {
    p.setPen(pen(color, 3.0));
    rounded(p, 3.5, 3.5, 17, 17, 4.2);
    // Without an accent this stroke falls back to the fixed orange, whereas "video" falls back to
    // the main colour.
    p.setPen(pen(accent.isEmpty() ? QString::fromLatin1(VELKO_ORANGE) : accent, 3.0));
    QPainterPath stem(QPointF(12, 2.8));
    stem.lineTo(12, 17.2);
    stem.lineTo(18.5, 23);
    p.drawPath(stem);
    line(p, 12, 11.5, 21.2, 11.5);
  } else if (name == u"cloud") {
    QPainterPath c(QPointF(6.2, 18.2));
    c.cubicTo(3.5, 18.2, 2.6, 16.4, 3.2, 14.5);
    c.cubicTo(3.8, 12.7, 5.2, 12.0, 7.0, 12.1);
    c.cubicTo(7.4, 8.5, 10.0, 6.3, 13.2, 6.6);
    c.cubicTo(16.0, 6.9, 17.8, 8.8, 18.0, 11.5);
    c.cubicTo(20.3, 11.6, 21.4, 13.1, 21.2, 15.0);
    c.cubicTo(21.0, 17.0, 19.6, 18.2, 17.5, 18.2);
    c.closeSubpath();
    p.drawPath(c);
  } else if (name == u"user") {
    ellipse(p, 8.3, 4.0, 7.4, 7.4);
    QPainterPath s(QPointF(4.8, 20.0));
    s.cubicTo(5.4, 15.9, 8.0, 14.1, 12.0, 14.1);
    s.cubicTo(16.0, 14.1, 18.6, 15.9, 19.2, 20.0);
    // The path stays open: with no brush only the curve is stroked, and no line closes it along
    // the bottom.
    p.drawPath(s);
  } else if (name == u"paste") {
    rounded(p, 5.3, 5.0, 13.4, 15.3, 2.2);
    rounded(p, 8.2, 2.8, 7.6, 4.5, 1.8);
    line(p, 8.5, 11.3, 15.5, 11.3);
    line(p, 8.5, 15.0, 14.0, 15.0);
  } else if (name == u"folder") {
    QPainterPath f(QPointF(3.2, 8.0));
    f.lineTo(3.2, 19.0);
    f.lineTo(20.8, 19.0);
    f.lineTo(20.8, 7.4);
    f.lineTo(11.8, 7.4);
    f.lineTo(9.7, 4.9);
    f.lineTo(3.2, 4.9);
    f.closeSubpath();
    p.drawPath(f);
  } else if (name == u"spark") {
    QPainterPath s(QPointF(12.0, 2.7));
    s.lineTo(13.7, 9.0);
    s.lineTo(20.0, 10.8);
    s.lineTo(13.7, 12.6);
    s.lineTo(12.0, 19.0);
    s.lineTo(10.2, 12.6);
    s.lineTo(3.9, 10.8);
    s.lineTo(10.2, 9.0);
    s.closeSubpath();
    p.drawPath(s);
    line(p, 18.7, 3.5, 18.7, 6.8);
    line(p, 17.0, 5.2, 20.4, 5.2);
  } else if (name == u"shield") {
    QPainterPath s(QPointF(12.0, 2.8));
    s.lineTo(19.3, 5.9);
    s.lineTo(18.4, 14.4);
    s.cubicTo(17.8, 17.7, 15.7, 20.0, 12.0, 21.5);
    s.cubicTo(8.3, 20.0, 6.2, 17.7, 5.6, 14.4);
    s.lineTo(4.7, 5.9);
    s.closeSubpath();
    p.drawPath(s);
    line(p, 8.6, 12.0, 11.0, 14.4);
    line(p, 11.0, 14.4, 15.7, 9.7);
  } else if (name == u"download") {
    line(p, 12.0, 3.2, 12.0, 15.2);
    line(p, 7.4, 11.0, 12.0, 15.6);
    line(p, 16.6, 11.0, 12.0, 15.6);
    line(p, 4.0, 17.8, 4.0, 20.7);
    line(p, 4.0, 20.7, 20.0, 20.7);
    line(p, 20.0, 20.7, 20.0, 17.8);
  } else if (name == u"video") {
    rounded(p, 3.2, 5.0, 17.6, 14.0, 2.7);
    // The frame is already stroked with the pen. From here the brush fills the triangle, and
    // dropping the pen keeps an outline from widening it past its corners.
    p.setBrush(QColor(accent.isEmpty() ? color : accent));
    p.setPen(Qt::NoPen);
    triangle(p, {10.0, 9.0}, {10.0, 15.0}, {15.3, 12.0});
  } else if (name == u"image") {
    rounded(p, 3.2, 4.3, 17.6, 15.4, 2.5);
    ellipse(p, 14.4, 7.2, 2.8, 2.8);
    QPainterPath m(QPointF(5.6, 17.0));
    m.lineTo(10.2, 12.1);
    m.lineTo(13.1, 15.0);
    m.lineTo(15.4, 12.8);
    m.lineTo(18.6, 17.0);
    p.drawPath(m);
  } else if (name == u"mixed") {
    rounded(p, 2.8, 5.0, 12.6, 11.0, 2.0);
    rounded(p, 8.6, 8.2, 12.6, 11.0, 2.0);
    line(p, 11.0, 16.8, 14.1, 13.7);
    line(p, 14.1, 13.7, 18.7, 17.0);
  } else if (name == u"pause") {
    line(p, 8.4, 6.0, 8.4, 18.0);
    line(p, 15.6, 6.0, 15.6, 18.0);
  } else if (name == u"play") {
    p.setBrush(QColor(color));
    p.setPen(Qt::NoPen);
    triangle(p, {8.0, 5.0}, {8.0, 19.0}, {19.0, 12.0});
  } else if (name == u"retry") {
    QPainterPath r(QPointF(18.5, 8.0));
    r.cubicTo(16.6, 4.7, 12.4, 3.7, 8.9, 5.5);
    r.cubicTo(5.4, 7.3, 4.2, 11.5, 5.9, 15.0);
    r.cubicTo(7.6, 18.5, 11.7, 20.0, 15.3, 18.5);
    p.drawPath(r);
    line(p, 18.5, 8.0, 18.5, 3.7);
    line(p, 18.5, 8.0, 14.2, 8.0);
  } else if (name == u"details") {
    ellipse(p, 3.0, 9.0, 6.0, 6.0);
    ellipse(p, 9.0, 9.0, 6.0, 6.0);
    ellipse(p, 15.0, 9.0, 6.0, 6.0);
  } else if (name == u"settings") {
    ellipse(p, 9.0, 9.0, 6.0, 6.0);
    // Each row is x1, y1, x2, y2 of one stroke around the circle: four along the axes, then four
    // on the diagonals.
    static constexpr std::array<std::array<double, 4>, 8> RAYS{{
        {12, 2.8, 12, 6.3},
        {12, 17.7, 12, 21.2},
        {2.8, 12, 6.3, 12},
        {17.7, 12, 21.2, 12},
        {5.5, 5.5, 8.0, 8.0},
        {16.0, 16.0, 18.5, 18.5},
        {18.5, 5.5, 16.0, 8.0},
        {8.0, 16.0, 5.5, 18.5},
    }};
    for (const auto& r : RAYS) line(p, r[0], r[1], r[2], r[3]);
  } else if (name == u"close") {
    line(p, 6.0, 6.0, 18.0, 18.0);
    line(p, 18.0, 6.0, 6.0, 18.0);
  }
}

// The picture on a device_size x device_size transparent canvas, the 24 x 24 grid scaled to it.
QPixmap paint_picture(const QString& name, int device_size, const QString& color, const QString& accent) {
  QPixmap pixmap(device_size, device_size);
  pixmap.fill(Qt::transparent);
  if (pixmap.isNull()) return pixmap;  // a size of 0 or less has nothing to paint on
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // From here on draw works in grid units: on a 36-pixel canvas the factor is 1.5, so grid point
  // 12 lands on pixel 18, the centre.
  painter.scale(device_size / 24.0, device_size / 24.0);
  painter.setPen(pen(color));
  painter.setBrush(Qt::NoBrush);
  draw(painter, name, color, accent);
  // The painter must let go of the pixmap before it is returned, as a pixmap should not be copied
  // or moved while being painted on.
  painter.end();
  return pixmap;
}

// Zero and negative ratios become 1, and so does NaN, for which the comparison is false.
qreal usable_ratio(qreal ratio) { return ratio > 0 ? ratio : 1.0; }

// Paints its picture at the device size and ratio each draw asks for. `size` 0 paints it at any
// size asked (the window icon); otherwise the picture is `size` pixels whatever the request,
// scaled down to a smaller one as QIcon does with a single pixmap.
class PaintedIconEngine final : public QIconEngine {
 public:
  PaintedIconEngine(QString name, int size, QString color, QString accent, QList<QSize> sizes)
      : _name(std::move(name)), _size(size), _color(std::move(color)), _accent(std::move(accent)),
        _sizes(std::move(sizes)) {}

  QIconEngine* clone() const override { return new PaintedIconEngine(*this); }
  QString key() const override { return QStringLiteral("velko.painted"); }
  bool isNull() override { return false; }
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return _sizes; }

  // A square on the shorter side, capped at _size unless that is 0: a 20-pixel icon answers 16 x
  // 16 for 40 x 16, and 20 x 20 for 40 x 30.
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
    const int extent = std::min(size.width(), size.height());
    return _size == 0 ? QSize(extent, extent) : QSize(std::min(extent, _size), std::min(extent, _size));
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // The rect is in the painter's logical units, so it is multiplied by the target's ratio: 20 x
    // 20 at 1.5 requests 30 x 30 device pixels.
    const qreal ratio = painter->device() != nullptr ? painter->device()->devicePixelRatio() : qApp->devicePixelRatio();
    painter->drawPixmap(rect, scaledPixmap(rect.size() * ratio, mode, state, ratio));
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  // `request` is in device pixels.
  QPixmap scaledPixmap(const QSize& request, QIcon::Mode mode, QIcon::State, qreal scale) override {
    if (request.isEmpty()) return {};
    scale = usable_ratio(scale);
    // The key must name everything the pixels depend on, or one icon would be served another's
    // picture. Engines with equal settings share entries; the icon state is left out because it
    // changes nothing.
    QString cache_key = QStringLiteral("velko.icon/") + _name + u'/' + QString::number(_size) + u'/' + _color + u'/' +
                        _accent + u'/' + QString::number(request.width()) + u'x' + QString::number(request.height()) +
                        u'/' + QString::number(scale) + u'/' + QString::number(int(mode));
    // The disabled and selected looks are made from the palette.
    if (mode != QIcon::Normal) cache_key += u'/' + QString::number(QGuiApplication::palette().cacheKey());
    QPixmap pm;
    if (QPixmapCache::find(cache_key, &pm)) return pm;
    pm = _picture(request, scale);
    // Only a QApplication has a widget style. Under a plain QGuiApplication the disabled and
    // selected modes keep the normal picture.
    if (mode != QIcon::Normal && qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
      QStyleOption option(0);
      option.palette = QGuiApplication::palette();
      const QPixmap styled = QApplication::style()->generatedIconPixmap(mode, pm, &option);
      if (!styled.isNull()) pm = styled;
    }
    // Set after styling, so that a pixmap made by the style gets the ratio too, and before
    // caching, so that a cache hit can be returned as it is.
    pm.setDevicePixelRatio(scale);
    QPixmapCache::insert(cache_key, pm);
    return pm;
  }

 private:
  // Works purely in device pixels; the caller sets the ratio afterwards. For _size 20 at scale 1.5
  // the picture is 30 pixels: a 24 x 24 request shrinks it to 24, while a 60 x 45 request centres
  // it at (15, 7) on a canvas of that size.
  QPixmap _picture(const QSize& request, qreal scale) const {
    const int extent = std::min(request.width(), request.height());
    if (_size == 0) return paint_picture(_name, extent, _color, _accent);
    QPixmap pm = paint_picture(_name, qRound(_size * scale), _color, _accent);
    if (pm.width() > extent) return pm.scaled(extent, extent, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    if (scale > 1.0 && pm.size() != request) {
      // QIcon reads the ratio of a scaled request off how much of it the pixmap fills: a smaller
      // picture sits in the middle of a canvas of the full request.
      QPixmap canvas(request);
      canvas.fill(Qt::transparent);
      QPainter painter(&canvas);
      painter.drawPixmap((request.width() - pm.width()) / 2, (request.height() - pm.height()) / 2, pm);
      painter.end();
      return canvas;
    }
    return pm;
  }

  QString _name;
  int _size;
  QString _color;
  QString _accent;
  QList<QSize> _sizes;
};

constexpr char LABEL_ICON[] = "velko.labelIcon";

// Lives on its label: keeps what the label shows and paints it again for a new ratio.
class LabelIcon final : public QObject {
 public:
  // The label is the parent, so Qt deletes this object along with it. Each instance installs its
  // own event filter, which is why show_icon reuses an existing one.
  explicit LabelIcon(QLabel* label) : QObject(label), _label(label) {
    setObjectName(QString::fromLatin1(LABEL_ICON));
    label->installEventFilter(this);
  }

  void show(const QString& name, int size, const QString& color, const QString& accent) {
    // The ratio test covers the first call, when the fields still hold their defaults and could
    // equal an empty request that was never painted.
    if (_ratio > 0 && name == _name && size == _size && color == _color && accent == _accent) {
      _follow_ratio();
      return;
    }
    _name = name;
    _size = size;
    _color = color;
    _accent = accent;
    _paint();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != _label) return false;
    switch (event->type()) {
      // A widget learns of its window's new screen by ScreenChangeInternal; Show covers a
      // label built apart and then put into a window on a screen of another ratio, which is
      // told of no screen change.
      case QEvent::ScreenChangeInternal:
      case QEvent::Show:
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
      case QEvent::DevicePixelRatioChange:
#endif
        // An exception must not travel through Qt's event delivery.
        try {
          _follow_ratio();
        } catch (...) {
        }
        break;
      default:
        break;
    }
    // False lets the label handle the event itself; this filter only observes.
    return false;
  }

 private:
  void _follow_ratio() {
    if (_label->devicePixelRatioF() != _ratio) _paint();
  }
  void _paint() {
    _ratio = _label->devicePixelRatioF();
    _label->setPixmap(icon_pixmap(_name, _size, _color, _accent, _ratio));
  }

  QLabel* _label;
  QString _name;
  int _size = 0;
  QString _color;
  QString _accent;
  qreal _ratio = 0;  // 0: nothing painted yet
};

}  // namespace

QPixmap icon_pixmap(const QString& name, int size, const QString& color, const QString& accent, qreal ratio) {
  ratio = usable_ratio(ratio);
  // A size of 18 at ratio 1.25 gives 22.5, rounded to 23 device pixels. Sizes of 0 or less pass
  // through unscaled and yield a null pixmap.
  QPixmap pixmap = paint_picture(name, size > 0 ? qRound(size * ratio) : size, color, accent);
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

QIcon painted_icon(const QString& name, int size, const QString& color, const QString& accent) {
  if (size <= 0) return QIcon();  // nothing to paint, as an icon of an empty pixmap
  // QIcon takes ownership of the engine. Nothing is painted yet; that happens when the icon is
  // first drawn or asked for a pixmap.
  return QIcon(new PaintedIconEngine(name, size, color, accent, {QSize(size, size)}));
}

void show_icon(QLabel* label, const QString& name, int size, const QString& color, const QString& accent) {
  // LabelIcon has no Q_OBJECT macro, so it is found as a plain QObject by name and cast
  // statically. That holds only while no other direct child of the label bears this name.
  auto* icon = static_cast<LabelIcon*>(label->findChild<QObject*>(QString::fromLatin1(LABEL_ICON), Qt::FindDirectChildrenOnly));
  if (icon == nullptr) icon = new LabelIcon(label);
  icon->show(name, size, color, accent);
}

QIcon application_icon() {
  QList<QSize> sizes;
  for (int size : {16, 20, 24, 32, 48, 64, 128, 256}) sizes << QSize(size, size);
  // Size 0 puts the engine in its any-size mode. The list is only what availableSizes reports: a
  // request for 40 pixels is painted at 40, not scaled from 48.
  return QIcon(new PaintedIconEngine(QStringLiteral("brand"), 0, QString::fromLatin1(VELKO_BLUE),
                                     QString::fromLatin1(VELKO_ORANGE), sizes));
}

}  // namespace velko::ui
