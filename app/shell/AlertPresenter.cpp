/*
 * Shows an alert as a QMessageBox and reports the answer through a callback, exactly once. present
 * builds the box, opens it with show() and returns at once; the box then lives on its own until it
 * closes. A click and the box's destruction can both answer, and a flag they share lets the first
 * one win.
 */
#include "app/shell/AlertPresenter.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>
#include <utility>

namespace {

class MessageBoxPresenter final : public AlertPresenter {
public:
    void present(const AlertSpec& alert, std::function<void(int)> done, QWidget* sheetParent) override {
        // On the heap because the box outlives this call; WA_DeleteOnClose frees it.
        auto* box = new QMessageBox(sheetParent);
        box->setObjectName("alert");
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowTitle("Orvale");
        box->setText(QString::fromStdString(alert.message));
        box->setInformativeText(QString::fromStdString(alert.informativeText));
        switch (alert.style) {
            case AlertSpec::Style::informational: box->setIcon(QMessageBox::Information); break;
            case AlertSpec::Style::warning: box->setIcon(QMessageBox::Warning); break;
            case AlertSpec::Style::critical: box->setIcon(QMessageBox::Critical); break;
        }
        // At least one title from here on, so front() and back() below are valid.
        auto titles = alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
        std::vector<QAbstractButton*> buttons;
        for (std::size_t i = 0; i < titles.size(); ++i) {
            auto* button = box->addButton(QString::fromStdString(titles[i]),
                                          i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
            button->setObjectName(QStringLiteral("alertButton%1").arg(i));
            // Kept in the order given: the box may lay its buttons out by role, so the index comes
            // from this vector.
            buttons.push_back(button);
        }
        box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
        // With two buttons, Esc answers 1; with one, the same button is default and escape.
        box->setEscapeButton(buttons.back());
        box->setWindowModality(sheetParent ? Qt::WindowModal : Qt::ApplicationModal);
        auto answered = std::make_shared<bool>(false);
        QObject::connect(box, &QMessageBox::buttonClicked, box, [buttons, done, answered](QAbstractButton* clicked) {
            if (std::exchange(*answered, true)) return;
            auto it = std::find(buttons.begin(), buttons.end(), clicked);
            done(it == buttons.end() ? 0 : static_cast<int>(it - buttons.begin()));
        });
        // Also fires after a click, once the closed box is deleted; the flag then stops a second
        // answer.
        QObject::connect(box, &QObject::destroyed, [done, answered] {
            if (!std::exchange(*answered, true)) done(0);
        });
        box->show();
        box->raise();
        box->activateWindow();
    }
};

}  // namespace

std::shared_ptr<AlertPresenter> makeMessageBoxPresenter() { return std::make_shared<MessageBoxPresenter>(); }
