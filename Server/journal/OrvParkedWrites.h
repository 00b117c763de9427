// Parked writes: the process-wide memory that at least one Finder change was held back (deferred,
// or refused as forbidden) and answered with the deferred error, and the in-process notification
// that tells the application those changes may be tried again. And the per-space write capability
// whose growth releases them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

class OrvParkedWrites {
public:
    // Posted on the process's notification center (never distributed), with no object.
    static constexpr const char* mayProceed = "io.orvale.drive.parkedWritesMayProceed";

    // Remembers that a change is held back.
    static void park();
    // Clears the mark; posts mayProceed when it was set. Of concurrent calls only one posts.
    static void postMayProceedIfParked();
    // Clears the mark and posts mayProceed whether or not anything was parked.
    static void releaseAll();

    OrvParkedWrites() = delete;
};

// What Finder may change in one space.
struct OrvWriteCapability {
    // The Finder-change kinds, one bit each, that are switched on and accepted by the space's feed.
    static constexpr std::int64_t folderChanges = 1;
    static constexpr std::int64_t uploads = 2;
    static constexpr std::int64_t fileOrganization = 4;
    static constexpr std::int64_t fileDeletion = 8;
    static constexpr std::int64_t fileSaves = 16;
    static constexpr std::int64_t folderDeletion = 32;

    std::int64_t switches = 0;
    std::set<std::string> writable;  // the ids of the space's projects the user may write

    // Whether `to` grants anything `from` did not: a switch bit or a writable project in some
    // space (a space missing from `from` counts as granting nothing). Shrinking never counts.
    static bool grew(const std::map<std::string, OrvWriteCapability>& from,
                     const std::map<std::string, OrvWriteCapability>& to);

    friend bool operator==(const OrvWriteCapability&, const OrvWriteCapability&) = default;
};
