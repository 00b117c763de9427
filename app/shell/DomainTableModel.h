// The domain table of the developer window: the AppDelegate's rows, one column per value, the
// status in red ("Disabled") or gray ("Belongs to other process"). Values are read again at every
// repaint, so changes made elsewhere show as soon as the view asks.
#pragma once

#include <QAbstractTableModel>

class AppDelegate;

class DomainTableModel final : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { name, identifier, backingRoot, status, count };

    explicit DomainTableModel(AppDelegate& delegate, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // The rows were replaced (a rebuild), or their values may have changed (a switch).
    void reload();
    void refreshValues();

private:
    AppDelegate& delegate_;
};
