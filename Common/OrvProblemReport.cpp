/*
 * Builds the text of a problem report and strips secrets from it. compose joins the description,
 * the status lines and the log that recentLog read, then passes the finished text through a
 * Redactor, so a secret is caught whichever section it stands in. The Redactor first searches for
 * the known secrets with an automaton built in its constructor, then runs four pattern scanners,
 * each on the output of the one before. The scanners gather ranges and share replaced to cut them
 * out. The log and the secret files are read through tail, which bounds their size and refuses
 * links.
 */
#include "Common/OrvProblemReport.h"

#include "Common/OrvCrashReporting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <system_error>

namespace {

// ---- known secrets: one pass of an Aho-Corasick automaton over the reversed text ----
//
// Run over the text read backwards with the secrets reversed, the automaton's state at a position
// names the longest secret that starts there; a forward walk then removes every byte some secret
// covers.

}  // namespace

// A trie of the reversed secrets plus failure links. Add every secret first, then call finish
// once; without the links, apply would miss secrets that overlap a partial match of another.
struct OrvProblemReport::Redactor::Automaton {
    struct Node {
        std::vector<std::pair<unsigned char, std::int32_t>> edges;  // sorted by byte
        // The node of the longest proper suffix of this node's text that is itself in the trie; 0,
        // the root, when there is none.
        std::int32_t fail = 0;
        std::uint32_t depth = 0;
        std::uint32_t longest = 0;  // the longest secret that is a suffix of this node's text
    };
    std::vector<Node> nodes{Node{}};

    std::int32_t child(std::int32_t node, unsigned char c) const {
        const auto& edges = nodes[static_cast<std::size_t>(node)].edges;
        auto it = std::lower_bound(edges.begin(), edges.end(), c,
                                   [](const auto& edge, unsigned char byte) { return edge.first < byte; });
        return it != edges.end() && it->first == c ? it->second : -1;
    }

    void add(std::string_view secret) {
        std::int32_t at = 0;
        for (auto it = secret.rbegin(); it != secret.rend(); ++it) {
            const auto c = static_cast<unsigned char>(*it);
            auto next = child(at, c);
            if (next < 0) {
                next = static_cast<std::int32_t>(nodes.size());
                Node made;
                made.depth = nodes[static_cast<std::size_t>(at)].depth + 1;
                nodes.push_back(std::move(made));
                // Taken only after the push_back above, which may move all nodes and would leave
                // an earlier reference dangling.
                auto& edges = nodes[static_cast<std::size_t>(at)].edges;
                edges.insert(std::lower_bound(edges.begin(), edges.end(), c,
                                              [](const auto& edge, unsigned char byte) { return edge.first < byte; }),
                             {c, next});
            }
            at = next;
        }
        nodes[static_cast<std::size_t>(at)].longest = static_cast<std::uint32_t>(secret.size());
    }

    // Failure links breadth first; a node's `longest` falls back to its failure node's.
    void finish() {
        // The first level keeps failure link 0. Going level by level, a node's failure target is
        // always shallower, so its own link and longest are final before they are read.
        std::vector<std::int32_t> queue;
        for (const auto& [c, next] : nodes[0].edges) queue.push_back(next);
        for (std::size_t head = 0; head < queue.size(); ++head) {
            const auto node = queue[head];
            for (const auto& [c, next] : nodes[static_cast<std::size_t>(node)].edges) {
                auto fail = nodes[static_cast<std::size_t>(node)].fail;
                while (fail != 0 && child(fail, c) < 0) fail = nodes[static_cast<std::size_t>(fail)].fail;
                const auto target = child(fail, c);
                nodes[static_cast<std::size_t>(next)].fail = target >= 0 && target != next ? target : 0;
                auto& n = nodes[static_cast<std::size_t>(next)];
                // A length set by add stays, as the node's whole text is longer than any suffix
                // its failure node could offer.
                if (n.longest == 0) n.longest = nodes[static_cast<std::size_t>(n.fail)].longest;
                queue.push_back(next);
            }
        }
    }

    // Moves to the longest suffix of the text read so far that is in the trie. Each byte deepens
    // the state by at most one and each failure link makes it shallower, so over a whole text no
    // more links are followed than there are bytes.
    std::int32_t step(std::int32_t state, unsigned char c) const {
        while (true) {
            const auto next = child(state, c);
            if (next >= 0) return next;
            if (state == 0) return 0;
            state = nodes[static_cast<std::size_t>(state)].fail;
        }
    }

    // With the secrets "abc" and "bcd", the text "abcd" is read as d, c, b, a. After b the state
    // is "dcb", so longestAt[1] is 3; a has no edge there, the failure link leads to "cb" and on
    // to "cba", so longestAt[0] is 3 as well. The forward walk extends reach from 3 to 4 and
    // writes a single mark for all four bytes.
    std::string apply(std::string_view text) const {
        if (nodes.size() == 1 || text.empty()) return std::string(text);
        std::vector<std::uint32_t> longestAt(text.size());
        std::int32_t state = 0;
        for (std::size_t i = text.size(); i-- > 0;) {
            state = step(state, static_cast<unsigned char>(text[i]));
            longestAt[i] = nodes[static_cast<std::size_t>(state)].longest;
        }
        // Every byte inside some secret goes; each run of such bytes leaves one mark, so secrets
        // that overlap leave nothing of either.
        std::string out;
        out.reserve(text.size());
        std::size_t reach = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Asked before reach grows: false means that no earlier secret covers this byte, so a
            // new mark is due if one starts here. Overlapping secrets share a mark, while "abcabc"
            // with the secret "abc" gives two, since at i = 3 reach is 3.
            const bool covered = i < reach;
            reach = std::max(reach, i + longestAt[i]);
            if (i < reach) {
                if (!covered) out += OrvProblemReport::redactedMark;
            } else {
                out += text[i];
            }
        }
        return out;
    }
};

namespace {

// ---- patterns: each a hand-written scanner that visits every byte a bounded number of times ----

bool isAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBase64Url(unsigned char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; }
bool isNameChar(unsigned char c) { return isAsciiAlnum(c) || c == '-' || c == '_'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Ranges [begin, end) to replace, in order and apart; the rest is copied.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Each begin must be at or after the previous end; otherwise begin - at wraps around and the rest
// of the text, with what was to be removed, is copied.
std::string replaced(std::string_view text, const Ranges& ranges) {
    if (ranges.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const auto& [begin, end] : ranges) {
        out.append(text.substr(at, begin - at));
        out += OrvProblemReport::redactedMark;
        at = end;
    }
    out.append(text.substr(at));
    return out;
}

bool isMark(std::string_view text, std::size_t at) {
    return text.substr(at, OrvProblemReport::redactedMark.size()) == OrvProblemReport::redactedMark;
}

// Three base64url parts joined by dots, the first beginning "eyJ" (a JSON header).
std::string tokens(std::string_view text) {
    Ranges ranges;
    auto run = [&](std::size_t from) {
        while (from < text.size() && isBase64Url(static_cast<unsigned char>(text[from]))) ++from;
        return from;
    };
    for (std::size_t i = 0; i + 3 <= text.size();) {
        // A match must start a run: "eyJ" in the middle of a longer word, as in "keyJ", is no
        // token.
        if (text.compare(i, 3, "eyJ") != 0 || (i > 0 && isBase64Url(static_cast<unsigned char>(text[i - 1])))) {
            ++i;
            continue;
        }
        const auto first = run(i);
        std::size_t end = first;
        if (end < text.size() && text[end] == '.') {
            const auto second = run(end + 1);
            if (second > end + 1 && second < text.size() && text[second] == '.') {
                const auto third = run(second + 1);
                if (third > second + 1) {
                    ranges.emplace_back(i, third);
                    i = third;
                    continue;
                }
            }
        }
        // Only the first run is skipped, so a second part that begins "eyJ" is still tried as the
        // start of a token. Inside the skipped run nothing could match, as every later position
        // follows a base64url character.
        i = first;
    }
    return replaced(text, ranges);
}

// "Bearer" followed by blanks and a token: the token goes.
std::string bearerValues(std::string_view text) {
    Ranges ranges;
    auto isTokenChar = [](unsigned char c) {
        return isAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
    };
    for (std::size_t i = 0; i + 6 < text.size();) {
        if (!startsWithIgnoringCase(text.substr(i), "bearer") ||
            (i > 0 && isNameChar(static_cast<unsigned char>(text[i - 1])))) {
            ++i;
            continue;
        }
        std::size_t at = i + 6;
        const auto blanks = at;
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        const auto begin = at;
        while (at < text.size() && isTokenChar(static_cast<unsigned char>(text[at]))) ++at;
        // "Bearer abc" gives blanks 6, begin 7 and at 10, so [7, 10) is cut and the word itself
        // stays. Without a blank after the word, as in "bearerless", begin equals blanks and
        // nothing is cut.
        if (at > blanks && begin > blanks && at > begin && !isMark(text, begin)) ranges.emplace_back(begin, at);
        i = std::max(at, i + 1);
    }
    return replaced(text, ranges);
}

// Names whose values are secrets: after "=", and after ":" in JSON; after ": " in a header only
// for the names that can only be secrets.
struct SecretName {
    std::string_view name;
    bool asHeader;
};
constexpr std::array<SecretName, 16> secretNames{{
    {"access_token", true},  {"refresh_token", true},  {"id_token", true},
    {"provider_token", true}, {"provider_refresh_token", true}, {"code", false},
    {"code_verifier", true}, {"key", false},           {"apikey", true},
    {"api_key", true},       {"token", false},         {"signature", true},
    {"sig", false},          {"client_secret", true},  {"password", true},
    {"secret", true},
}};

// Gives nothing when the name is not a secret's, otherwise whether it also counts before an
// unquoted colon. Names match whole, so "monkey" does not count as "key"; only "x-amz-" matches as
// a prefix.
std::optional<bool> secretName(std::string_view name) {
    if (startsWithIgnoringCase(name, "x-amz-")) return true;
    for (const auto& entry : secretNames)
        if (equalsIgnoringCase(name, entry.name)) return entry.asHeader;
    return std::nullopt;
}

std::string parameterValues(std::string_view text) {
    Ranges ranges;
    auto endsValue = [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '&' || c == '"' || c == '\'' || c == '<' ||
               c == '>' || c == '#' || c == ',' || c == ';' || c == ')' || c == ']' || c == '}';
    };
    std::size_t floor = 0;  // nothing before this is looked at again
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '=' && c != ':') continue;
        // The name before the sign, possibly in quotes.
        std::size_t nameEnd = i;
        const bool quoted = c == ':' && nameEnd > floor && text[nameEnd - 1] == '"';
        if (quoted) --nameEnd;
        std::size_t nameBegin = nameEnd;
        while (nameBegin > floor && isNameChar(static_cast<unsigned char>(text[nameBegin - 1]))) --nameBegin;
        if (nameBegin == nameEnd) continue;
        // A closing quote without an opening one right before the name means that the name is only
        // the end of a longer string, as "key" is in "my key".
        if (quoted && (nameBegin == floor || text[nameBegin - 1] != '"')) continue;
        const auto kind = secretName(text.substr(nameBegin, nameEnd - nameBegin));
        if (!kind) continue;
        std::size_t at = i + 1;
        if (c == ':') {
            while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
            // An unquoted colon needs a blank after it and a name marked asHeader: "password: abc"
            // loses its value, while "code: 404" in a log line keeps it. A quoted name skips both
            // tests.
            if (!quoted && (!*kind || at == i + 1)) continue;
        }
        std::size_t begin = at, end = at;
        if (at < text.size() && text[at] == '"' && c == ':') {
            // A backslash takes the byte after it along, so an escaped quote does not end the
            // value. A value without a closing quote ends at the line break or at the end of the
            // text.
            begin = end = at + 1;
            while (end < text.size() && text[end] != '"' && text[end] != '\n') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end, text.size());
        } else {
            while (end < text.size() && !endsValue(static_cast<unsigned char>(text[end]))) ++end;
        }
        if (end > begin && !isMark(text, begin)) {
            ranges.emplace_back(begin, end);
            floor = end;
            // The loop's ++i then lands on the byte that ended the value, so signs inside the
            // removed value are not examined.
            i = end > 0 ? end - 1 : end;
        }
    }
    return replaced(text, ranges);
}

// local@domain.tld; the address goes whole.
std::string emailAddresses(std::string_view text) {
    Ranges ranges;
    auto isLocal = [](unsigned char c) {
        return isAsciiAlnum(c) || c >= 0x80 || std::strchr("!#$%&'*+/=?^_`{|}~.-", c) != nullptr;
    };
    auto isDomain = [](unsigned char c) { return isAsciiAlnum(c) || c >= 0x80 || c == '.' || c == '-'; };
    std::size_t floor = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '@') continue;
        std::size_t begin = i;
        while (begin > floor && isLocal(static_cast<unsigned char>(text[begin - 1]))) --begin;
        std::size_t end = i + 1;
        while (end < text.size() && isDomain(static_cast<unsigned char>(text[end]))) ++end;
        while (end > i + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
        const auto domain = text.substr(i + 1, end - i - 1);
        const auto dot = domain.rfind('.');
        // The part after the last dot needs two bytes: for "b.c" size 3 less dot 1 is 2, which is
        // refused, while "b.cc" gives 3 and passes.
        if (begin == i || dot == std::string_view::npos || dot == 0 || domain.size() - dot < 3) continue;
        ranges.emplace_back(begin, end);
        floor = end;
        i = end - 1;
    }
    return replaced(text, ranges);
}

// ---- the log ----

std::string stamp(std::chrono::system_clock::time_point time, const char* format) {
    const auto seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The formatted text must fit into 63 bytes; strftime leaves the buffer's contents undefined
    // when it does not.
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// The log's stamp of `time` ("2026-12-18 05:05:02.123"), comparable as text with the lines'.
std::string logStamp(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(ms < 0 ? ms + 1000 : ms));
    return stamp(time, "%Y-%m-%d %H:%M:%S") + millis;
}

// Checks the fixed layout alone, not whether the date exists. The fields run from year to
// millisecond with fixed widths, which is what lets recentLog compare stamps as plain text.
bool isStamped(std::string_view line) {
    constexpr std::string_view shape = "0000-00-00 00:00:00.000";
    if (line.size() < shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = line[i] >= '0' && line[i] <= '9';
        if (shape[i] == '0' ? !digit : line[i] != shape[i]) return false;
    }
    return true;
}

// The last `bytes` bytes of a regular file (no link followed); none when it is missing.
std::optional<std::string> tail(const std::filesystem::path& file, std::size_t bytes, std::size_t& size) {
    // O_NOFOLLOW makes open fail on a link in the last component, which then surfaces as a
    // system_error; only a missing file is reported as nullopt.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), file.filename().string());
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), file.filename().string());
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), file.filename().string());
    size = static_cast<std::size_t>(st.st_size);
    const std::size_t want = std::min(bytes, size);
    std::string out(want, '\0');
    std::size_t got = 0;
    while (got < want) {
        const auto n = ::pread(fd, out.data() + got, want - got, static_cast<off_t>(size - want + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), file.filename().string());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace

OrvProblemReport::Redactor::Redactor(const std::vector<std::string>& knownSecrets)
    : automaton_(std::make_unique<Automaton>()) {
    // A secret of a single space would otherwise turn every space of the report into a mark.
    // finish follows once all secrets are in, as later ones could change the links.
    for (const auto& secret : knownSecrets)
        if (secret.find_first_not_of(" \t\r\n") != std::string::npos) automaton_->add(secret);
    automaton_->finish();
}

// Defined here because the header only declares Automaton, and unique_ptr needs the complete type
// to destroy it. A moved-from Redactor holds no automaton and must not be called until it is
// assigned again.
OrvProblemReport::Redactor::~Redactor() = default;
OrvProblemReport::Redactor::Redactor(Redactor&&) noexcept = default;
OrvProblemReport::Redactor& OrvProblemReport::Redactor::operator=(Redactor&&) noexcept = default;

// Reads from the inside out: known secrets, tokens, Bearer values, parameters, addresses. The
// known ones come first because they must match byte for byte, and a pattern that had already
// replaced part of one would hide the rest from the search.
std::string OrvProblemReport::Redactor::operator()(std::string_view text) const {
    return emailAddresses(parameterValues(bearerValues(tokens(automaton_->apply(text)))));
}

std::vector<OrvProblemReport::Line> OrvProblemReport::versionLines(std::string_view version, std::string_view build) {
    std::vector<Line> lines;
    lines.push_back({"Orvlink", "Version " + std::string(version) + " (" + std::string(build) + ")"});
    std::string system = "Linux";
    if (std::ifstream release("/etc/os-release"); release) {
        for (std::string line; std::getline(release, line);) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            auto value = line.substr(12);
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) value = value.substr(1, value.size() - 2);
            if (!value.empty()) system = value;
        }
    }
    struct utsname names {};
    if (::uname(&names) == 0) system += std::string(" (") + names.sysname + " " + names.release + ", " + names.machine + ")";
    lines.push_back({"System", wellFormed(system)});
    return lines;
}

OrvProblemReport::Log OrvProblemReport::recentLog(const std::filesystem::path& folder, Time now) {
    Log log;
    std::string bytes;
    bool cut = false;
    try {
        std::size_t currentSize = 0, olderSize = 0;
        auto current = tail(folder / logFileName, maxLogBytes, currentSize);
        std::optional<std::string> older;
        // The older file only fills the room the current one leaves: with 0.5 MiB in the current
        // file, at most 1.5 MiB is taken from the end of the older one.
        if (!current || current->size() < maxLogBytes) {
            const std::size_t room = maxLogBytes - (current ? current->size() : 0);
            older = tail(folder / (std::string(logFileName) + ".1"), room, olderSize);
            if (older && older->size() < olderSize) cut = true;
        } else if (currentSize > current->size()) {
            cut = true;
        }
        if (!current && !older) {
            log.note = "No log file was found.";
            return log;
        }
        if (older) {
            bytes = std::move(*older);
            if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
        }
        if (current) bytes += *current;
    } catch (const std::system_error& e) {
        log.note = std::string("The log could not be read: ") + e.code().message() + ".";
        return log;
    }
    std::string_view text(bytes);
    if (cut) {
        // The first line may have lost its start: it goes.
        const auto newline = text.find('\n');
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    }
    // From the first stamped line at or after the cut-off; unstamped lines go with the line above.
    const auto cutoff = logStamp(now - logSpan);
    std::size_t from = text.size();
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        const auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Equal stamps count as recent. Once the first such line is found, the rest of the text is
        // kept without further tests, including lines with no stamp.
        if (isStamped(line) && line.substr(0, cutoff.size()) >= cutoff) {
            from = at;
            break;
        }
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    log.text = wellFormed(text.substr(from));
    // from is 0 when the very first kept line is already recent, so lines from the same span may
    // have been left out before it.
    if (cut && from == 0) log.note = "Older lines were left out to keep the report small.";
    // Overrides the note above. The message spells out the span, so it has to change together with
    // logSpan.
    if (log.text.empty()) log.note = "Nothing was logged in the last 30 minutes.";
    return log;
}

std::string OrvProblemReport::compose(std::string_view description, const std::optional<std::vector<Line>>& diagnostics,
                                      const std::optional<Log>& log, const std::vector<std::string>& knownSecrets,
                                      Time created) {
    std::string out = "Orvale problem report\nCreated " + stamp(created, "%Y-%m-%d %H:%M:%S %z") + "\n\nWhat happened\n";
    out += description.find_first_not_of(" \t\r\n") == std::string_view::npos ? "(no description)"
                                                                                : wellFormed(description);
    out += "\n\nDiagnostics\n";
    if (!diagnostics) {
        out += "Not included.\n";
    } else {
        for (const auto& line : *diagnostics) out += wellFormed(line.label) + ": " + wellFormed(line.value) + "\n";
    }
    if (diagnostics && log) {
        out += "\nRecent log\n";
        if (log->note) out += "(" + *log->note + ")\n";
        out += log->text;
        if (!log->text.empty() && log->text.back() != '\n') out += '\n';
    }
    // Runs over the finished text, headings and notes included, after wellFormed has replaced
    // broken bytes, so the secrets are matched against what the reader will see.
    return Redactor(knownSecrets)(out);
}

std::string OrvProblemReport::redactedMessage(std::string_view description, const std::vector<std::string>& knownSecrets) {
    return Redactor(knownSecrets)(wellFormed(description));
}

bool OrvProblemReport::canSend() { return OrvCrashReporting::reportsEnabled(); }

// Passes both texts on as they are; nothing is removed here, so they have to be redacted
// beforehand, as redactedMessage and compose do.
bool OrvProblemReport::send(std::string_view message, std::string_view report) {
    if (!canSend()) return false;
    return OrvCrashReporting::sendReport(std::string(message), std::string(report));
}

std::vector<std::string> OrvProblemReport::containerSecrets(const std::filesystem::path& container) {
    std::vector<std::string> out;
    constexpr std::size_t limit = 64 * 1024;
    auto readSmall = [&](const std::filesystem::path& file) {
        std::size_t size = 0;
        try {
            auto bytes = tail(file, limit + 1, size);
            if (bytes && size <= limit) {
                while (!bytes->empty() && (bytes->back() == '\n' || bytes->back() == '\r')) bytes->pop_back();
                out.push_back(std::move(*bytes));
            }
        } catch (const std::system_error&) {
            // A link, a folder or an unreadable file holds no secret of ours.
        }
    };
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(container / "secrets", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        readSmall(it->path());
    readSmall(container / "local-api.key");
    return out;
}

// Takes the longest valid start of each character and replaces a broken one as a unit: E2 82 41
// gives one U+FFFD for E2 82 and then "A", as good is 2 when 41 fails the range test.
std::string OrvProblemReport::wellFormed(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t length = 0;
        // Only the second byte can have narrower bounds: A0 after E0 and 90 after F0 refuse
        // overlong forms, 9F after ED refuses surrogates, and 8F after F4 refuses everything past
        // U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (c < 0x80) length = 1;
        else if (c >= 0xC2 && c <= 0xDF) length = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        }
        std::size_t good = length == 0 ? 0 : 1;
        for (std::size_t k = 1; k < length && i + k < n; ++k) {
            const unsigned char next = s[i + k];
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) break;
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(utf8.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // At least one byte is consumed, or a byte with good 0 would hold the loop in place
            // forever.
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}
