#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <lumo/core/v0/stopwatch.h>

namespace {

TEST(Stopwatch, SplitsCountFromTheLastStart) {
    lumo::core::v0::stopwatch w;
    EXPECT_EQ(w.split(), 0);  // not started
    w.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto first = w.split();
    EXPECT_GE(first, 30);
    EXPECT_GE(w.split(), first);  // a split does not stop it

    w.reset();
    EXPECT_EQ(w.split(), 0);
    // Started again, it counts from then: 30 ms behind a watch started 30 ms earlier.
    lumo::core::v0::stopwatch older;
    older.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    w.start();
    const auto restarted = w.split();
    EXPECT_GE(older.split() - restarted, 30);
}

}  // namespace
