/*
 * Exercises a registry that hands out borrows of half-open pointer ranges. acquire yields an
 * optional-like token that release takes back; read borrows may share memory, while a write borrow
 * excludes any borrow that overlaps it; size counts what is held. ReadBorrow acquires a read
 * borrow on construction and, if it got one, gives it back when it leaves scope. The tests chain
 * grants and refusals, so each expectation depends on what earlier lines still hold.
 */
#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

#include "borrow_registry.hpp"

using quorvanet::BorrowAccess;
using quorvanet::BorrowRegistry;
using quorvanet::ReadBorrow;

TEST(BorrowRegistry, ReadersShareAndWritersExcludeOverlappingMemory) {
    BorrowRegistry registry;
    std::array<float, 16> memory{};
    const float* p = memory.data();

    // [0, 8) and [4, 12) overlap, but two readers may share.
    auto first = registry.acquire(p, p + 8, BorrowAccess::Read);
    auto second = registry.acquire(p + 4, p + 12, BorrowAccess::Read);
    ASSERT_TRUE(first && second);
    // A writer on overlapping memory is refused, on disjoint memory granted.
    EXPECT_FALSE(registry.acquire(p + 7, p + 9, BorrowAccess::Write));
    // [12, 16) starts where the second reader ends, so the half-open ranges do not meet.
    auto disjoint = registry.acquire(p + 12, p + 16, BorrowAccess::Write);
    ASSERT_TRUE(disjoint);
    // While the writer holds it, readers of that memory are refused; ranges
    // that only touch do not overlap.
    EXPECT_FALSE(registry.acquire(p + 15, p + 16, BorrowAccess::Read));
    // This token is never released, so [11, 12) stays held to the end of the test.
    EXPECT_TRUE(registry.acquire(p + 11, p + 12, BorrowAccess::Read));

    registry.release(*disjoint);
    EXPECT_TRUE(registry.acquire(p + 15, p + 16, BorrowAccess::Read));
    registry.release(*first);
    registry.release(*second);
    // [11, 13) meets the still-held reader of [11, 12).
    EXPECT_FALSE(registry.acquire(p + 11, p + 13, BorrowAccess::Write))
        << "the readers of [11, 12) and [15, 16) are still held";
}

TEST(BorrowRegistry, EmptyRangesConflictWithNothing) {
    BorrowRegistry registry;
    std::array<float, 4> memory{};
    auto writer = registry.acquire(memory.data(), memory.data() + 4, BorrowAccess::Write);
    ASSERT_TRUE(writer);
    // Zero-length ranges inside the writer are granted for either access.
    EXPECT_TRUE(registry.acquire(memory.data() + 1, memory.data() + 1, BorrowAccess::Read));
    EXPECT_TRUE(registry.acquire(memory.data() + 1, memory.data() + 1, BorrowAccess::Write));
}

TEST(BorrowRegistry, ReadBorrowReleasesAtScopeEnd) {
    BorrowRegistry registry;
    std::array<float, 4> memory{};
    const float* p = memory.data();
    {
        ReadBorrow held(registry, p, p + 4);
        ASSERT_TRUE(held.held());
        EXPECT_FALSE(registry.acquire(p, p + 1, BorrowAccess::Write));
    }
    EXPECT_EQ(registry.size(), 0u);
    auto writer = registry.acquire(p, p + 1, BorrowAccess::Write);
    ASSERT_TRUE(writer);
    // The writer on [0, 1) makes this borrow fail; the object exists but holds nothing.
    ReadBorrow refused(registry, p, p + 4);
    EXPECT_FALSE(refused.held());
    registry.release(*writer);
    EXPECT_EQ(registry.size(), 0u) << "a refused borrow holds nothing";
}

TEST(BorrowRegistry, ConcurrentReadersAndWritersKeepTheRegistryConsistent) {
    BorrowRegistry registry;
    std::array<float, 64> memory{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Threads t and t + 4 share a start. Starts 8 floats apart with 16-float ranges make
            // neighbours overlap by half, and one iteration in five writes.
            const float* p = memory.data() + (t % 4) * 8;
            for (int i = 0; i < 2000; ++i) {
                const auto access = (i + t) % 5 == 0 ? BorrowAccess::Write : BorrowAccess::Read;
                if (auto token = registry.acquire(p, p + 16, access)) registry.release(*token);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(registry.size(), 0u);
}
