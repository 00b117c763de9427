/*
 * Paints line drawings and the application icon with QPainter and hands them out as pixmaps or
 * icons. A symbol request makes a transparent pixmap, scales the painter to a 24-unit grid and
 * lets one function choose the strokes by name; the names matched early return at once, and the
 * rest get a document outline with an optional mark. The badged icon starts from the application
 * icon and paints a capsule over it. No picture is cached, so each call paints anew.
 */
#include "app/menubar/OrvSymbols.h"

#include <QFont>
#include <QPainter>

#include <initializer_list>
#include <string>

namespace orvsymbols {
namespace {

constexpr int grid = 24;  // every symbol is drawn on a 24-unit square

// A text shorter than the prefix gives a shorter piece, which compares unequal, so no length check
// is needed.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

void circle(QPainter& p) { p.drawEllipse(QRectF(3, 3, 18, 18)); }

// A vertical arrow from `tail` to `head`.
void arrow(QPainter& p, double x, double tail, double head) {
    // The y axis points down, so an upward arrow has head < tail and its barbs end below the tip:
    // tail 18 and head 6 put them at y 9.5. A downward arrow, 6 to 18, has them at 14.5.
    const double barb = head < tail ? 3.5 : -3.5;
    p.drawLine(QPointF(x, tail), QPointF(x, head));
    p.drawLine(QPointF(x - 3.5, head + barb), QPointF(x, head));
    p.drawLine(QPointF(x + 3.5, head + barb), QPointF(x, head));
}

void outline(QPainter& p, std::initializer_list<QPointF> corners) { p.drawPolygon(QPolygonF(corners)); }

void folder(QPainter& p) { outline(p, {{3, 7}, {9, 7}, {11, 9}, {21, 9}, {21, 19}, {3, 19}}); }

void document(QPainter& p) {
    outline(p, {{6, 3}, {14, 3}, {19, 8}, {19, 21}, {6, 21}});
    p.drawLine(QPointF(14, 3), QPointF(14, 8));
    p.drawLine(QPointF(14, 8), QPointF(19, 8));
}

void draw(QPainter& p, std::string_view name, const QColor& color) {
    QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // Shapes are outlines by default; a symbol that needs filled parts sets its own brush.
    p.setBrush(Qt::NoBrush);
    if (name == "folder") return folder(p);
    if (name == "clock") {
        circle(p);
        p.drawLine(QPointF(12, 12), QPointF(12, 7));
        p.drawLine(QPointF(12, 12), QPointF(15.5, 14));
        return;
    }
    if (name == "arrow.up.arrow.down" || name == "arrow.up.arrow.down.circle") {
        // The plain name has 19 characters, so only the longer name, ending in ".circle", gets the
        // ring.
        if (name.size() > 19) circle(p);
        arrow(p, 9, 18, 6);
        arrow(p, 15, 6, 18);
        return;
    }
    if (name == "arrow.down") return arrow(p, 12, 4, 20);
    if (name == "arrow.up.forward.app") {
        p.drawRoundedRect(QRectF(4, 4, 16, 16), 4, 4);
        p.drawLine(QPointF(9, 15), QPointF(15.5, 8.5));
        p.drawLine(QPointF(10.5, 8.5), QPointF(15.5, 8.5));
        p.drawLine(QPointF(15.5, 8.5), QPointF(15.5, 13.5));
        return;
    }
    if (name == "gearshape") {
        p.drawEllipse(QRectF(8.5, 8.5, 7, 7));
        for (int i = 0; i < 8; ++i) {
            // Each tooth is drawn upwards from the centre after a turn of 45 degrees times i.
            // Without the save and restore the shifts and turns would add up, and the teeth would
            // wander off the grid.
            p.save();
            p.translate(12, 12);
            p.rotate(45.0 * i);
            p.drawLine(QPointF(0, -6), QPointF(0, -9.5));
            p.restore();
        }
        p.drawEllipse(QRectF(5.5, 5.5, 13, 13));
        return;
    }
    if (name == "globe") {
        circle(p);
        p.drawEllipse(QRectF(8, 3, 8, 18));
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        return;
    }
    if (name == "ellipsis" || name == "ellipsis.circle") {
        // "ellipsis" has 8 characters; the longer name gets the ring. It is drawn before the brush
        // is set, or the ring would be filled and hide the dots.
        if (name.size() > 8) circle(p);
        p.setBrush(color);
        for (double x : {7.0, 12.0, 17.0}) p.drawEllipse(QPointF(x, 12), 1.4, 1.4);
        return;
    }
    if (name == "pause.circle") {
        circle(p);
        p.drawLine(QPointF(10, 8.5), QPointF(10, 15.5));
        p.drawLine(QPointF(14, 8.5), QPointF(14, 15.5));
        return;
    }
    if (name == "play.circle") {
        circle(p);
        outline(p, {{10, 8}, {16, 12}, {10, 16}});
        return;
    }
    if (name == "checkmark.circle.fill") {
        // The disc takes the symbol's colour, so the tick switches to a white pen to stand out on
        // it.
        p.setBrush(color);
        circle(p);
        p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(11, 15.5), QPointF(16.5, 9)}));
        return;
    }
    if (name == "checkmark.circle") {
        circle(p);
        p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(11, 15.5), QPointF(16.5, 9)}));
        return;
    }
    if (name == "exclamationmark.triangle") {
        p.drawPolygon(QPolygonF({QPointF(12, 3.5), QPointF(21, 20), QPointF(3, 20)}));
        p.drawLine(QPointF(12, 9.5), QPointF(12, 14.5));
        // A single point shows as a round dot as wide as the pen, because the pen has round caps.
        p.drawPoint(QPointF(12, 17.3));
        return;
    }
    // Matched by prefix, so the names that add a suffix share one drawing.
    if (startsWith(name, "person.crop.circle")) {
        circle(p);
        p.drawEllipse(QRectF(9, 6.5, 6, 6));
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock: from
        // 30 through 120 degrees is the top of the ellipse, the shoulders.
        p.drawArc(QRectF(6.5, 13, 11, 9), 30 * 16, 120 * 16);
        return;
    }
    // A document, with a mark of its kind.
    document(p);
    if (name == "waveform") {
        // Four bars, at x 9, 11.3, 13.6 and 15.9. The remainder of the whole part by 3 is 0, 2, 1
        // and 0, and lengthens a bar at both ends, giving heights of 3, 7, 5 and 3.
        for (double x = 9; x <= 16; x += 2.3) p.drawLine(QPointF(x, 12.5 - (int(x) % 3)), QPointF(x, 15.5 + (int(x) % 3)));
    } else if (name == "film") {
        p.drawRect(QRectF(9, 11, 7, 6));
    } else if (name == "photo") {
        p.drawPolyline(QPolygonF({QPointF(8.5, 18), QPointF(11.5, 13.5), QPointF(13.5, 16), QPointF(15, 14.5), QPointF(17, 18)}));
    } else if (name == "music.note.list") {
        p.drawEllipse(QRectF(9, 15, 3, 3));
        p.drawLine(QPointF(12, 16.5), QPointF(12, 10.5));
        p.drawLine(QPointF(12, 10.5), QPointF(15.5, 11.5));
    } else if (name == "doc.zipper") {
        for (double y = 5; y <= 17; y += 3) p.drawLine(QPointF(11, y), QPointF(12.5, y));
    } else if (name == "doc.text" || name == "doc.richtext") {
        for (double y : {12.0, 15.0, 18.0}) p.drawLine(QPointF(9, y), QPointF(16, y));
    }
}

}  // namespace

QPixmap pixmap(std::string_view name, const QColor& color, int size) {
    // Twice the pixels at a device pixel ratio of 2: size 18 gives 36 by 36 pixels that still
    // measure 18 units. The ratio has to be set before the painter opens, so that it works in
    // those units.
    QPixmap out(size * 2, size * 2);
    out.setDevicePixelRatio(2);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the grid to the requested size; at 18 one grid unit is 0.75, and pen widths shrink with
    // it.
    p.scale(double(size) / grid, double(size) / grid);
    draw(p, name, color);
    return out;
}

QIcon icon(std::string_view name, const QColor& color, int size) {
    QIcon out;
    out.addPixmap(pixmap(name, color, size));
    return out;
}

QPixmap appIcon(int size) {
    QPixmap out(size, size);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::Antialiasing);
    // The slab and light are laid out on a 64-unit square, whatever the size asked for. No pixel
    // ratio is set here, so size is in real pixels.
    p.scale(size / 64.0, size / 64.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2f, 0x6f, 0xdf));
    p.drawRoundedRect(QRectF(4, 18, 56, 28), 8, 8);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(48, 32), 4, 4);
    return out;
}

QIcon badgedIcon(const QString& badge) {
    // The tray scales the picture down: a large one keeps the badge's digits readable.
    constexpr int size = 64;
    QPixmap out = appIcon(size);
    if (!badge.isEmpty()) {
        // The painter lives only in this block, so it has finished with the pixmap before the icon
        // takes it.
        QPainter p(&out);
        p.setRenderHint(QPainter::Antialiasing);
        QFont font = p.font();
        font.setBold(true);
        font.setPixelSize(22);
        p.setFont(font);
        const int height = 30;
        // Never narrower than high: a text up to 16 pixels wide gives a circle of 30, while one of
        // 30 gives a capsule of 44.
        const int width = std::max(height, p.fontMetrics().horizontalAdvance(badge) + 14);
        // Anchored at the right with a one-pixel margin, so longer text grows leftwards: a width
        // of 44 starts at x 19.
        const QRectF capsule(size - width - 1, 1, width, height);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xff, 0x3b, 0x30));
        p.drawRoundedRect(capsule, height / 2.0, height / 2.0);
        p.setPen(Qt::white);
        p.drawText(capsule, Qt::AlignCenter, badge);
    }
    QIcon icon;
    icon.addPixmap(out);
    return icon;
}

QColor secondary() { return QColor(0x86, 0x86, 0x8b); }
QColor orange() { return QColor(0xff, 0x95, 0x00); }
QColor green() { return QColor(0x34, 0xc7, 0x59); }
QColor accent() { return QColor(0x0a, 0x84, 0xff); }

}  // namespace orvsymbols
