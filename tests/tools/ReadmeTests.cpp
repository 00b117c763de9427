// The README's commands and paths are the ones the code uses: its defaults are the code's
// constants, every variable the scripts read is described, every tool command and option it
// shows is one the tool's own help lists, and the binaries are where it says the build puts them.

#include "Common/Endpoints.h"
#include "Server/api/LocalApiKey.h"
#include "Server/backends/OrvTreeBuilder.h"
#include "Server/backends/StandaloneServer.h"
#include "Server/documents/OrvDocumentEditJournal.h"
#include "Server/feed/OrvResumeLog.h"
#include "Server/journal/OrvWriteJournal.h"
#include "Server/mounts/OrvDomainRemoval.h"
#include "Server/mounts/OrvMounts.h"
#include "Server/session/OrvDriveConfig.h"
#include "Server/tree/OrvDownloadLedger.h"
#include "platform/Container.h"
#include "platform/HttpClient.h"
#include "platform/Keychain.h"
#include "platform/Log.h"
#include "platform/SharedDefaults.h"
#include "tests/support/Process.h"
#include "tools/orvctl/OrvctlTool.h"
#include "tools/support/CommandLine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

// Opens the file in binary mode, so its bytes arrive unchanged. A file that cannot be opened gives
// an empty string and no error, so the tests that use it need a check of their own that something
// was read.
std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::filesystem::path sourceDir = ORVALE_SOURCE_DIR;

// The README and the maintainers' page it links to.
std::string documentation() { return readText(ORVALE_README) + readText(sourceDir / "docs" / "maintainers.md"); }

TEST(Readme, NamesTheDefaultsTheCodeUses) {
    const std::string readme = readText(ORVALE_README);
    // An unreadable README reads as empty text. Stopping here gives one clear failure in place of
    // one for each fact below.
    ASSERT_FALSE(readme.empty());
    using platform::Keychain;
    // Each pair is a description, used only in the failure message, and a text the README must
    // hold character for character. The texts are mostly built from the code's constants, so
    // changing a constant without the README fails here. Numbers short enough to turn up by chance
    // carry their backticks: an exit code of 2 is looked for as a 2 between backticks, not as a
    // bare digit. The shift by 20 turns bytes into whole MiB, so 10485760 would read as "10 MiB".
    const std::vector<std::pair<std::string, std::string>> facts = {
        {"the local API's port", "`" + std::to_string(defaultPort) + "`"},
        {"the container's variable", std::string("$") + platform::Container::variable},
        {"the container under XDG_DATA_HOME", std::string("$XDG_DATA_HOME/") + platform::Container::folderName},
        {"the container's fallback", std::string("~/.local/share/") + platform::Container::folderName},
        {"the database", StandaloneServer::databaseFileName},
        {"the local API key", api::LocalApiKey::fileName},
        {"the shared defaults", platform::SharedDefaults::fileName},
        {"the log file", std::string(platform::Log::fileName)},
        {"the rotated log file", std::string(platform::Log::fileName) + ".1"},
        {"the log's rotation size", std::to_string(platform::Log::fileRotationBytes >> 20) + " MiB"},
        {"the log level's variable", std::string(platform::Log::levelVariable)},
        {"the configuration file", std::string(OrvDriveConfig::fileName)},
        {"the configuration's keys", "\"supabaseURL\""},
        {"the configuration's keys", "\"supabasePublishableKey\""},
        {"the configuration's keys", "\"appOrigin\""},
        {"the configuration's keys", "\"syncURL\""},
        {"the web origin's default", std::string(OrvDriveConfig::defaultAppOrigin)},
        {"the sync endpoint's default", std::string(OrvDriveConfig::defaultSyncURL)},
        {"the extra certificate authority", std::string(platform::HttpClient::caFileVariable)},
        {"a keychain error", Keychain::statusText(Keychain::noService)},
        {"a keychain error", Keychain::statusText(Keychain::locked)},
        {"a keychain error", Keychain::statusText(Keychain::noDefaultCollection)},
        {"orvctl's time-out", "`--timeout " + std::to_string(orvctl::defaultTimeoutSeconds) + "`"},
        {"the exit code of a failure", "`" + std::to_string(toolsupport::exitFailure) + "`"},
        {"the exit code of a usage error", "`" + std::to_string(toolsupport::exitUsage) + "`"},
    };
    // EXPECT and not ASSERT, so one run lists every fact the README lacks.
    for (const auto& [what, text] : facts) EXPECT_NE(readme.find(text), std::string::npos) << what << ": " << text;
}

// Every file the engine keeps in its container, and every shared-defaults key the tools write.
TEST(Readme, NamesWhatTheContainerHolds) {
    const std::string readme = readText(ORVALE_README);
    // Keys are looked for with their double quotes, so a longer key that merely contains the name,
    // or the same word in running text, does not count.
    const auto quoted = [](std::string_view key) { return "\"" + std::string(key) + "\""; };
    // Names with a variable part are made by the engine's own functions from placeholders such as
    // <account>, so the README has to show the placeholder exactly where the code puts the real
    // id. Folder names get a trailing slash. The entries written as plain literals are tied to no
    // constant here, so a rename in the engine has to be repeated in them by hand.
    const std::vector<std::string> named = {
        "`" + OrvTreeBuilder::snapshotFileURL(std::filesystem::path("c"), "<account>")->filename().string() + "`",
        "`" + OrvTreeBuilder::rankFloorURL("orv-snapshot-<account>.json").filename().string() + "`",
        "`" + OrvTreeBuilder::downloadFolder("c").filename().string() + "/`",
        "`" + std::string(OrvWriteJournal::folderName) + "/`",
        "`" + std::string(OrvDocumentEditJournal::folderName) + "/`",
        "`" + std::string(OrvResumeLog::fileName) + "`",
        "`" + std::string(OrvDownloadLedger::fileName) + "`",
        "`upload-control/`",
        "`domains.json`",
        "`domains/`",
        quoted(OrvMounts::accountKey),
        quoted(OrvMounts::spacesKey),
        quoted(OrvMounts::showDocsKey),
        quoted(OrvMounts::keepDownloadedSpacesKey),
        quoted(OrvMounts::folderChangesKey),
        quoted(OrvMounts::fileUploadsKey),
        quoted(OrvMounts::fileOrganizationKey),
        quoted(OrvMounts::fileDeletionKey),
        quoted(OrvMounts::fileSavesKey),
        quoted(OrvDomainRemoval::pendingKey),
        quoted(OrvMounts::documentEditingKey("<user>", "<space>")),
    };
    for (const auto& text : named) EXPECT_NE(readme.find(text), std::string::npos) << text;
}

TEST(Readme, DescribesEveryVariableTheScriptsRead) {
    const std::string docs = documentation();
    // Finds only the form that supplies a default, ${NAME:-default}, and captures the name:
    // ${ORVALE_PORT:-1} would give ORVALE_PORT. A script that reads a variable in another form
    // adds nothing to the set.
    const std::regex read(R"(\$\{(ORVALE_[A-Z_]+):-)");
    std::set<std::string> variables;
    // The iterator does not descend into subfolders, so only files directly in scripts are read.
    // It throws if the folder is missing, which fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(sourceDir / "scripts")) {
        // The text needs a name of its own: the regex iterator below keeps pointers into it, and a
        // temporary would be gone before the loop ran.
        const std::string text = readText(entry.path());
        for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it) variables.insert((*it)[1]);
    }
    EXPECT_GE(variables.size(), 5u);  // the pattern still finds the scripts' variables
    for (const auto& variable : variables) EXPECT_NE(docs.find(variable), std::string::npos) << variable;
}

// The tool's help, and its subcommands' helps, as one text.
std::string helpOf(const std::string& program, const std::string& subcommand) {
    std::vector<std::string> argv{program};
    // An empty subcommand asks for the tool's main help: the arguments are then the program and
    // --help, otherwise the program, the subcommand and --help.
    if (!subcommand.empty()) argv.push_back(subcommand);
    argv.push_back("--help");
    const auto result = testsupport::run(argv);
    // ASSERT cannot be used in a function that returns a value, so a failed run is recorded and
    // the caller goes on with whatever was printed.
    EXPECT_EQ(result.exitCode, 0) << program << " " << subcommand << ": " << result.err;
    return result.out;
}

// The words of every command line of `tool` in the README: the lines of its code blocks that run
// it, and the commands in backticks in its text. A flag for those in code blocks.
struct CommandLine {
    // The words after the tool's name, without a trailing shell comment.
    std::vector<std::string> args;
    // Decides how strictly the first word is judged: in a code block it must be a subcommand, in
    // running text it may be something else.
    bool inCodeBlock = false;
    std::string text;
};

// Walks the README line by line and carries one piece of state, whether the line lies inside a
// code block. Inside, a whole line has to be a command; outside, one line can give several
// commands, one for each pair of backticks.
std::vector<CommandLine> commandLines(const std::string& readme, const std::string& tool) {
    std::vector<CommandLine> out;
    auto words = [](const std::string& text) {
        std::vector<std::string> args;
        // Cuts the text at the first " #" and splits the rest at white space, so " info  # shows
        // it" gives the single word info. Without a comment, find returns npos and substr keeps
        // everything. Quotes mean nothing to this split: a quoted argument with a space becomes
        // two words, the first beginning with the quote.
        std::istringstream in(text.substr(0, text.find(" #")));
        for (std::string word; in >> word;) args.push_back(word);
        return args;
    };
    bool inBlock = false;
    std::istringstream lines(readme);
    // Accepts an optional "$ " prompt and an optional path before the tool's name, then either the
    // end of the line or a space and the arguments. "$ build/tools/orvctl info" captures " info",
    // while a line for a tool whose name is merely longer does not match.
    const std::regex run("^(?:\\$ )?(?:[^ ]*/)?" + tool + "( .*)?$");
    // Needs a space after the name, so a bare mention of the tool in backticks is not taken for a
    // command.
    const std::regex quoted("`" + tool + "( [^`]*)`");
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("```")) {
            // Opening and closing fences look alike here, so each one flips the state. The fence
            // line itself is never read as a command.
            inBlock = !inBlock;
            continue;
        }
        std::smatch match;
        if (inBlock) {
            // With nothing after the tool's name the capture is unset and reads as empty, which
            // gives a command with no words.
            if (std::regex_match(line, match, run)) out.push_back({words(match[1]), true, line});
            continue;
        }
        for (std::sregex_iterator it(line.begin(), line.end(), quoted), end; it != end; ++it)
            out.push_back({words((*it)[1]), false, it->str()});
    }
    return out;
}

TEST(Readme, ShowsOnlyCommandsAndOptionsTheToolsHave) {
    const std::map<std::string, std::string> tools = {{"orvctl", ORVCTL_BIN},
                                                      {"orvale-server", ORVALE_SERVER_BIN},
                                                      {"orvale-emulator", ORVALE_EMULATOR_BIN}};
    const std::string readme = readText(ORVALE_README);
    // Counts the commands looked at over all the tools, so that patterns which stopped matching
    // cannot make the test pass by checking nothing.
    std::size_t checked = 0;
    for (const auto& [tool, binary] : tools) {
        const std::string main = helpOf(binary, "");
        for (const auto& line : commandLines(readme, tool)) {
            SCOPED_TRACE(line.text);
            // The first word that is no option, no option's value and no placeholder.
            std::string first;
            // In "--port 8080 info" the first word is an option, the second is passed over as its
            // value and info is chosen. In "--port=8080 info" the value is part of the option, so
            // info is chosen directly.
            for (std::size_t i = 0; i < line.args.size(); ++i) {
                const auto& arg = line.args[i];
                if (arg.starts_with("-")) continue;
                // A word after a long option without "=" counts as its value, except after the two
                // options named here, which stand alone. Another option without a value that the
                // README shows before a subcommand has to be added, or the subcommand is passed
                // over as its value.
                if (i > 0 && line.args[i - 1].starts_with("--") && line.args[i - 1].find('=') == std::string::npos &&
                    line.args[i - 1] != "--recursive" && line.args[i - 1] != "--no-domain")
                    continue;
                first = arg;
                break;
            }
            // A subcommand is a name that starts a line of the main help after exactly two spaces
            // and is followed by a space or the end of the line. A change to the help's
            // indentation would make every subcommand look unknown.
            const bool isSubcommand =
                !first.empty() && std::regex_search(main, std::regex("\n  " + first + "( |\n)"));
            // Only code blocks have to start with a real subcommand. Words that begin with "<" or
            // a quote are placeholders or arguments and are not judged.
            if (line.inCodeBlock && !first.empty() && !first.starts_with("<") && !first.starts_with("\"")) {
                EXPECT_TRUE(isSubcommand) << tool << " has no subcommand " << first;
            }
            // An option may belong to the tool or to the subcommand, so both helps are searched as
            // one text.
            const std::string help = main + (isSubcommand ? helpOf(binary, first) : "");
            for (const auto& arg : line.args) {
                if (!arg.starts_with("--")) continue;
                // Drops a value joined by "=", so --port=8080 is looked up as --port. Short
                // options were passed over just above.
                const std::string option = arg.substr(0, arg.find('='));
                EXPECT_NE(help.find(option), std::string::npos) << tool << " has no option " << option;
            }
            ++checked;
        }
    }
    EXPECT_GE(checked, 10u);  // the patterns still find the README's commands
}

TEST(Readme, PutsTheBinariesWhereTheBuildDoes) {
    const std::string readme = readText(ORVALE_README);
    const std::filesystem::path build = ORVALE_BINARY_DIR;
    for (const char* binary : {ORVALE_SERVER_BIN, ORVCTL_BIN, ORVALE_EMULATOR_BIN}) {
        // Works on the text of the two paths alone. A binary at tools/orvctl below the build
        // folder has to appear in the README as build/tools/orvctl, and its installed form as
        // bin/orvctl.
        const auto relative = std::filesystem::path(binary).lexically_relative(build);
        EXPECT_NE(readme.find("build/" + relative.string()), std::string::npos) << relative;
        EXPECT_NE(readme.find("bin/" + std::filesystem::path(binary).filename().string()), std::string::npos)
            << "installed " << relative.filename();
    }
}

}  // namespace
