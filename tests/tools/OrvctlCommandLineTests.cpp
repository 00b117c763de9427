// orvctl as a user meets it: every failure is one line naming the program and an exit code (1
// when the command failed, 2 when the command line was not understood), options go before or
// after the subcommand, and a silent engine ends the wait after --timeout.

#include "tests/e2e/EndToEnd.h"
#include "tests/platform/TestFolder.h"
#include "tests/tools/ToolTestSupport.h"

#include "platform/SharedDefaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tooltest::Case;

TEST(OrvctlCommandLine, EachFailureIsOneLineAndAnExitCode) {
    platform::testing::TestFolder folder;
    const auto container = folder.path() / "container";
    e2e::Engine engine;
    ASSERT_TRUE(engine.start(container));
    const std::string port = engine.port();
    const std::string c = container.string();
    auto orvctl = [&](std::vector<std::string> args) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", port, "--container", c};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 60s);
    };
    ASSERT_EQ(orvctl({"create-account", "d1", "--name", "Demo"}).exitCode, 0);
    ASSERT_EQ(orvctl({"create-account", "d2", "--name", "Gone"}).exitCode, 0);
    const auto docs = e2e::idOf(orvctl({"--domain", "d1", "mkdir", "root", "Docs"}).out, "Docs");
    const auto local = folder.path() / "notes.txt";
    std::ofstream(local) << "notes\n";
    const auto notes = e2e::idOf(orvctl({"--domain", "d1", "put", docs, local.string()}).out, "notes.txt");

    // A container with the engine's key, for an engine that is not there or says nothing.
    const auto keyOnly = folder.path() / "key-only";
    std::filesystem::create_directories(keyOnly);
    std::filesystem::copy_file(container / "local-api.key", keyOnly / "local-api.key");
    const auto empty = folder.path() / "empty";
    std::filesystem::create_directories(empty);
    tooltest::HeldPort silent;
    const std::string closed = tooltest::closedPort();
    const std::string out = (folder.path() / "out").string();
    const std::vector<std::string> engineArgs{"--port", port, "--container", c};
    auto onEngine = [&](std::vector<std::string> args) {
        args.insert(args.begin(), engineArgs.begin(), engineArgs.end());
        return args;
    };

    const std::vector<Case> cases = {
        {"no engine has run in the container", {"--container", empty.string(), "info"}, 1,
         "no local API key in " + empty.string() + " (is the drive engine running?)"},
        {"no engine on the port", {"--container", keyOnly.string(), "--port", closed, "info"}, 1,
         "nothing answers at 127.0.0.1:" + closed + " (is the drive engine running, on this port?)"},
        {"an engine that never answers", {"--container", keyOnly.string(), "--port", silent.text(), "--timeout", "2", "info"},
         1, "the local API at 127.0.0.1:" + silent.text() + " did not answer within 2 s"},
        {"a port out of range", {"--port", "70000", "info"}, 2,
         "--port: '70000' is not a port: use 1 to 65535 (see orvctl --help)"},
        {"a port that is no number", {"--port", "http", "info"}, 2,
         "--port: 'http' is not a port: use 1 to 65535 (see orvctl --help)"},
        {"an unknown subcommand", {"frobnicate"}, 2, "unknown command 'frobnicate' (see orvctl --help)"},
        {"no subcommand", {}, 2, "no command given (see orvctl --help)"},
        {"a word the subcommand does not take", onEngine({"--domain", "d1", "ls", "root", "extra"}), 2,
         "unexpected argument 'extra' for ls (see orvctl ls --help)"},
        {"a domain command without --domain", onEngine({"ls"}), 2, "this command needs --domain"},
        {"a domain the engine does not have", onEngine({"--domain", "nope", "ls"}), 1,
         "no domain with the identifier nope"},
        {"an answer that would move the terminal's cursor", onEngine({"--domain", "no\x1b[2Jpe\r\n", "ls"}), 1,
         "no domain with the identifier no?[2Jpe??"},
        {"an item that is no item", onEngine({"--domain", "d1", "stat", "first"}), 2,
         "'first' is not an item: use a number, \"root\" or \"trash\""},
        {"get of a folder", onEngine({"--domain", "d1", "get", docs, out}), 1, docs + " is a folder"},
        {"get of the root", onEngine({"--domain", "d1", "get", "root", out}), 1, "root is a folder"},
        {"options after the subcommand", {"get", docs, out, "--domain", "d1", "--port", port, "--container", c}, 1,
         docs + " is a folder"},
        {"rm of the root names the root", onEngine({"--domain", "d1", "rm", "root"}), 1,
         "Deletion rejected: item root (HTTP 409)"},
        {"a missing item", onEngine({"--domain", "d1", "stat", "999999"}), 1, "Not found: item 999999 (HTTP 404)"},
        {"evict of an item never placed", onEngine({"--domain", "d1", "evict", "5"}), 1,
         "item 5 is not placed as a file"},
        {"evict in a domain the registry lacks", onEngine({"--domain", "nope", "evict", "5"}), 1,
         "no domain nope is registered here"},
        {"evict of no item", onEngine({"--domain", "d1", "evict", "five"}), 2,
         "'five' is not an item: use a number, \"root\" or \"trash\""},
        {"ls of a file", onEngine({"--domain", "d1", "ls", notes}), 1, notes + " is not a folder"},
        {"tree of a file", onEngine({"--domain", "d1", "tree", notes}), 1, notes + " is not a folder"},
        {"mkdir into a file", onEngine({"--domain", "d1", "mkdir", notes, "Sub"}), 1, notes + " is not a folder"},
        {"put into a file", onEngine({"--domain", "d1", "put", notes, local.string()}), 1, notes + " is not a folder"},
        {"mv into a file", onEngine({"--domain", "d1", "mv", docs, notes}), 1, notes + " is not a folder"},
        {"a name with a slash", onEngine({"--domain", "d1", "mkdir", "root", "a/b"}), 2,
         "'a/b' cannot name an item: a name holds no \"/\""},
        {"an empty name", onEngine({"--domain", "d1", "mkdir", "root", ""}), 2, "a name cannot be empty"},
        {"a name of dots", onEngine({"--domain", "d1", "rename", docs, ".."}), 2, "'..' cannot name an item"},
        {"a request id that is no UUID", onEngine({"--domain", "d1", "mkdir", "root", "New", "--request-id", "notauuid"}),
         2, "--request-id: 'notauuid' is not a UUID (see orvctl --help)"},
        {"an account that is not there", onEngine({"remove-account", "nosuch"}), 1,
         "no domain with the identifier nosuch (HTTP 404)"},
        {"an account removed", onEngine({"remove-account", "d2"}), 0, "", "removed d2"},
        {"an account removed twice", onEngine({"remove-account", "d2"}), 1, "no domain with the identifier d2 (HTTP 404)"},
        {"a timeout of no seconds", {"--timeout", "0", "info"}, 2,
         "--timeout: Value 0 not in range 1 to 86400 (see orvctl --help)"},
        {"the version", {"--version"}, 0, "", std::string("orvctl ") + ORVALE_EXPECTED_VERSION + "\n"},
        {"options after the subcommand that succeeds", {"info", "--port", port, "--container", c}, 0, "", "items: "},
    };
    tooltest::runCases(ORVCTL_BIN, "orvctl", cases);
    EXPECT_FALSE(std::filesystem::exists(out)) << "a failed get wrote its output file";
    // Nothing was made by the refused changes: the tree holds the trash, Docs and its file only.
    const auto tree = orvctl({"--domain", "d1", "tree"}).out;
    EXPECT_EQ(std::count(tree.begin(), tree.end(), '\n'), 3) << tree;
    // The engine's refusals (a missing item, the root's deletion, an account it lacks) are info
    // lines of its log file, not errors on its standard error.
    EXPECT_EQ(engine.output().find("❌"), std::string::npos) << engine.output();
    EXPECT_TRUE(engine.stop());
}

// An engine with the plain domain d1, and orvctl on it.
struct PlainDomain {
    platform::testing::TestFolder folder;
    std::filesystem::path container = folder.path() / "container";
    e2e::Engine engine;
    bool started = engine.start(container);
    testsupport::RunResult orvctl(std::vector<std::string> args) {
        std::vector<std::string> argv{ORVCTL_BIN, "--port", engine.port(), "--container", container.string(), "--domain", "d1"};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::run(argv, 60s);
    }
};

// A plain domain keeps its own rules for a name already taken and an outdated base: a put of
// another size moves the file that held the name aside, one of the same size saves over it, and a
// save over an outdated version lands over the current one, keeping it as a conflict version. The
// output says each.
TEST(OrvctlCommandLine, APlainDomainSaysWhatATakenNameAndAnOutdatedBaseBecame) {
    PlainDomain plain;
    ASSERT_TRUE(plain.started);
    auto& folder = plain.folder;
    auto& engine = plain.engine;
    auto orvctl = [&](std::vector<std::string> args) { return plain.orvctl(std::move(args)); };
    ASSERT_EQ(orvctl({"create-account", "d1", "--name", "Demo"}).exitCode, 0);
    auto local = [&](const std::string& bytes) {
        const auto path = folder.path() / "same.txt";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return path.string();
    };
    const auto first = e2e::idOf(orvctl({"put", "root", local("one\n")}).out, "same.txt");

    const auto other = orvctl({"put", "root", local("another size\n")});
    ASSERT_EQ(other.exitCode, 0) << other.err;
    const auto second = e2e::idOf(other.out, "same.txt");
    EXPECT_NE(second, first);
    EXPECT_THAT(other.out, ::testing::HasSubstr(first + ", which held that name, is now \"same 2.txt\"\n"));

    const auto sameSize = orvctl({"put", "root", local("ANOTHER SIZE\n")});
    ASSERT_EQ(sameSize.exitCode, 0) << sameSize.err;
    EXPECT_EQ(e2e::idOf(sameSize.out, "same.txt"), second);
    EXPECT_THAT(sameSize.out, ::testing::HasSubstr("saved over " + second + ", which held that name\n"));

    const auto saved = orvctl({"overwrite", second, local("newest\n"), "--base", "99"});
    ASSERT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_THAT(saved.out, ::testing::HasSubstr("content version 99 is not the current one: saved over the current "
                                                "contents, which are kept as a conflict version\n"));
    const auto copy = folder.path() / "copy.txt";
    ASSERT_EQ(orvctl({"get", second, copy.string()}).exitCode, 0);
    EXPECT_EQ(e2e::readFile(copy), "newest\n");
    // None of it is a failure: the engine printed no error line.
    EXPECT_EQ(engine.output().find(" error: "), std::string::npos) << engine.output();
    EXPECT_TRUE(engine.stop());
}

// A new file whose name is on the list of names never uploaded is refused before anything is
// sent: one line, exit 1, nothing made. The list is the container's; a damaged one reads as the
// defaults, which keep temporary files back.
TEST(OrvctlCommandLine, ANameNeverUploadedIsRefusedUnsent) {
    PlainDomain plain;
    ASSERT_TRUE(plain.started);
    auto& folder = plain.folder;
    auto& engine = plain.engine;
    const auto& container = plain.container;
    auto orvctl = [&](std::vector<std::string> args) { return plain.orvctl(std::move(args)); };
    ASSERT_EQ(orvctl({"create-account", "d1", "--name", "Demo"}).exitCode, 0);
    const auto local = folder.path() / "draft.txt";
    std::ofstream(local) << "draft\n";
    auto defaults = platform::SharedDefaults::inContainer(container);
    struct Step {
        std::optional<nlohmann::json> list;  // none: the key missing
        std::string name;
        bool refused;
        std::string pattern;
    } steps[] = {
        {std::nullopt, "Notes.TMP", true, "*.tmp"},
        {nlohmann::json::array({"*.bak"}), "Old.BAK", true, "*.bak"},
        {nlohmann::json::array({"*.bak"}), "kept.tmp", false, ""},
        {nlohmann::json("*.bak"), "again.tmp", true, "*.tmp"},  // not a list: the defaults
    };
    for (const auto& step : steps) {
        if (step.list) defaults.set("orv.ignoredNamePatterns", *step.list);
        const auto put = orvctl({"put", "root", local.string(), "--name", step.name});
        if (!step.refused) {
            EXPECT_EQ(put.exitCode, 0) << put.err;
            continue;
        }
        EXPECT_EQ(put.exitCode, 1) << step.name;
        // Its one line (a damaged list is also noted in the log before it).
        EXPECT_THAT(put.err, ::testing::EndsWith("orvctl: \"" + step.name + "\" is not uploaded: it matches \"" +
                                                 step.pattern + "\" of the names never uploaded\n"));
        if (step.list && step.list->is_array()) {
            EXPECT_EQ(std::count(put.err.begin(), put.err.end(), '\n'), 1);
        }
        EXPECT_EQ(put.out, "");
    }
    const auto listing = orvctl({"ls", "root"});
    ASSERT_EQ(listing.exitCode, 0) << listing.err;
    EXPECT_THAT(listing.out, ::testing::HasSubstr("kept.tmp"));
    for (const char* refused : {"Notes.TMP", "Old.BAK", "again.tmp"})
        EXPECT_THAT(listing.out, ::testing::Not(::testing::HasSubstr(refused)));
    EXPECT_TRUE(engine.stop());
}

// Runs `argv` with a terminal as its standard output and error; what it wrote there, and its
// exit code (-1 when it did not end in time).
std::pair<std::string, int> runOnATerminal(const std::vector<std::string>& argv) {
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    std::string out;
    const auto end = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd fd{terminal, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;  // the child's end closed (EIO)
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(terminal);
    // The terminal closes as the child exits, a moment before it can be reaped.
    int status = 0;
    bool ended = false;
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return {out, -1};
    }
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(OrvctlCommandLine, ALargeTransferShowsProgressOnATerminalOnly) {
    platform::testing::TestFolder folder;
    const auto container = folder.path() / "container";
    e2e::Engine engine;
    ASSERT_TRUE(engine.start(container));
    const std::vector<std::string> base{ORVCTL_BIN, "--port", engine.port(), "--container", container.string()};
    auto args = [&](std::vector<std::string> more) {
        auto argv = base;
        argv.insert(argv.end(), more.begin(), more.end());
        return argv;
    };
    ASSERT_EQ(testsupport::run(args({"create-account", "d1", "--name", "Demo"})).exitCode, 0);
    const auto big = folder.path() / "big.bin";
    std::ofstream(big, std::ios::binary) << std::string(std::size_t{5} << 20, 'x');
    const auto put = testsupport::run(args({"--domain", "d1", "put", "root", big.string()}));
    ASSERT_EQ(put.exitCode, 0) << put.err;
    EXPECT_EQ(put.err, "");  // no terminal, no progress line
    const auto id = e2e::idOf(put.out, "big.bin");

    // The result takes the progress line's place: the line is erased first ("\r" and erase to its end).
    const auto [shown, code] = runOnATerminal(args({"--domain", "d1", "get", id, (folder.path() / "copy").string()}));
    EXPECT_EQ(code, 0) << shown;
    EXPECT_NE(shown.find("5.0 of 5.0 MiB (100%)\r\033[Kwrote 5242880 bytes of big.bin"), std::string::npos) << shown;
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "copy"), std::uintmax_t{5} << 20);
    const auto [onTerminal, putCode] =
        runOnATerminal(args({"--domain", "d1", "put", "root", big.string(), "--name", "again.bin"}));
    EXPECT_EQ(putCode, 0) << onTerminal;
    EXPECT_NE(onTerminal.find("(100%)\r\033[K"), std::string::npos) << onTerminal;
    EXPECT_NE(onTerminal.find("again.bin"), std::string::npos) << onTerminal;
    EXPECT_TRUE(engine.stop());
}

}  // namespace
