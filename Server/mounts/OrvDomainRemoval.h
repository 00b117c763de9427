// Removing one domain with an outcome the caller can trust, and the list of domains whose removal
// failed and is to be tried again ("orv.pendingDomainRemovals" in the shared defaults).
//
// The removal is generic: the caller passes how to list the domains, how to read one's identifier
// and how to remove one. A failed removal is checked by listing again, so a domain that vanished
// despite the error counts as gone. Identifiers are compared ignoring case and never changed.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class SharedDefaults;
}

class OrvDomainRemoval {
public:
    static constexpr std::string_view pendingKey = "orv.pendingDomainRemovals";

    struct Outcome {
        enum class Kind { removed, stillMounted, notMounted };
        Kind kind = Kind::notMounted;
        // removed: where the domain's unsynchronised changes were kept, when they were.
        std::optional<std::filesystem::path> preserved;
        // stillMounted: why.
        std::string reason;

        // True for removed and notMounted.
        bool confirmedGone() const { return kind != Kind::stillMounted; }
        static Outcome removedKeeping(std::optional<std::filesystem::path> preserved) {
            return {Kind::removed, std::move(preserved), {}};
        }
        static Outcome stillMounted(std::string reason) { return {Kind::stillMounted, std::nullopt, std::move(reason)}; }
        static Outcome notMounted() { return {}; }
    };

    // Removes the first listed domain whose identifier is `id`. Never throws: a failure of the
    // closures becomes the outcome. At most two listings and one removal; nothing is retried.
    template <class D>
    static Outcome remove(const std::string& id, const std::function<std::vector<D>()>& list,
                          const std::function<std::string(const D&)>& identifier,
                          const std::function<std::optional<std::filesystem::path>(const D&)>& removeOne) {
        std::vector<D> domains;
        try {
            domains = list();
        } catch (...) {
            return Outcome::stillMounted("listing domains failed: " + describe(std::current_exception()));
        }
        const D* target = nullptr;
        for (const auto& domain : domains)
            if (sameIdentifier(identifier(domain), id)) {
                target = &domain;
                break;
            }
        if (!target) return Outcome::notMounted();
        std::string removing;
        try {
            return Outcome::removedKeeping(removeOne(*target));
        } catch (...) {
            removing = describe(std::current_exception());
        }
        std::vector<std::string> identifiers;
        try {
            for (const auto& domain : list()) identifiers.push_back(identifier(domain));
        } catch (...) {
            return Outcome::stillMounted("removing failed: " + removing +
                                         "; listing again failed: " + describe(std::current_exception()));
        }
        if (isConfirmedGone(id, identifiers)) return Outcome::notMounted();
        return Outcome::stillMounted("removing failed: " + removing);
    }

    // Whether a listing shows the domain gone; a failed listing (none) shows nothing.
    static bool isConfirmedGone(std::string_view id, const std::optional<std::vector<std::string>>& listing);

    // The pending removals as stored; none when the key is missing or no list of texts.
    static std::vector<std::string> pending(const platform::SharedDefaults& defaults);
    // Appends `id` unless an entry equals it ignoring case (then nothing is written). One locked
    // read-modify-write: two writers both stand.
    static void markPending(const std::string& id, platform::SharedDefaults& defaults);
    // Drops every entry equal to `id` ignoring case; the key goes when none is left.
    static void clearPending(const std::string& id, platform::SharedDefaults& defaults);

    struct Due {
        std::vector<std::string> attempt;  // to try again now
        std::vector<std::string> dropped;  // in use again: to forget
    };
    // Splits the pending removals, in order, by whether `inUse` names them.
    static Due due(const std::vector<std::string>& pending, const std::vector<std::string>& inUse);

    static bool sameIdentifier(std::string_view a, std::string_view b);
    // The text of a caught failure.
    static std::string describe(const std::exception_ptr& failure);

    OrvDomainRemoval() = delete;
};
