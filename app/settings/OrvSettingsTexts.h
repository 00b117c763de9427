// The sentences of the settings pages that depend on their state, as plain rules.
#pragma once

#include "app/menubar/OrvAccountModel.h"

#include "platform/LoginItem.h"

#include <cstdint>
#include <string>
#include <vector>

class QLocale;

namespace orvsettings {

// "2 of 3 spaces show in the file manager. 4 projects are hidden.", or "No spaces yet."
std::string spacesSummary(const std::vector<OrvAccountModel::SpaceRow>& spaces);
// The rows of a list that are not shown (past 20): "1,001 more not shown. They appear as the ones
// above clear." in the locale's digit grouping; "" for 20 rows or fewer.
std::string hiddenRowsNote(std::size_t count, const QLocale& locale);
constexpr std::size_t shownRows = 20;
// The footer of the changes needing attention, chosen from all write rows.
std::string changesFooter(const std::vector<OrvPendingWrite>& writeRows, const std::string& webDomain);
// A limit as a menu item: "Don't limit", "2 MB/s", "0.5 MB/s" (always with a point).
std::string uploadSpeedText(std::int64_t bytesPerSecond);
// The offered limits, with `limit` put in its place when it is not one of them.
std::vector<std::int64_t> limitChoices(std::int64_t limit);
// The detail of the login row and whether it is red.
std::pair<std::string, bool> loginDetail(platform::LoginItem::Status status, const std::string& error);

}  // namespace orvsettings
