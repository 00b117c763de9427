/*
 * Adapts shared defaults to the callback stores of the upload settings and the ignore list; each
 * callback goes to the defaults when it is called, with no copy kept here.
 */
#include "Extension/SharedUploadSettings.h"

#include "platform/SharedDefaults.h"

#include <string>

OrvUploadSettings sharedUploadSettings(std::shared_ptr<platform::SharedDefaults> defaults) {
    OrvUploadSettings::Store store;
    // Captured by value: the callbacks outlive this function, so a reference to the parameter
    // would dangle.
    store.number = [defaults](std::string_view key) { return defaults->doubleValue(key); };
    store.setNumber = [defaults](std::string_view key, double value) { defaults->set(key, value); };
    store.remove = [defaults](std::string_view key) { defaults->remove(key); };
    return OrvUploadSettings(std::move(store));
}

OrvUploadSettings sharedUploadSettings(const std::filesystem::path& container) {
    return sharedUploadSettings(
        std::make_shared<platform::SharedDefaults>(platform::SharedDefaults::inContainer(container)));
}

OrvIgnoreList::Store sharedIgnoreList(std::shared_ptr<platform::SharedDefaults> defaults) {
    OrvIgnoreList::Store store;
    store.strings = [defaults](std::string_view key) { return defaults->stringListValue(key); };
    store.setStrings = [defaults](std::string_view key, const std::vector<std::string>& value) {
        // The list becomes one JSON array, {"a", "b"} giving ["a","b"]; an empty list is written
        // as [], not removed.
        defaults->set(key, nlohmann::json(value));
    };
    return store;
}
