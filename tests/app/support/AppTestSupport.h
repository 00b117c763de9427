// What the application's tests share: waiting on the GUI thread for a condition with a deadline
// (events keep running meanwhile), finding the windows and controls a user would see, and a
// temporary container.
#pragma once

#include <QApplication>
#include <QTest>
#include <QWidget>

#include "tests/support/TestFolder.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace apptest {

// Runs the GUI thread's events until `condition` holds or `deadline` passes; false then.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = std::chrono::seconds(60));

// The visible top-level widget named `objectName`; null when there is none.
QWidget* visibleWindow(const QString& objectName);
// The visible descendant of `parent` named `objectName` of type T; null when there is none.
template <class T = QWidget>
T* control(QWidget* parent, const QString& objectName) {
    if (!parent) return nullptr;
    for (auto* child : parent->findChildren<T*>(objectName))
        if (child->isVisibleTo(parent)) return child;
    return nullptr;
}

using TemporaryFolder = testsupport::TestFolder;

}  // namespace apptest
