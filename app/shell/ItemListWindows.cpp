/*
 * Builds the developer tool windows as thin views over two stores: the domain manager's item
 * records, which are only read here, and the shared defaults, which the editors change. A
 * ListEditor stores nothing itself; it emits addRequested or deleteRequested with the text, and
 * the window around it changes the stored list and then calls its refresh, which reads the
 * defaults back and passes them to setValues. What is on screen after an edit therefore comes from
 * the store, not from the widgets. The static open and popUp methods make windows that delete
 * themselves on closing, so a returned pointer lasts no longer than its window.
 */
#include "app/shell/ItemListWindows.h"

#include "Common/DefaultsKeys.h"
#include "app/shell/AppDelegate.h"
#include "platform/SharedDefaults.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

constexpr QSize minimumToolSize(700, 300);

// The stored list of texts under `value`; anything else reads as empty.
std::vector<std::string> textList(const nlohmann::json& value) {
    // Order and duplicates are kept, and entries that are not texts are passed over: ["a", 3, "b"]
    // gives a, b. The editors write such a result back, so a skipped entry is gone from the
    // defaults after the next write.
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace

// ---- Item list ----------------------------------------------------------------------------

EnumerationWindow* EnumerationWindow::open(AppDelegate& delegate, const platform::Domain& domain, Kind kind) {
    // The window has no parent that would free it; WA_DeleteOnClose ends its life, so it has to be
    // made with new.
    auto* window = new EnumerationWindow(delegate, domain, kind);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
}

// The domain is held by value, so the window does not depend on the caller's object. The delegate
// is held by reference and has to outlive the window. The table is made before the closing reload,
// which fills it through table_.
EnumerationWindow::EnumerationWindow(AppDelegate& delegate, platform::Domain domain, Kind kind)
    : QWidget(nullptr, Qt::Window), delegate_(delegate), domain_(std::move(domain)), kind_(kind) {
    setObjectName("enumerationWindow");
    setWindowTitle(QString::fromStdString(
        (kind_ == Kind::pendingItems ? "Pending items for " : "Materialized items for ") + domain_.displayName));
    setMinimumSize(minimumToolSize);
    auto* layout = new QVBoxLayout(this);
    table_ = new QTableWidget(0, 4, this);
    table_->setObjectName("itemTable");
    table_->setHorizontalHeaderLabels({"Item", "Path", "Size", "State"});
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(table_);
    auto* refresh = new QPushButton("Refresh", this);
    refresh->setObjectName("refreshButton");
    connect(refresh, &QPushButton::clicked, this, [this] { reload(); });
    layout->addWidget(refresh, 0, Qt::AlignRight);
    reload();
}

// Starts from an empty table, so a refresh never mixes old and new rows. Pages are asked for until
// one comes back short: 450 records are read at offsets 0, 200 and 400, the last page holding 50.
// With exactly 400 records, the third page is empty and ends the loop.
void EnumerationWindow::reload() {
    table_->setRowCount(0);
    for (std::size_t offset = 0;; offset += pageSize) {
        const auto page = delegate_.domainManager().materializedItems(domain_.identifier, offset, pageSize);
        for (const auto& item : page) {
            // The filter works on rows, not on pages: a full page without one pending item adds no
            // row, yet the loop goes on, because the end test below counts the records received.
            if (kind_ == Kind::pendingItems && !item.pending) continue;
            const int row = table_->rowCount();
            table_->insertRow(row);
            table_->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(item.itemIdentifier)));
            table_->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(item.relativePath)));
            // A folder shows the word in place of its size. The table takes ownership of the items
            // handed to setItem.
            table_->setItem(row, 2, new QTableWidgetItem(item.isFolder ? QString("folder") : QString::number(item.size)));
            table_->setItem(row, 3, new QTableWidgetItem(item.pending ? "changed since placed" : "placed"));
        }
        if (page.size() < pageSize) break;
    }
}

// ---- Editors ------------------------------------------------------------------------------

ListEditor::ListEditor(const QString& placeholder, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* input = new QHBoxLayout();
    auto* add = new QPushButton(style()->standardIcon(QStyle::SP_FileDialogNewFolder), "", this);
    add->setObjectName("addButton");
    add->setFlat(true);
    add->setToolTip("Add");
    field_ = new QLineEdit(this);
    field_->setObjectName("inputField");
    field_->setPlaceholderText(placeholder);
    input->addWidget(add);
    input->addWidget(field_);
    layout->addLayout(input);
    list_ = new QListWidget(this);
    list_->setObjectName("valueList");
    layout->addWidget(list_);
    // Return in the field and the button add the same way.
    connect(add, &QPushButton::clicked, this, [this] { Q_EMIT addRequested(field_->text()); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { Q_EMIT addRequested(field_->text()); });
}

// Rebuilds the whole list instead of comparing it with the old rows; duplicates in the values get
// a row each. Only the list is touched, so text typed in the field stays until the owner clears
// it.
void ListEditor::setValues(const std::vector<std::string>& values) {
    list_->clear();
    for (const auto& value : values) {
        auto* item = new QListWidgetItem(list_);
        auto* row = new QWidget(list_);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(2, 0, 2, 0);
        auto* remove = new QPushButton(style()->standardIcon(QStyle::SP_DialogCloseButton), "", row);
        remove->setObjectName("deleteButton");
        remove->setFlat(true);
        remove->setToolTip("Delete");
        auto* label = new QLabel(QString::fromStdString(value), row);
        label->setObjectName("valueLabel");
        layout->addWidget(remove);
        layout->addWidget(label, 1);
        // The button carries its own copy of the value, so the request names the text and not a
        // row number. With duplicates, the owner can't tell which of the equal rows was clicked.
        connect(remove, &QPushButton::clicked, this, [this, text = QString::fromStdString(value)] { Q_EMIT deleteRequested(text); });
        // The visible text sits in the label of the row widget, so the item itself keeps the value
        // as data for shown() to read.
        item->setData(Qt::UserRole, QString::fromStdString(value));
        // The item does not measure the widget laid over it; without this hint its height would
        // not follow the button and label.
        item->setSizeHint(row->sizeHint());
        list_->setItemWidget(item, row);
    }
}

std::vector<std::string> ListEditor::shown() const {
    std::vector<std::string> out;
    for (int i = 0; i < list_->count(); ++i) out.push_back(list_->item(i)->data(Qt::UserRole).toString().toStdString());
    return out;
}

SuppressionWindow* SuppressionWindow::open(AppDelegate& delegate, const platform::Domain& domain) {
    auto* window = new SuppressionWindow(delegate, domain);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
}

SuppressionWindow::SuppressionWindow(AppDelegate& delegate, platform::Domain domain)
    : QWidget(nullptr, Qt::Window), delegate_(delegate), domain_(std::move(domain)) {
    setObjectName("suppressionWindow");
    setWindowTitle(QString::fromStdString("UserInteraction Suppressions for " + domain_.displayName));
    setMinimumSize(minimumToolSize);
    auto* layout = new QVBoxLayout(this);
    editor_ = new ListEditor("SuppressionIdentifier", this);
    layout->addWidget(editor_);
    // The editor only asks; each handler changes the defaults and then refreshes the rows.
    connect(editor_, &ListEditor::addRequested, this, [this](const QString& text) { addSuppression(text.toStdString()); });
    connect(editor_, &ListEditor::deleteRequested, this,
            [this](const QString& value) { removeSuppression(value.toStdString()); });
    refresh();
}

// The stored value is an object that maps a domain identifier to its list. A missing key, a value
// of another type or a domain without an entry shows as an empty list.
void SuppressionWindow::refresh() {
    const auto map = delegate_.defaults().jsonValue(DefaultsKeys::userInteractionSuppressedIdentifiers);
    std::vector<std::string> values;
    if (map && map->is_object())
        if (auto it = map->find(domain_.identifier); it != map->end()) values = textList(*it);
    editor_->setValues(values);
}

// Reads, changes and writes the list inside one modify call, working on the stored value and not
// on the rows shown. There is no duplicate test: adding "a" to ["b", "a"] gives ["a", "b", "a"].
void SuppressionWindow::addSuppression(const std::string& text) {
    const auto key = std::string(DefaultsKeys::userInteractionSuppressedIdentifiers);
    delegate_.defaults().modify([&](nlohmann::json& object) {
        auto& map = object[key];
        // Indexing a missing key creates a null entry, which is turned into an object here before
        // the domain is looked up in it. A stored value of another type is replaced the same way.
        if (!map.is_object()) map = nlohmann::json::object();
        auto list = textList(map[domain_.identifier]);
        list.insert(list.begin(), text);
        map[domain_.identifier] = list;
    });
    editor_->field().clear();
    refresh();
}

void SuppressionWindow::removeSuppression(const std::string& identifier) {
    const auto key = std::string(DefaultsKeys::userInteractionSuppressedIdentifiers);
    delegate_.defaults().modify([&](nlohmann::json& object) {
        auto map = object.find(key);
        // Looks the entry up without creating it, so removing from a domain that has no list
        // leaves the defaults as they were. When the last text goes, the domain keeps an empty
        // list.
        if (map == object.end() || !map->is_object() || !map->contains(domain_.identifier)) return;
        auto list = textList((*map)[domain_.identifier]);
        std::erase(list, identifier);
        (*map)[domain_.identifier] = list;
    });
    refresh();
}

// The Popup flag is set before show, since changing the flags of a visible window hides it. A
// popup closes on a click outside it, and WA_DeleteOnClose then frees it even while the anchor,
// its parent, lives on.
BlockedProcessesEditor* BlockedProcessesEditor::popUp(AppDelegate& delegate, QWidget* anchor) {
    auto* editor = new BlockedProcessesEditor(delegate, anchor);
    editor->setWindowFlag(Qt::Popup);
    editor->setAttribute(Qt::WA_DeleteOnClose);
    // A window is placed in screen coordinates, so the anchor's top right corner is mapped to
    // them; the popup's top left corner goes there.
    editor->move(anchor->mapToGlobal(QPoint(anchor->width(), 0)));
    editor->show();
    return editor;
}

BlockedProcessesEditor::BlockedProcessesEditor(AppDelegate& delegate, QWidget* parent)
    : QWidget(parent, Qt::Window), delegate_(delegate) {
    setObjectName("blockedProcessesEditor");
    setWindowTitle("Blocked Processes");
    auto* layout = new QVBoxLayout(this);
    editor_ = new ListEditor("Process name", this);
    layout->addWidget(editor_);
    connect(editor_, &ListEditor::addRequested, this, [this](const QString& text) { addProcessName(text.toStdString()); });
    connect(editor_, &ListEditor::deleteRequested, this,
            [this](const QString& value) { removeProcessName(value.toStdString()); });
    resize(320, 240);
    refresh();
}

void BlockedProcessesEditor::refresh() {
    const auto stored = delegate_.defaults().jsonValue(DefaultsKeys::blockedProcesses);
    editor_->setValues(stored ? textList(*stored) : std::vector<std::string>{});
}

// Unlike the suppressions, this list takes a name once: adding "b" to ["a"] gives ["b", "a"],
// adding it again leaves that as it is.
void BlockedProcessesEditor::addProcessName(const std::string& name) {
    if (name.empty()) return;
    // Set inside the modify callback and read after it, so this relies on modify running the
    // callback before it returns.
    bool added = false;
    delegate_.defaults().modify([&](nlohmann::json& object) {
        auto list = textList(object[std::string(DefaultsKeys::blockedProcesses)]);
        if (std::find(list.begin(), list.end(), name) != list.end()) return;
        list.insert(list.begin(), name);
        object[std::string(DefaultsKeys::blockedProcesses)] = list;
        added = true;
    });
    if (added) editor_->field().clear();
    refresh();
}

// The list is written back even if the name is not in it, so a missing key or a value of another
// type becomes an empty list.
void BlockedProcessesEditor::removeProcessName(const std::string& name) {
    delegate_.defaults().modify([&](nlohmann::json& object) {
        auto list = textList(object[std::string(DefaultsKeys::blockedProcesses)]);
        if (auto it = std::find(list.begin(), list.end(), name); it != list.end()) list.erase(it);
        object[std::string(DefaultsKeys::blockedProcesses)] = list;
    });
    refresh();
}
