// The drive status in one line: the headline's rules, its title, its symbol, the badge and the
// texts of an upload pause. Pure reads of the published state.
#include "app/menubar/OrvDriveStatus.h"

#include <algorithm>
#include <ctime>

namespace {

using Case = OrvDriveState::Headline::Case;

std::string files(std::int64_t count) { return count == 1 ? "1 file" : std::to_string(count) + " files"; }

// The time is floored to whole seconds before the conversion, so to_time_t has no fraction left to
// round: 12:00:59.9 stays 12:00:59. localtime_r fills the caller's own struct, unlike localtime,
// whose shared buffer another call could overwrite.
std::tm local(OrvDriveState::Time time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm out{};
    localtime_r(&seconds, &out);
    return out;
}

std::string formatted(OrvDriveState::Time time, const char* format) {
    const std::tm t = local(time);
    char buffer[64];
    // strftime returns 0 when the text doesn't fit the buffer, so an overlong result becomes an
    // empty string.
    const auto length = std::strftime(buffer, sizeof buffer, format, &t);
    return std::string(buffer, length);
}

}  // namespace

OrvDriveState::TimeFormats OrvDriveState::TimeFormats::plain() {
    TimeFormats formats;
    formats.shortTime = [](Time time) { return formatted(time, "%H:%M"); };
    formats.dateAndTime = [](Time time) {
        // The day is written from tm_mday because %d would pad it: the fifth gives "5 Mar", not
        // "05 Mar".
        return std::to_string(local(time).tm_mday) + " " + formatted(time, "%b %Y, %H:%M");
    };
    return formats;
}

// The order of the tests is the precedence, and the first that holds decides. With 2 pending
// changes during a pause the headline is needsAttention with count 2, and the pause shows only
// through pauseStatusText().
OrvDriveState::Headline OrvDriveState::headline() const {
    Headline h;
    if (!configured) {
        h.kind = Case::notSetUp;
    } else if (!email) {
        h.kind = Case::signedOut;
    } else if (!domainEnabled) {
        h.kind = Case::settingUp;
    } else if (!*domainEnabled) {
        // The dereference relies on the test before it: an empty domainEnabled has already been
        // taken as settingUp.
        h.kind = Case::turnOn;
    } else if (pendingCount >= 1) {
        h.kind = Case::needsAttention;
        h.count = pendingCount;
    } else if (uploadsPausedUntil) {
        h.kind = Case::paused;
        h.until = uploadsPausedUntil;
    } else {
        // The larger of the two upload counts is used, not their sum: 3 uploads and 5 unfinished
        // in the transfer give 5.
        const std::int64_t up = std::max(uploads, transfer ? transfer->unfinished() : 0);
        if (up + downloads >= 1) {
            h.kind = Case::transferring;
            h.uploads = up;
            h.downloads = downloads;
        }
    }
    return h;
}

std::string OrvDriveState::title(const Headline& h) const {
    switch (h.kind) {
        case Case::notSetUp: return "Orvale isn't set up on this computer";
        case Case::signedOut: return "Signed out";
        case Case::settingUp: return "Adding Orvale to the file manager\u2026";
        case Case::turnOn: return "Turn on Orvale";
        case Case::ready: return "Ready in the file manager";
        case Case::needsAttention:
            return h.count == 1 ? "1 change needs attention" : std::to_string(h.count) + " changes need attention";
        case Case::transferring:
            if (h.uploads < 1) return "Downloading " + files(h.downloads);
            if (h.downloads < 1) return "Uploading " + files(h.uploads);
            return "Uploading " + files(h.uploads) + ", downloading " + files(h.downloads);
        case Case::paused: return pausedText(h.until.value_or(Time{}));
    }
    return {};
}

std::string_view OrvDriveState::symbolName(const Headline& h) {
    switch (h.kind) {
        case Case::needsAttention:
        case Case::notSetUp:
        case Case::turnOn: return "exclamationmark.triangle";
        case Case::transferring: return "arrow.up.arrow.down.circle";
        case Case::paused: return "pause.circle";
        case Case::signedOut: return "person.crop.circle.badge.xmark";
        case Case::settingUp: return "ellipsis.circle";
        case Case::ready: break;
    }
    return "checkmark.circle";
}

// Counts up to 9 are shown as they are; 10 and above become "9+", and zero gives no badge.
std::optional<std::string> OrvDriveState::badgeText() const {
    if (pendingCount < 1) return std::nullopt;
    if (pendingCount > 9) return "9+";
    return std::to_string(pendingCount);
}

// An end further away than openEndedPause is not named at all. Today's end shows a time, exactly
// the next midnight shows "tomorrow", and 09:00 tomorrow falls through to the full date. Running
// downloads are appended, since the paused headline carries no count for them.
std::string OrvDriveState::pausedText(Time until) const {
    const Time time = now;
    std::string end;
    if (until - time <= openEndedPause) {
        const std::tm a = local(until);
        const std::tm b = local(time);
        // The year is compared too, because tm_yday repeats every year.
        if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) {
            end = " until " + formats.shortTime(until);
        } else if (until == OrvUploadSettings::startOfNextDay(time)) {
            end = " until tomorrow";
        } else {
            end = " until " + formats.dateAndTime(until);
        }
    }
    std::string downloading;
    if (downloads >= 1) downloading = ", downloading " + files(downloads);
    return "Uploads paused" + end + downloading;
}

std::optional<std::string> OrvDriveState::pauseStatusText() const {
    if (!uploadsPausedUntil) return std::nullopt;
    return pausedText(*uploadsPausedUntil);
}
