// SPDX-License-Identifier: BSD-3-Clause
#include "app/app_state.h"
#include "support/fake_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks how appState's three path buffers are taken from the heap and given back, with a fake
// heap recording the blocks. Every test begins with the fields filled with 0x5A, so one that
// AppStateInit leaves unset shows up as a wrong value. A test installs the fake heap before
// AppStateInit, then compares the heap's record with the fields or with the blocks it expects to
// be freed. The parameterised test makes one of the three allocations fail and looks at the
// clean-up.
class AppStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // What start-up leaves behind if a field were not set.
        std::memset(&appState, 0x5A, sizeof appState);
        appState.instance = nullptr;
    }
    void TearDown() override {
        // GoogleTest runs this after a failed ASSERT too, so the fake heap and the pointers to its
        // blocks do not reach the next test.
        FakeHeap::Uninstall();
        appState = AppState{};
    }
};

TEST_F(AppStateTest, InitTakesThreeEmptyBuffersAndSetsTheDefaults) {
    FakeHeap::Install();
    int marker = 0;
    appState.instance = &marker;
    ASSERT_EQ(AppStateInit(), 0);
    EXPECT_EQ(FakeHeap::sizes(), (std::vector<std::size_t>{256, 256, 256}));
    std::vector<void*> blocks = FakeHeap::blocks();
    ASSERT_EQ(blocks.size(), 3u);
    // Ties the order of allocation to the fields, on which the release order below depends.
    EXPECT_EQ(blocks[0], appState.lastPath);
    EXPECT_EQ(blocks[1], appState.openFileName);
    EXPECT_EQ(blocks[2], appState.iniPath);
    EXPECT_STREQ(appState.lastPath, "");
    EXPECT_STREQ(appState.openFileName, "");
    EXPECT_STREQ(appState.iniPath, "");
    EXPECT_EQ(appState.outputDevice, -1);
    EXPECT_EQ(appState.settingsDirty, 0);
    EXPECT_EQ(appState.windowX, 0);
    EXPECT_EQ(appState.windowY, 0);
    EXPECT_EQ(appState.instance, &marker);  // start-up's, left alone
    EXPECT_EQ(AppStateRelease(), 0);
}

TEST_F(AppStateTest, EachBufferHoldsAPathOf255Characters) {
    FakeHeap::Install();
    ASSERT_EQ(AppStateInit(), 0);
    const std::string longest(255, 'p');
    for (char* buffer : {appState.lastPath, appState.openFileName, appState.iniPath}) {
        // The 255 characters and their terminating zero fill the 256 bytes exactly.
        std::memcpy(buffer, longest.c_str(), longest.size() + 1);
        EXPECT_EQ(std::string(buffer), longest);
    }
    AppStateRelease();
    EXPECT_EQ(FakeHeap::outstanding(), 0);
}

TEST_F(AppStateTest, ReleaseFreesTheThreeBlocksLastPathLast) {
    FakeHeap::Install();
    ASSERT_EQ(AppStateInit(), 0);
    // Copied before the release, so the comparison does not depend on what the fields hold
    // afterwards.
    std::vector<void*> expected{appState.iniPath, appState.openFileName, appState.lastPath};
    EXPECT_EQ(AppStateRelease(), 0);
    EXPECT_EQ(FakeHeap::releasedBlocks(), expected);
    EXPECT_EQ(FakeHeap::outstanding(), 0);
    EXPECT_EQ(FakeHeap::allocations(), 3);
}

struct FailureCase {
    // Counted from 1, so a value of 3 lets two allocations succeed.
    int failingAllocation;
    std::vector<int> releasedInOrder;  // indexes into the blocks taken
};

class AppStateFailureTest : public AppStateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(AppStateFailureTest, RunningOutOfMemoryFreesWhatWasTaken) {
    const FailureCase& c = GetParam();
    FakeHeap::Install(c.failingAllocation);
    EXPECT_EQ(AppStateInit(), 1);
    EXPECT_EQ(FakeHeap::allocations(), c.failingAllocation);  // stops at the failure
    std::vector<void*> taken = FakeHeap::blocks();
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(c.failingAllocation - 1));
    std::vector<void*> expected;
    for (int i : c.releasedInOrder) expected.push_back(taken[static_cast<std::size_t>(i)]);
    EXPECT_EQ(FakeHeap::releasedBlocks(), expected);
    EXPECT_EQ(FakeHeap::outstanding(), 0);
}

// When the third allocation fails, blocks 1 and 0 are freed, newest first; when the first fails,
// there is nothing to free.
INSTANTIATE_TEST_SUITE_P(Allocations, AppStateFailureTest,
                         ::testing::Values(FailureCase{1, {}}, FailureCase{2, {0}}, FailureCase{3, {1, 0}}));

}  // namespace
