#include "platform/DomainManager.h"

#include "platform/AtomicFile.h"
#include "tests/platform/TestFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <vector>

namespace platform {
namespace {

using testing::TestFolder;

Domain domain(std::string identifier, std::string name = "Work") { return Domain{std::move(identifier), std::move(name), true, {}}; }

TEST(DomainManager, AddListRemoveKeepsOneRecordPerIdentifier) {
    TestFolder container;
    DomainManager manager(container.path());
    manager.addAndWait(domain("a1", "First"));
    manager.addAndWait(domain("b2", "Second"));

    auto list = manager.domains();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].identifier, "a1");
    EXPECT_EQ(list[0].displayName, "First");
    EXPECT_EQ(list[0].rootFolder, container.path() / "domains" / "a1");
    EXPECT_TRUE(std::filesystem::is_directory(list[0].rootFolder));
    EXPECT_EQ(testing::modeOf(list[0].rootFolder), 0700u);
    EXPECT_EQ(testing::modeOf(manager.registryFile()), 0600u);

    try {
        manager.addAndWait(domain("a1", "Again"));
        FAIL() << "a taken identifier was added twice";
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), DomainError::Code::fileWriteFileExists);
    }

    manager.removeAndWait(domain("a1"), DomainRemovalMode::removeAll);
    ASSERT_EQ(manager.domains().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(container.path() / "domains" / "a1"));
}

TEST(DomainManager, PreservingRemovalKeepsTheFolderWithItsEdits) {
    TestFolder container;
    DomainManager manager(container.path());
    manager.addAndWait(domain("keep"));
    auto edit = container.path() / "domains" / "keep" / "unsynced.txt";
    AtomicFile::write(edit, "draft");

    manager.removeAndWait(domain("keep"), DomainRemovalMode::preserveDirtyUserData);
    EXPECT_TRUE(manager.domains().empty());
    EXPECT_EQ(AtomicFile::read(edit).value_or(""), "draft");
}

TEST(DomainManager, RefusesIdentifiersThatAreNotOneName) {
    TestFolder container;
    DomainManager manager(container.path());
    for (std::string bad : {"", ".", "..", "a/b", "../x"}) {
        try {
            manager.addAndWait(domain(bad));
            FAIL() << "accepted identifier '" << bad << "'";
        } catch (const DomainError& e) {
            EXPECT_EQ(e.code(), DomainError::Code::invalidIdentifier) << bad;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(manager.registryFile()));
}

TEST(DomainManager, RemovingAnUnknownDomainIsAnError) {
    TestFolder container;
    DomainManager manager(container.path());
    try {
        manager.removeAndWait(domain("ghost"), DomainRemovalMode::removeAll);
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), DomainError::Code::noSuchDomain);
    }
}

TEST(DomainManager, CorruptRegistryIsKeptAsideAndReadAsEmpty) {
    TestFolder container;
    DomainManager manager(container.path());
    AtomicFile::write(manager.registryFile(), "{not json");
    EXPECT_TRUE(manager.domains().empty());
    bool keptAside = false;
    for (const auto& entry : std::filesystem::directory_iterator(container.path()))
        keptAside |= entry.path().filename().string().starts_with("domains.json.corrupt-");
    EXPECT_TRUE(keptAside);
    manager.addAndWait(domain("fresh"));
    EXPECT_EQ(manager.domains().size(), 1u);
}

// Readers share the registry lock, so several may find the same damaged file: it is kept aside once
// and every one of them reads an empty list.
TEST(DomainManager, ConcurrentReadersOfACorruptRegistryAllReadEmpty) {
    TestFolder container;
    DomainManager manager(container.path());
    AtomicFile::write(manager.registryFile(), "{not json");
    constexpr int readers = 8;
    std::latch start(readers);
    std::vector<std::future<bool>> results;
    for (int i = 0; i < readers; ++i) {
        results.push_back(std::async(std::launch::async, [&] {
            start.arrive_and_wait();
            DomainManager mine(container.path());  // as another process would
            return mine.domains().empty();
        }));
    }
    for (auto& result : results) EXPECT_TRUE(result.get());
    int keptAside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(container.path()))
        keptAside += entry.path().filename().string().starts_with("domains.json.corrupt-") ? 1 : 0;
    EXPECT_EQ(keptAside, 1);
}

// A manager whose platform side never answers: the blocking form gives up instead of hanging.
class SilentDomainManager : public DomainManager {
public:
    void add(const Domain&, Completion completion) override { kept = std::move(completion); }
    Completion kept;
};

TEST(DomainManager, BlockingAddTimesOutWhenNoAnswerComes) {
    SilentDomainManager manager;
    try {
        manager.addAndWait(domain("x"), std::chrono::milliseconds(1));
        FAIL();
    } catch (const DomainError& e) {
        EXPECT_EQ(e.code(), DomainError::Code::timedOut);
    }
    // A late answer after the wait ended is harmless.
    manager.kept(std::nullopt);
}

}  // namespace
}  // namespace platform
