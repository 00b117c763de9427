// The developer window ("developerWindow"): the domain table and the actions on its selected row
// or on all rows, the item count, the ignore-authentication switch and the account quota, and a
// busy indicator ("spinner") while a removal runs. Made by the AppDelegate on first use.
#pragma once

#include <QMainWindow>

#include <functional>
#include <optional>

class AppDelegate;
class DomainTableModel;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QTableView;
struct DomainEntry;

class DeveloperWindow final : public QMainWindow {
    Q_OBJECT

public:
    explicit DeveloperWindow(AppDelegate& delegate, QWidget* parent = nullptr);
    ~DeveloperWindow() override;

    QTableView& table() { return *table_; }
    DomainTableModel& model() { return *model_; }
    QProgressBar& spinner() { return *spinner_; }

    // The first selected row; none without a selection.
    std::optional<DomainEntry> selectedDomainEntry() const;

    // ---- Actions (buttons and menu items; the row ones act on the selected row) ----------
    void addDomain();
    void editDomain();
    void removeDomain();
    void toggleDomainConnection();
    void toggleDomainHidden();
    void toggleShouldWarnOnImportingToFolder();
    void togglePinnedFeatureEnabled();
    void bumpDomainVersion();
    void toggleDomainAuthenticated();
    void toggleAuthenticationIgnoreStatus();
    void changeAccountQuota();
    void resetSyncAnchor();
    void toggleDomainOffline();
    void reimportDomain();
    void domainDoubleClick();
    void showPendingItems();
    void showMaterializedItems();
    void showUserInteractionSuppressions();
    void blockedProcessesClicked();

    // The working set of `identifier`, signalled one second later on the executor's clock.
    void signalWorkingSetSoon(const std::string& identifier, const std::string& label);

Q_SIGNALS:
    // A row action's asynchronous part ended (tests).
    void actionFinished(const QString& action);

private:
    void runOnRow(const std::function<void(const DomainEntry&)>& action);
    // Emits actionFinished(action) when the window still exists; made on the GUI thread.
    std::function<void()> finisher(const char* action);
    void showItemList(bool pending);

    AppDelegate& delegate_;
    DomainTableModel* model_ = nullptr;
    QTableView* table_ = nullptr;
    QLabel* itemCount_ = nullptr;
    QCheckBox* ignoreAuthentication_ = nullptr;
    QLineEdit* quota_ = nullptr;
    QProgressBar* spinner_ = nullptr;
};
