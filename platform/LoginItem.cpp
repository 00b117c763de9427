/*
 * Keeps a desktop entry in the user's autostart folder so that the desktop starts the program at
 * login. The folder comes from the environment and the program path from /proc/self/exe, or both
 * are handed to the constructor. Registering builds the whole text first, then makes the folder
 * and writes the file; unregistering deletes the file. No registration state is held in memory:
 * status() reads the disk on each call, so it also sees changes made by other programs.
 */
#include "platform/LoginItem.h"

#include "platform/AtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

bool validUtf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        // The lead byte fixes the sequence length. 0 marks bytes that can't start one:
        // continuation bytes, C0 and C1 (overlong forms of ASCII), and F5 and up (past U+10FFFF).
        std::size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        if (length == 0 || i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char next = s[i + k];
            // Only the second byte has a narrower range, after four lead bytes: E0 and F0 would
            // otherwise allow overlong forms, ED surrogates, F4 values past U+10FFFF. For example,
            // ED A0 80 (U+D800) fails because A0 is above 9F.
            unsigned char low = 0x80, high = 0xBF;
            if (k == 1 && c == 0xE0) low = 0xA0;
            if (k == 1 && c == 0xED) high = 0x9F;
            if (k == 1 && c == 0xF0) low = 0x90;
            if (k == 1 && c == 0xF4) high = 0x8F;
            if (next < low || next > high) return false;
        }
        i += length;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Whether the entry's own group says Hidden=true.
bool saysHidden(const std::filesystem::path& file) {
    std::ifstream in(file);
    bool inEntry = false;
    for (std::string line; std::getline(in, line);) {
        const auto text = trimmed(line);
        if (text.empty() || text[0] == '#') continue;
        if (text[0] == '[') {
            // Each group header resets the flag, so a Hidden key in another group, such as an
            // action's, doesn't count.
            inEntry = text == "[Desktop Entry]";
            continue;
        }
        const auto equals = text.find('=');
        if (!inEntry || equals == std::string::npos) continue;
        if (trimmed(text.substr(0, equals)) == "Hidden" && trimmed(text.substr(equals + 1)) == "true") return true;
    }
    return false;
}

}  // namespace

AutostartLoginItem::AutostartLoginItem(std::filesystem::path folder, std::filesystem::path program)
    : folder_(std::move(folder)), file_(folder_ / entryName), program_(std::move(program)) {}

std::optional<std::filesystem::path> AutostartLoginItem::autostartFolder(const std::map<std::string, std::string>& environment) {
    // A relative or empty XDG_CONFIG_HOME is passed over and HOME is tried instead.
    if (auto it = environment.find("XDG_CONFIG_HOME"); it != environment.end() && !it->second.empty() &&
                                                         std::filesystem::path(it->second).is_absolute())
        return std::filesystem::path(it->second) / "autostart";
    if (auto it = environment.find("HOME"); it != environment.end() && std::filesystem::path(it->second).is_absolute())
        return std::filesystem::path(it->second) / ".config" / "autostart";
    return std::nullopt;
}

std::unique_ptr<AutostartLoginItem> AutostartLoginItem::forProcess(const std::map<std::string, std::string>& environment) {
    auto folder = autostartFolder(environment);
    if (!folder) return nullptr;
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return nullptr;
    return std::make_unique<AutostartLoginItem>(*folder, program);
}

LoginItem::Status AutostartLoginItem::status() const {
    struct stat st {};
    // lstat doesn't follow links, so a symlink at the name fails the regular-file test below even
    // if its target is a good entry.
    if (::lstat(file_.c_str(), &st) != 0) return Status::notRegistered;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Status::notRegistered;
    return saysHidden(file_) ? Status::notRegistered : Status::enabled;
}

// Two layers are applied in order, quoting and then string escapes, so the quoting backslashes are
// themselves doubled. A $ becomes \$ and then \\$, and one backslash in the path ends up as four.
std::string AutostartLoginItem::execArgument(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '%': out += "%%"; break;
            default: out += c;
        }
    }
    return out;
}

std::string AutostartLoginItem::entryText(const std::filesystem::path& program) {
    const auto path = program.string();
    if (!validUtf8(path)) throw std::system_error(EINVAL, std::generic_category(), "the program's path is not UTF-8");
    // The unsigned type matters: with a signed char, the bytes of non-ASCII letters would be
    // negative and fail the < 0x20 test.
    for (unsigned char c : path)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
            throw std::system_error(EINVAL, std::generic_category(), "the program's path holds a control character");
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Orvlink\n"
           "Comment=Keeps your Orvale spaces up to date in the file manager\n"
           "Exec=" + execArgument(path) + "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void AutostartLoginItem::registerItem() {
    // Built before the disk is touched, so a path that can't be represented throws and leaves the
    // folder and any existing entry as they were.
    const auto text = entryText(program_);
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) throw std::system_error(ec, "cannot make " + folder_.string());
    // Replaces whatever stands at the name, a link included (the link, never its target).
    AtomicFile::write(file_, text);
}

void AutostartLoginItem::unregisterItem() {
    std::error_code ec;
    // A file that is already gone sets no error, so unregistering twice succeeds.
    std::filesystem::remove(file_, ec);
    if (ec) throw std::system_error(ec, "cannot remove " + file_.string());
}

}  // namespace platform
