// The sheet that removes a domain ("removeDomainWindow"): remove everything, keep files with
// unsynced changes, or keep downloaded files. It closes at once on Remove; the removal goes on,
// with the developer window's spinner showing, and a folder of kept files is shown in the file
// manager.
#pragma once

#include "platform/DomainManager.h"

#include <QDialog>

class AppDelegate;
class QProgressBar;
class QRadioButton;

class RemoveDomainWindow final : public QDialog {
    Q_OBJECT

public:
    static RemoveDomainWindow* open(AppDelegate& delegate, const platform::Domain& domain, QProgressBar& spinner,
                                    QWidget* parent);
    RemoveDomainWindow(AppDelegate& delegate, platform::Domain domain, QProgressBar& spinner, QWidget* parent);

    platform::DomainRemovalMode removeMode() const { return mode_; }
    void removeDomain();

Q_SIGNALS:
    // The removal ended (the spinner stopped), with the folder of kept files when there was one.
    void removalFinished(bool removed, const QString& preserved);

private:
    AppDelegate& delegate_;
    platform::Domain domain_;
    QProgressBar& spinner_;
    platform::DomainRemovalMode mode_ = platform::DomainRemovalMode::removeAll;
};
