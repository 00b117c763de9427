/*
 * Provides the save panel as a Qt file dialog that returns at once and answers through a callback,
 * and derives the web domain from the website's address.
 */
#include "app/settings/OrvSettingsEnvironment.h"

#include "app/menubar/OrvAccountFacade.h"

#include <QFileDialog>
#include <QStandardPaths>

std::string OrvSettingsEnvironment::webDomain() const { return OrvAccountFacade::webDomainOf(website); }

OrvSettingsEnvironment::SavePanel OrvSettingsEnvironment::fileDialog() {
    return [](QWidget* parent, const QString& proposedName, const QString& message,
              std::function<void(std::optional<std::filesystem::path>)> answer) {
        auto* dialog = new QFileDialog(parent, message);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Without a parent there is no window to be modal to, so the dialog blocks the whole
        // application.
        dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
        dialog->selectFile(proposedName);
        // finished comes for both accepting and cancelling, so one connection answers either way.
        // The dialog is the context object, and its deletion on close also frees the stored
        // callback.
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer = std::move(answer)](int result) {
            const auto files = dialog->selectedFiles();
            if (result != QDialog::Accepted || files.isEmpty()) return answer(std::nullopt);
            answer(std::filesystem::path(files.front().toStdString()));
        });
        dialog->open();
    };
}
