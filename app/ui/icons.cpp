#include "app/ui/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>

#include <array>

namespace velko::ui {

namespace {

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

void draw(QPainter& p, const QString& name, const QString& color, const QString& accent) {
  if (name == u"brand") {
    p.setPen(pen(color, 3.0));
    rounded(p, 3.5, 3.5, 17, 17, 4.2);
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

}  // namespace

QPixmap icon_pixmap(const QString& name, int size, const QString& color, const QString& accent) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  if (pixmap.isNull()) return pixmap;  // a size of 0 or less has nothing to paint on
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 24.0, size / 24.0);
  painter.setPen(pen(color));
  painter.setBrush(Qt::NoBrush);
  draw(painter, name, color, accent);
  painter.end();
  return pixmap;
}

QIcon application_icon() {
  QIcon icon;
  for (int size : {16, 20, 24, 32, 48, 64, 128, 256}) {
    icon.addPixmap(icon_pixmap(QStringLiteral("brand"), size, QString::fromLatin1(VELKO_BLUE),
                               QString::fromLatin1(VELKO_ORANGE)));
  }
  return icon;
}

}  // namespace velko::ui
