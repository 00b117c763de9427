#pragma once

// A file that holds bytes on their way through (a download between the service and the local
// API): written in pieces, then read back from any offset, so the bytes live on disk and never
// whole in memory. It has no name: it is made with O_TMPFILE in its folder, or, where the file
// system lacks that, under a name starting with `namePrefix` that is removed at once. So the
// file is gone when its last holder lets it go, and a process killed meanwhile leaves nothing;
// `sweep` removes what the short-lived names of a killed process left.
//
// One writer at a time; reads may run on several threads once the writing is done.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

class SpoolFile {
public:
    static constexpr std::string_view namePrefix = "spool-";

    // A new empty file in `folder`, which is made (0700) when missing. Throws std::system_error.
    static std::shared_ptr<SpoolFile> create(const std::filesystem::path& folder);

    // Removes the named files that a killed process left in `folder` (names starting with
    // `namePrefix`; nothing else is touched). Answers how many were removed; a missing folder has
    // none. Never throws.
    static std::size_t sweep(const std::filesystem::path& folder) noexcept;

    ~SpoolFile();
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;

    // Appends the bytes at the end. Throws std::system_error (a full disk, say).
    void append(std::string_view bytes);
    std::uint64_t size() const { return size_; }
    // Up to `length` bytes from `offset` into `buffer`; fewer only at the end. Throws
    // std::system_error.
    std::size_t read(std::uint64_t offset, char* buffer, std::size_t length) const;
    // Every byte, for small files and tests.
    std::string contents() const;

private:
    explicit SpoolFile(int fd) : fd_(fd) {}
    int fd_;
    std::uint64_t size_ = 0;
};

// Fills a spool file from a thread of its own, so that the caller's thread (a socket being read)
// only copies each piece into a block and goes on: the filler's thread hands every block, in
// order, to `observe` (a digest, say) and appends it to the file. Blocks are of `blockBytes` and
// at most `blocksInFlight` wait at a time; the caller waits when they are all taken, so memory
// stays bounded however fast the bytes come.
class SpoolFiller {
public:
    static constexpr std::size_t blockBytes = std::size_t{1} << 20;
    static constexpr std::size_t blocksInFlight = 4;

    // `observe` may be empty; it runs on the filler's thread and may throw.
    SpoolFiller(std::shared_ptr<SpoolFile> file, std::function<void(std::string_view)> observe);
    // Without finish(): the bytes not yet written are dropped, and the thread ends.
    ~SpoolFiller();
    SpoolFiller(const SpoolFiller&) = delete;
    SpoolFiller& operator=(const SpoolFiller&) = delete;

    // Takes a copy of the bytes. Throws what the filler's thread met (a full disk, say); after
    // that nothing more is written.
    void append(std::string_view bytes);
    // Writes the rest and waits until every byte is in the file and observed. Throws what the
    // filler's thread met.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
