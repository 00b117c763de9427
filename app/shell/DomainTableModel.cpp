/*
 * Presents the delegate's domain entries as a flat, read-only table without keeping a copy of
 * them. Each call for a count or a cell goes to the delegate's current list, and the status text
 * is put together anew from the container and the defaults. A change of the list arrives by signal
 * and resets the model; a change of values alone is announced through refreshValues().
 */
#include "app/shell/DomainTableModel.h"

#include "app/shell/AppDelegate.h"

#include <QBrush>
#include <QColor>

DomainTableModel::DomainTableModel(AppDelegate& delegate, QObject* parent) : QAbstractTableModel(parent), delegate_(delegate) {
    connect(&delegate_, &AppDelegate::domainEntriesChanged, this, &DomainTableModel::reload);
}

int DomainTableModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a cell, and cells have no children in a table; Qt expects 0 for it.
    return parent.isValid() ? 0 : static_cast<int>(delegate_.domainEntries().size());
}

int DomainTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : Column::count; }

QVariant DomainTableModel::data(const QModelIndex& index, int role) const {
    const auto& rows = delegate_.domainEntries();
    // The list belongs to the delegate and may have shrunk since the view got its index, so the
    // row is checked against the present size.
    if (!index.isValid() || index.row() >= static_cast<int>(rows.size())) return {};
    const auto& row = rows[static_cast<std::size_t>(index.row())];
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        switch (index.column()) {
            case Column::name: return QString::fromStdString(row.displayName);
            case Column::identifier: return QString::fromStdString(row.id());
            case Column::backingRoot: return QString::fromStdString(row.backingRoot());
            case Column::status: return QString::fromStdString(row.status(delegate_.container(), delegate_.defaults()));
            default: return {};
        }
    }
    if (role == Qt::ForegroundRole && index.column() == Column::status) {
        // Tested before the enabled state, so a disabled domain without an account is gray, not
        // red, in line with the text of status().
        if (!row.account) return QBrush(Qt::gray);
        if (!row.domain.enabled) return QBrush(Qt::red);
    }
    return {};
}

QVariant DomainTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
        case Column::name: return QStringLiteral("Name");
        case Column::identifier: return QStringLiteral("Identifier");
        case Column::backingRoot: return QStringLiteral("Backing Root");
        case Column::status: return QStringLiteral("Status");
        default: return {};
    }
}

// The delegate has the rows, so nothing is moved between the two calls. The reset makes views drop
// their indexes and selection and ask for the counts again.
void DomainTableModel::reload() {
    beginResetModel();
    endResetModel();
}

void DomainTableModel::refreshValues() {
    // An empty table has no last row to name: rowCount() - 1 would be -1. Unlike a reset,
    // dataChanged leaves the selection in place.
    if (rowCount() == 0) return;
    Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, Column::count - 1));
}
