/*
 * Turns the state of spaces, pending writes, upload limits and the login item into the sentences
 * and choices the settings show. The functions are independent of each other, keep no state and
 * touch no widgets, so they can be checked by comparing strings.
 */
#include "app/settings/OrvSettingsTexts.h"

#include "Common/OrvUploadSettings.h"

#include <QLocale>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orvsettings {

// Archived spaces count nowhere, and hidden projects count only inside enabled spaces. With one
// enabled space hiding one project, one disabled space and one archived space, the result is "1 of
// 2 spaces show in the file manager. 1 project is hidden."
std::string spacesSummary(const std::vector<OrvAccountModel::SpaceRow>& spaces) {
    std::size_t active = 0, shown = 0, hiddenProjects = 0;
    for (const auto& space : spaces) {
        if (space.archived) continue;
        ++active;
        if (!space.enabled) continue;
        ++shown;
        hiddenProjects += std::count_if(space.projects.begin(), space.projects.end(),
                                        [](const auto& project) { return !project.enabled; });
    }
    if (active == 0) return "No spaces yet.";
    // The wording follows the total, not the number shown, hence "1 of 2 spaces show".
    auto text = std::to_string(shown) + " of " + std::to_string(active) +
                (active == 1 ? " space shows" : " spaces show") + " in the file manager.";
    if (hiddenProjects == 1) text += " 1 project is hidden.";
    if (hiddenProjects > 1) text += " " + std::to_string(hiddenProjects) + " projects are hidden.";
    return text;
}

std::string hiddenRowsNote(std::size_t count, const QLocale& locale) {
    // The early return also protects the unsigned subtraction below, which would wrap for fewer
    // than 20 rows. 25 rows give 5.
    if (count <= shownRows) return {};
    return locale.toString(static_cast<qulonglong>(count - shownRows)).toStdString() +
           " more not shown. They appear as the ones above clear.";
}

std::string changesFooter(const std::vector<OrvPendingWrite>& writeRows, const std::string& webDomain) {
    auto any = [&](bool OrvPendingWrite::*flag) {
        return std::any_of(writeRows.begin(), writeRows.end(), [&](const auto& row) { return row.*flag; });
    };
    // One matching row is enough, and dismissing is tested before retrying, so a mixed list gets
    // the dismiss text. An empty list falls through to the last sentence.
    if (any(&OrvPendingWrite::canDismiss))
        return "Orv can't say whether these were saved, even after a retry. Check them on " + webDomain +
               ", then dismiss them.";
    if (any(&OrvPendingWrite::canRetry))
        return "The connection dropped while these were being sent. Check them on " + webDomain + " before you retry.";
    return "These were kept as they are. Nothing was sent or changed.";
}

// Zero and negative values mean no limit. A megabyte is a million bytes here: 2,000,000 gives "2
// MB/s" and 1,500,000 gives "1.5 MB/s". Only exact whole numbers drop the decimal, so 999,999
// reads "1.0 MB/s".
std::string uploadSpeedText(std::int64_t bytesPerSecond) {
    if (bytesPerSecond < 1) return "Don't limit";
    const double megabytes = static_cast<double>(bytesPerSecond) / 1'000'000.0;
    char text[64];
    if (std::round(megabytes) == megabytes)
        std::snprintf(text, sizeof text, "%.0f MB/s", megabytes);
    else
        std::snprintf(text, sizeof text, "%.1f MB/s", megabytes);
    // The point stays a point whatever the C locale says.
    std::string out(text);
    std::replace(out.begin(), out.end(), ',', '.');
    return out;
}

std::vector<std::int64_t> limitChoices(std::int64_t limit) {
    // `choices` is a copy, so adding the stored limit does not change the offered list itself.
    auto choices = OrvUploadSettings::uploadLimitChoices();
    if (std::find(choices.begin(), choices.end(), limit) != choices.end()) return choices;
    choices.push_back(limit);
    std::sort(choices.begin(), choices.end());
    return choices;
}

// A pending approval decides the text even when there is an error; the error then only turns it
// red. Otherwise the error itself is shown, and without one the plain explanation.
std::pair<std::string, bool> loginDetail(platform::LoginItem::Status status, const std::string& error) {
    const bool red = !error.empty();
    if (status == platform::LoginItem::Status::requiresApproval)
        return {"Allow Orvlink in the desktop's settings \u2192 Startup Applications.", red};
    if (red) return {error, true};
    return {"Keeps your spaces up to date in the file manager from the moment you log in.", false};
}

}  // namespace orvsettings
