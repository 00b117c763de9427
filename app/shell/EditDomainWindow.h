// The sheet that adds or edits a domain ("editDomainWindow"): its display name, its identifier
// (read-only) and what its account is backed by, a new root or an existing account's root.
// Saving creates or updates the account on the engine, then adds or updates the domain, or
// removes and adds it again when its root changed.
#pragma once

#include "Common/AccountService.h"
#include "platform/DomainManager.h"

#include <QDialog>

#include <vector>

class AppDelegate;
class QComboBox;
class QLineEdit;

class EditDomainWindow final : public QDialog {
    Q_OBJECT

public:
    // Makes the sheet over `parent` for `domain` with the domains and accounts known now, and
    // shows it.
    static EditDomainWindow* open(AppDelegate& delegate, const platform::Domain& domain, QWidget* parent);

    EditDomainWindow(AppDelegate& delegate, platform::Domain domain, std::vector<platform::Domain> allDomains,
                     std::vector<AccountService::Account> allAccounts, QWidget* parent);

    // The title of the choice of `root`: its item number, and the names of the domains whose
    // accounts share it.
    std::string rootTitle(const DomainService::Entry& root) const;
    void loadForm();
    void saveDomain();

Q_SIGNALS:
    // A save ended: saved, or stopped on a failure (tests).
    void saveFinished(bool saved);

private:
    void fail(const char* format, std::exception_ptr error);
    void addDomain(const platform::Domain& domain, const char* failure);

    AppDelegate& delegate_;
    platform::Domain domain_;
    std::vector<platform::Domain> allDomains_;
    std::vector<AccountService::Account> allAccounts_;
    std::vector<DomainService::Entry> allRoots_;
    QLineEdit* name_ = nullptr;
    QComboBox* backingItem_ = nullptr;
};
