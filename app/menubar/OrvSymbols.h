// The panel's symbols, drawn in code so that no image files or image plugins are needed: the
// names the models use ("folder", "clock", "checkmark.circle.fill", ...) map to small line
// drawings in one colour. An unknown name draws a plain document.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string_view>

namespace orvsymbols {

// The symbol `name` in `color`, `size` device-independent pixels square.
QPixmap pixmap(std::string_view name, const QColor& color, int size);
QIcon icon(std::string_view name, const QColor& color, int size = 18);

// The application's icon: a blue drive slab with its light.
QPixmap appIcon(int size);

// The status item's icon with the red count badge in its top right corner (none: no badge).
QIcon badgedIcon(const QString& badge);

// The colours the panel tints with.
QColor secondary();
QColor orange();
QColor green();
QColor accent();

}  // namespace orvsymbols
