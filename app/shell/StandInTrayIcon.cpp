/*
 * Puts a drawn icon in the system tray with a menu of two actions, each calling a function the
 * caller hands in. The constructor does all the work in order: it fills the menu, draws the icon,
 * joins the two and shows the result, so the icon is live once the object exists.
 */
#include "app/shell/StandInTrayIcon.h"

#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace {

// A drive glyph: a rounded slab with a light, drawn so that no image file is needed.
QIcon driveIcon() {
    // A new pixmap's pixels are uninitialised, so it is cleared before anything is drawn.
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(0x2f, 0x6f, 0xdf));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(4, 18, 56, 28), 8, 8);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(48, 32), 4, 4);
    return QIcon(pixmap);
}

}  // namespace

StandInTrayIcon::StandInTrayIcon(std::function<void()> showDeveloperWindow, std::function<void()> quit)
    : menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>()) {
    menu_->setObjectName("trayMenu");
    auto* developer = menu_->addAction(QString::fromUtf8("Developer Window…"));
    developer->setObjectName("developerWindowAction");
    QObject::connect(developer, &QAction::triggered, [show = std::move(showDeveloperWindow)] { show(); });
    menu_->addSeparator();
    auto* quitAction = menu_->addAction("Quit Orvale");
    quitAction->setObjectName("quitAction");
    QObject::connect(quitAction, &QAction::triggered, [quit = std::move(quit)] { quit(); });
    icon_->setObjectName("trayIcon");
    icon_->setIcon(driveIcon());
    icon_->setToolTip("Orvlink");
    // setContextMenu takes no ownership. menu_ is declared before icon_, so it is destroyed after
    // the icon that points to it.
    icon_->setContextMenu(menu_.get());
    icon_->show();
}

// Defined here because unique_ptr can delete QMenu and QSystemTrayIcon only where their types are
// complete.
StandInTrayIcon::~StandInTrayIcon() = default;
