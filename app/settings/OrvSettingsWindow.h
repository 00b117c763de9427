// The settings window: a sidebar of the five tabs (one always selected) with the version line
// under it, and the five pages stacked beside it, all alive at once so each keeps its state.
#pragma once

#include "app/settings/OrvSettingsEnvironment.h"
#include "app/settings/OrvSettingsTab.h"

#include <QWidget>

#include <string>

class QListWidget;
class QStackedWidget;

namespace orvsettings {
class OrvSpacesSettings;
class OrvFinderChangesSettings;
}  // namespace orvsettings

class OrvSettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int width = 720;
    static constexpr int height = 540;

    explicit OrvSettingsWindow(const OrvSettingsEnvironment& environment, QWidget* parent = nullptr);

    OrvSettingsTab tab() const { return tab_; }
    void setTab(OrvSettingsTab tab);
    // The tab's title in the sidebar and on its page.
    static const char* title(OrvSettingsTab tab);
    static const char* symbol(OrvSettingsTab tab);

    QListWidget* sidebar() const { return sidebar_; }
    QStackedWidget* pages() const { return pages_; }
    QWidget* page(OrvSettingsTab tab) const;
    orvsettings::OrvSpacesSettings* spaces() const { return spaces_; }
    orvsettings::OrvFinderChangesSettings* finderChanges() const { return finderChanges_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    const OrvSettingsEnvironment& environment_;
    OrvSettingsTab tab_ = OrvSettingsTab::general;
    QListWidget* sidebar_;
    QStackedWidget* pages_;
    orvsettings::OrvSpacesSettings* spaces_;
    orvsettings::OrvFinderChangesSettings* finderChanges_;
};
