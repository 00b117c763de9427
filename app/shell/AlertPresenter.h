// Alerts of the application: a message, an informative text and buttons, shown without blocking
// the GUI thread (no nested event loop); the chosen button's index arrives on the GUI thread.
//
// The application's presenter shows a QMessageBox named "alert", its informative text in the
// box's informative text and its buttons named "alertButton0", "alertButton1", ... in the
// order given (the first is the default). Tests click those buttons as a user would.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

struct AlertSpec {
    enum class Style { informational, warning, critical };
    std::string message;
    std::string informativeText;
    // At least one; "OK" when empty.
    std::vector<std::string> buttons;
    Style style = Style::informational;
};

class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    // Shows `alert` application-modal, or window-modal over `sheetParent` when given (a sheet);
    // `done` gets the index of the chosen button (0 also when the alert is closed otherwise).
    // Must be called on the GUI thread.
    virtual void present(const AlertSpec& alert, std::function<void(int button)> done, QWidget* sheetParent = nullptr) = 0;
};

// The presenter of the application: Qt message boxes, raised and activated.
std::shared_ptr<AlertPresenter> makeMessageBoxPresenter();
