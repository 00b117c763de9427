/*
 * Waits by running Qt's event loop and finds windows by object name, treating a hidden window the
 * same as a missing one.
 */
#include "tests/app/support/AppTestSupport.h"

namespace apptest {

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    return QTest::qWaitFor(condition, static_cast<int>(deadline.count()));
}

QWidget* visibleWindow(const QString& objectName) {
    for (auto* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->objectName() == objectName) return widget;
    return nullptr;
}

}  // namespace apptest
