// The floor of bench/app_launch: a Qt tray icon and nothing else.
#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter(&pixmap).fillRect(QRect(4, 18, 56, 28), QColor(0x2f, 0x6f, 0xdf));
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.setToolTip("bare");
    icon.show();
    return application.exec();
}
