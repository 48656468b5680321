// Forked children of a host that uses the library. Built where there is fork: a Windows
// death test's child is a new process that runs the test anew.
#include "passthru_fixture.h"

namespace {

using namespace passthrutest;

// A forked child starts with no session of its parent's: it gets its own connection to the
// daemon for its own device at once, cannot end its parent's connection, and the parent's
// session goes on unharmed. Each step the child fails ends it with its own code.
TEST_F(PassThruLibrary, AForkedChildHasItsOwnSessionAndLeavesItsParents) {
    GTEST_FLAG_SET(death_test_style, "fast");
    std::uint32_t parent = 0;
    ASSERT_EQ(m_init(&parent, kKey, "128", 0), LLUSBRV_OK) << Trace();
    Echoes(parent, {1, 2, 3, 4});
    auto child = [&] {
        const Bytes block = {9, 8, 7};
        if (m_deinit(parent) != 0)
            std::exit(3); // the parent's connection is not the child's to end
        const auto start = std::chrono::steady_clock::now();
        std::uint32_t own = 0;
        if (m_init(&own, kKey, "129", 0) != LLUSBRV_OK)
            std::exit(4);
        if (std::chrono::steady_clock::now() - start > 3s)
            std::exit(5);
        if (m_write(own, block.data(), 3) != 3 || ReadBlock(own, 3) != block)
            std::exit(6);
        std::exit(m_deinit(own) == 1 ? 0 : 7);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    Echoes(parent, {5, 6, 7, 8, 9});
    EXPECT_EQ(m_deinit(parent), 1);
}

} // namespace
