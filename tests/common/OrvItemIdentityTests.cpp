// Frozen vectors of the item identity: snapshots and journals on disk hold these numbers, so a
// change of the mapping must fail here.
#include "Common/OrvItemIdentity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Vector {
    const char* text;
    std::int64_t expected;
};

TEST(OrvItemIdentityTests, frozenVectors) {
    const Vector vectors[] = {
        {"", 7183457195969485844},
        {"legacy:0.0:0", 7065663781873863044},
        {"90.5:a.txt:42", 7288152336354724723},
        {"folder:Plans:7:300.0:3:keep", 8806746372537997287},
        {"file:a.txt:42:0.0:0:used:", 6629824666173531060},
        {"Plan", 8831225432370932683},
        {"\xC3\xA9", 5375421630974772051},  // "é" as UTF-8
    };
    for (const auto& v : vectors) {
        EXPECT_EQ(OrvItemIdentity::hash(v.text), v.expected) << v.text;
        EXPECT_EQ(OrvItemIdentity::itemId(v.text).rawValue, v.expected) << v.text;
    }
}

// Each thread hashes with a context of its own: threads hashing at once get the frozen numbers.
TEST(OrvItemIdentityTests, threadsHashingAtOnceAgree) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (OrvItemIdentity::hash("Plan") != 8831225432370932683 ||
                    OrvItemIdentity::hash("\xC3\xA9") != 5375421630974772051)
                    ++wrong;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(OrvItemIdentityTests, contentRevisionHashesTheVersionIdAsGiven) {
    EXPECT_EQ(OrvItemIdentity::contentRevision("ABC-def"), 5512069313531496144);
    EXPECT_EQ(OrvItemIdentity::contentRevision("ABC-def"), OrvItemIdentity::hash("version-content:ABC-def"));
    // No case folding: capitals give another revision.
    EXPECT_NE(OrvItemIdentity::contentRevision("ABC-def"), OrvItemIdentity::contentRevision("abc-def"));
}

TEST(OrvItemIdentityTests, resultsStayInTheUpperQuarterOfThePositiveRange) {
    // Bit 62 set and bit 63 clear: never 0, never negative, never a small database number.
    for (int i = 0; i < 2000; ++i) {
        const auto value = OrvItemIdentity::hash("item-" + std::to_string(i));
        EXPECT_GE(value, std::int64_t{1} << 62);
        EXPECT_GT(value, 0);
    }
}

}  // namespace
