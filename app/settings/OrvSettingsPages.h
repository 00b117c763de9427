// The five pages of the settings window and the parts they hold. Each page observes the models it
// shows and redraws itself (once per turn of the event loop, however many changes came) from
// their published values; its own state (a confirmation waiting, a typed pattern) lives with it.
#pragma once

#include "app/menubar/OrvAccountModel.h"
#include "app/settings/OrvSettingsEnvironment.h"
#include "app/settings/OrvSettingsRows.h"

#include "platform/LoginItem.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMessageBox;
class QPushButton;
class QVBoxLayout;

namespace orvsettings {

// A page's body: a scroll area whose content is rebuilt by `build` when asked, once per turn.
class Page : public QWidget {
    Q_OBJECT
public:
    explicit Page(QWidget* parent = nullptr);
    // Asks for a rebuild on the next turn of the event loop.
    void invalidate();
    // Rebuilds now (tests, and the first showing).
    void rebuildNow();

protected:
    virtual void build(QVBoxLayout* content) = 0;
    // Widgets below the rebuilt part, kept across rebuilds.
    QVBoxLayout* kept() const { return kept_; }

private:
    QVBoxLayout* content_;
    QVBoxLayout* kept_;
    bool pending_ = false;
};

// A window-modal question: its title, message, confirming button (destructive or not) and
// "Cancel"; `confirmed` runs for the confirming button only. Tests find it by object name.
QMessageBox* confirm(QWidget* parent, const QString& objectName, const QString& question, const QString& message,
                     const QString& confirming, bool destructive, std::function<void()> confirmed);

class OrvUploadLimitRow : public QWidget {
    Q_OBJECT
public:
    OrvUploadLimitRow(std::shared_ptr<OrvUploadSettings> settings, QWidget* parent = nullptr);
    // Reads the stored limit again (the row appears).
    void reload();
    QComboBox* picker() const { return picker_; }

private:
    void fill();
    std::shared_ptr<OrvUploadSettings> settings_;
    std::int64_t limit_ = 0;
    QComboBox* picker_;
};

class OrvGeneralSettings : public Page {
    Q_OBJECT
public:
    OrvGeneralSettings(const OrvSettingsEnvironment& environment, QWidget* parent = nullptr);
    // Re-reads the login item's status (the page appears, the application becomes active).
    void refreshLogin();

protected:
    void build(QVBoxLayout* content) override;

private:
    void setLogin(bool on);
    const OrvSettingsEnvironment& environment_;
    platform::LoginItem::Status loginStatus_ = platform::LoginItem::Status::notRegistered;
    std::string loginError_;
    OrvObservable::Subscription subscription_;
};

class OrvAccountSettings : public Page {
    Q_OBJECT
public:
    OrvAccountSettings(const OrvSettingsEnvironment& environment, QWidget* parent = nullptr);

protected:
    void build(QVBoxLayout* content) override;

private:
    const OrvSettingsEnvironment& environment_;
    OrvObservable::Subscription subscription_;
    // The heading and the sign-in form, shown while nobody is signed in. Kept across redraws, so
    // what is typed and the focus stay while the model changes.
    QWidget* signedOut_ = nullptr;
};

class OrvStorageSections;

class OrvSpacesSettings : public Page {
    Q_OBJECT
public:
    OrvSpacesSettings(const OrvSettingsEnvironment& environment, std::function<void()> signIn,
                      QWidget* parent = nullptr);
    // The window became the active one: the storage is measured again.
    void windowActivated();
    // The picker while it is shown.
    QWidget* picker() const { return picker_; }

protected:
    void build(QVBoxLayout* content) override;

private:
    void choose();
    const OrvSettingsEnvironment& environment_;
    std::function<void()> signIn_;
    OrvObservable::Subscription subscription_;
    QPointer<QWidget> picker_;
    bool signedIn_ = false;
};

class OrvIgnoreListSection : public Section {
    Q_OBJECT
public:
    OrvIgnoreListSection(const OrvSettingsEnvironment& environment, QWidget* parent = nullptr);
    void reload();
    void add();
    void remove(int position);
    void restoreDefaults();
    const std::vector<std::string>& patterns() const { return patterns_; }
    QLineEdit* field() const { return field_; }

private:
    void redraw();
    const OrvSettingsEnvironment& environment_;
    std::vector<std::string> patterns_;
    std::string refusal_;
    QVBoxLayout* list_;
    QLineEdit* field_;
    QPushButton* addButton_;
    QLabel* refusalLabel_;
    QPushButton* restore_;
};

class OrvFinderChangesSettings : public Page {
    Q_OBJECT
public:
    OrvFinderChangesSettings(const OrvSettingsEnvironment& environment, QWidget* parent = nullptr);
    OrvIgnoreListSection* ignoreList() const { return ignoreList_; }

protected:
    void build(QVBoxLayout* content) override;

private:
    const OrvSettingsEnvironment& environment_;
    OrvObservable::Subscription subscription_;
    OrvIgnoreListSection* ignoreList_;
};

class OrvNotificationsSettings : public Page {
    Q_OBJECT
public:
    OrvNotificationsSettings(const OrvSettingsEnvironment& environment, QWidget* parent = nullptr);

protected:
    void build(QVBoxLayout* content) override;

private:
    const OrvSettingsEnvironment& environment_;
    std::shared_ptr<void> observation_;
};

}  // namespace orvsettings
