#include "platform/LoginItem.h"

#include "platform/AtomicFile.h"
#include "tests/platform/TestFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace platform {
namespace {

using testing::TestFolder;

std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TEST(LoginItem, AutostartFolderFollowsTheXdgRules) {
    using Env = std::map<std::string, std::string>;
    EXPECT_EQ(AutostartLoginItem::autostartFolder(Env{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/ada"}}),
              std::filesystem::path("/cfg/autostart"));
    EXPECT_EQ(AutostartLoginItem::autostartFolder(Env{{"XDG_CONFIG_HOME", "relative"}, {"HOME", "/home/ada"}}),
              std::filesystem::path("/home/ada/.config/autostart"));
    EXPECT_EQ(AutostartLoginItem::autostartFolder(Env{{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/ada"}}),
              std::filesystem::path("/home/ada/.config/autostart"));
    EXPECT_FALSE(AutostartLoginItem::autostartFolder(Env{{"HOME", "nowhere"}}));
    EXPECT_FALSE(AutostartLoginItem::autostartFolder(Env{}));
}

TEST(LoginItem, ExecQuotesThePathByTheDesktopEntryRules) {
    struct Case {
        std::string path, exec;
    };
    const std::vector<Case> cases{
        {"/usr/bin/orvale", R"("/usr/bin/orvale")"},
        {"/opt/My Apps/orvale", R"("/opt/My Apps/orvale")"},
        {"/opt/$HOME/`x`/a\"b", R"("/opt/\\$HOME/\\`x\\`/a\\"b")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
        {"/opt/100%/orvale", R"("/opt/100%%/orvale")"},
        {"/opt/new\nline", R"("/opt/new\nline")"},
    };
    for (const auto& c : cases) EXPECT_EQ(AutostartLoginItem::execArgument(c.path), c.exec) << c.path;
    EXPECT_THROW(AutostartLoginItem::entryText("/opt/\xff/orvale"), std::system_error);
    EXPECT_THROW(AutostartLoginItem::entryText(std::string("/opt/a\x01" "b")), std::system_error);
}

TEST(LoginItem, RegisterUnregisterAndWhatCountsAsEnabled) {
    TestFolder home;
    const auto folder = home.path() / "config" / "autostart";
    AutostartLoginItem item(folder, "/opt/orvale/bin/orvale");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    item.unregisterItem();  // nothing there: nothing to do

    item.registerItem();
    EXPECT_EQ(item.file(), folder / "io.orvale.drive.desktop");
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    const auto text = readAll(item.file());
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/orvale/bin/orvale\"\n"), std::string::npos);

    // Switched off by the desktop's own tool: Hidden=true in the entry's group.
    AtomicFile::write(item.file(), text + "Hidden = true\n");
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    AtomicFile::write(item.file(), text + "[Other Group]\nHidden=true\n");
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    item.registerItem();  // writes ours again
    EXPECT_EQ(readAll(item.file()), text);

    item.unregisterItem();
    EXPECT_FALSE(std::filesystem::exists(item.file()));
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);

    // A link at our name is not ours: not enabled, and registering replaces the link, never its target.
    const auto target = home.path() / "elsewhere.desktop";
    AtomicFile::write(target, text);
    std::filesystem::create_symlink(target, item.file());
    EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
    item.registerItem();
    EXPECT_FALSE(std::filesystem::is_symlink(item.file()));
    EXPECT_EQ(item.status(), LoginItem::Status::enabled);
    EXPECT_EQ(readAll(target), text);
}

TEST(LoginItem, FailuresReachTheCaller) {
    TestFolder home;
    AtomicFile::write(home.path() / "file", "x");
    AutostartLoginItem blocked(home.path() / "file" / "autostart", "/opt/orvale");  // its folder cannot be made
    EXPECT_THROW(blocked.registerItem(), std::system_error);
    EXPECT_EQ(blocked.status(), LoginItem::Status::notRegistered);

    FakeLoginItem fake;
    fake.registerFailure = EACCES;
    EXPECT_THROW(fake.registerItem(), std::system_error);
    EXPECT_EQ(fake.status(), LoginItem::Status::notRegistered);
}

}  // namespace
}  // namespace platform
