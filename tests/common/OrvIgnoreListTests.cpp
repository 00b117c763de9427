#include "Common/OrvIgnoreList.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// A store over a map; `bad` stands for a stored value of another type.
struct MapStore {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    bool bad = false;
    OrvIgnoreList::Store store() {
        return {[this](std::string_view key) -> std::optional<std::vector<std::string>> {
                    if (bad) return std::nullopt;
                    auto it = values.find(key);
                    if (it == values.end()) return std::nullopt;
                    return it->second;
                },
                [this](std::string_view key, const std::vector<std::string>& value) {
                    bad = false;
                    values[std::string(key)] = value;
                }};
    }
};

TEST(OrvIgnoreList, MatchesNamesIgnoringCaseWithStarAndQuestionMarkOnly) {
    struct Case {
        std::string pattern, name;
        bool matches;
    };
    const std::vector<Case> cases{
        {"*.tmp", "report.tmp", true},
        {"*.tmp", "REPORT.TMP", true},
        {"*.tmp", "report.tmp.txt", false},
        {"*.tmp", ".tmp", true},
        {"*~", "notes.txt~", true},
        {".~lock.*#", ".~lock.Budget.ods#", true},
        {".~lock.*#", "~lock.Budget.ods#", false},
        {"?.bak", "a.bak", true},
        {"?.bak", "ab.bak", false},
        {"?.bak", "é.bak", true},  // one character, two bytes
        {"[ab].txt", "a.txt", false},  // brackets are themselves
        {"[ab].txt", "[AB].txt", true},
        {"STRASSE*", "straße.txt", true},  // ß folds to ss, on either side
        {"straße*", "STRASSE.txt", true},
        {"strase*", "straße.txt", false},
        {"*a*b*c", "xxaxxbxxc", true},
        {"*a*b*c", "xxaxxcxxb", false},
        {"Ä*", "a\xCC\x88pfel", true},  // composed and decomposed forms are one name
    };
    for (const auto& c : cases) {
        OrvIgnoreList::Matcher matcher({c.pattern});
        EXPECT_EQ(matcher.match(c.name).has_value(), c.matches) << c.pattern << " / " << c.name;
    }
    OrvIgnoreList::Matcher none({});
    EXPECT_FALSE(none.match("a.tmp"));
    OrvIgnoreList::Matcher defaults(OrvIgnoreList::defaults());
    EXPECT_EQ(defaults.match("download.crdownload"), "*.crdownload");
    EXPECT_EQ(defaults.match(".goutputstream-X1Y2"), ".goutputstream-*");
    EXPECT_FALSE(defaults.match("photo.jpg"));
}

TEST(OrvIgnoreList, AStarRunStaysFastOnAHostileName) {
    const std::string name(4000, 'a');
    OrvIgnoreList::Matcher matcher({"*a*a*a*a*a*a*a*a*b"});
    EXPECT_FALSE(matcher.match(name));
}

TEST(OrvIgnoreList, RefusesBlankPathsControlCharactersAndLongNames) {
    const std::vector<std::string> refused{"",    "   ", "\t", "docs/*.tmp", "a\nb", std::string("a\0b", 3),
                                           "a\x7f", std::string(256, 'x'), "\xff\xfe"};
    for (const auto& typed : refused)
        EXPECT_TRUE(OrvIgnoreList::refusal(typed).has_value()) << typed;
    EXPECT_FALSE(OrvIgnoreList::refusal(std::string(255, 'x')));
    EXPECT_FALSE(OrvIgnoreList::refusal("  *.bak  "));
    EXPECT_FALSE(OrvIgnoreList::refusal("Thumbs.db"));
}

TEST(OrvIgnoreList, AddingTrimsAndKeepsOneEntryPerName) {
    const std::vector<std::string> list{"*.tmp", "Thumbs.db"};
    EXPECT_EQ(OrvIgnoreList::adding("  *.bak\t", list), (std::vector<std::string>{"*.tmp", "Thumbs.db", "*.bak"}));
    EXPECT_EQ(OrvIgnoreList::adding("*.TMP", list), list);       // already there in another case
    EXPECT_EQ(OrvIgnoreList::adding("THUMBS.DB ", list), list);
    EXPECT_EQ(OrvIgnoreList::adding("a/b", list), list);         // refused
    EXPECT_EQ(OrvIgnoreList::adding("", list), list);
    EXPECT_EQ(OrvIgnoreList::display("*.bak"), "*.bak");
}

TEST(OrvIgnoreList, StoredListsAndWhatReadsAsTheDefaults) {
    MapStore map;
    auto store = map.store();
    EXPECT_EQ(OrvIgnoreList::patterns(store), OrvIgnoreList::defaults());  // missing
    EXPECT_TRUE(OrvIgnoreList::isDefault(OrvIgnoreList::patterns(store)));

    OrvIgnoreList::set({"*.bak"}, store);
    EXPECT_EQ(OrvIgnoreList::patterns(store), std::vector<std::string>{"*.bak"});
    OrvIgnoreList::set({}, store);  // nothing skipped is a choice, not damage
    EXPECT_TRUE(OrvIgnoreList::patterns(store).empty());
    EXPECT_FALSE(OrvIgnoreList::isDefault({}));

    // Damage: another type, a path, a control character, blanks the editor never stores.
    map.bad = true;
    EXPECT_EQ(OrvIgnoreList::patterns(store), OrvIgnoreList::defaults());
    const std::vector<std::vector<std::string>> damage{
        {"*.bak", "a/b"}, {"x\ty"}, {""}, {" *.bak"}, {std::string(300, 'x')}};
    for (const auto& damaged : damage) {
        map.values[std::string(OrvIgnoreList::key)] = damaged;
        map.bad = false;
        EXPECT_EQ(OrvIgnoreList::patterns(store), OrvIgnoreList::defaults());
    }
    OrvIgnoreList::restoreDefaults(store);
    EXPECT_EQ(map.values[std::string(OrvIgnoreList::key)], OrvIgnoreList::defaults());
}

}  // namespace
