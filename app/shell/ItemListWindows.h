// The developer window's small tools: the item list of a domain (its pending or its placed items,
// from the domain registry's placement records), the editor of a domain's suppressed user
// interactions, and the popup editor of blocked process names. The editors write the shared
// defaults at once; there is nothing to save.
#pragma once

#include "platform/DomainManager.h"

#include <QWidget>

#include <string>
#include <vector>

class AppDelegate;
class QLineEdit;
class QListWidget;
class QTableWidget;

// "enumerationWindow": at least 700 × 300, titled "Pending items for <name>" or "Materialized
// items for <name>".
class EnumerationWindow final : public QWidget {
    Q_OBJECT

public:
    enum class Kind { pendingItems, materializedItems };
    static constexpr int pageSize = 200;

    static EnumerationWindow* open(AppDelegate& delegate, const platform::Domain& domain, Kind kind);
    EnumerationWindow(AppDelegate& delegate, platform::Domain domain, Kind kind);

    // Reads the records again, page by page.
    void reload();
    QTableWidget& table() { return *table_; }

private:
    AppDelegate& delegate_;
    platform::Domain domain_;
    Kind kind_;
    QTableWidget* table_ = nullptr;
};

// The rows of an editor: an input row (add button and field), then one row per stored value with
// a delete button ("deleteButton") and the value.
class ListEditor : public QWidget {
    Q_OBJECT

public:
    ListEditor(const QString& placeholder, QWidget* parent);
    QLineEdit& field() { return *field_; }
    // Shows `values`, in order.
    void setValues(const std::vector<std::string>& values);
    std::vector<std::string> shown() const;

Q_SIGNALS:
    void addRequested(const QString& text);
    void deleteRequested(const QString& value);

private:
    QLineEdit* field_ = nullptr;
    QListWidget* list_ = nullptr;
};

// "suppressionWindow": the suppressed user interactions of one domain.
class SuppressionWindow final : public QWidget {
    Q_OBJECT

public:
    static SuppressionWindow* open(AppDelegate& delegate, const platform::Domain& domain);
    SuppressionWindow(AppDelegate& delegate, platform::Domain domain);

    // The typed text goes first in the domain's list (a missing list is made), the field empties.
    void addSuppression(const std::string& text);
    // Every copy of `identifier` leaves the domain's list.
    void removeSuppression(const std::string& identifier);
    ListEditor& editor() { return *editor_; }

private:
    void refresh();

    AppDelegate& delegate_;
    platform::Domain domain_;
    ListEditor* editor_ = nullptr;
};

// "blockedProcessesEditor": a popup under the button that opened it.
class BlockedProcessesEditor final : public QWidget {
    Q_OBJECT

public:
    static BlockedProcessesEditor* popUp(AppDelegate& delegate, QWidget* anchor);
    explicit BlockedProcessesEditor(AppDelegate& delegate, QWidget* parent = nullptr);

    // An empty or listed name changes nothing (a listed one stays typed); another goes first and
    // the field empties.
    void addProcessName(const std::string& name);
    // The first entry equal to `name` leaves the list.
    void removeProcessName(const std::string& name);
    ListEditor& editor() { return *editor_; }

private:
    void refresh();

    AppDelegate& delegate_;
    ListEditor* editor_ = nullptr;
};
