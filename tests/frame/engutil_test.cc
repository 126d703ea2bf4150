// The host utility stand-in on its own: no test host, so the memory services
// here are libengutil's.
#include "engutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Stats {
  uint64_t blocks, bytes, refused;
  bool operator==(const Stats& o) const {
    return blocks == o.blocks && bytes == o.bytes && refused == o.refused;
  }
};

Stats Of(HostHeap heap) {
  // Starts from zeros, so a handle for which nothing is written reads as {0, 0, 0}.
  Stats s{};
  EngutilHeapStats(heap, &s.blocks, &s.bytes, &s.refused);
  return s;
}

// Lets the test library print both sides of a failed comparison. It has to be in the namespace of
// `Stats` to be found.
std::ostream& operator<<(std::ostream& out, const Stats& s) {
  return out << s.blocks << " blocks, " << s.bytes << " bytes, " << s.refused << " refused";
}

class EngutilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = EngutilCreateHeap();
    b = EngutilCreateHeap();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
  }
  void TearDown() override {
    EngutilDestroyHeap(a);
    EngutilDestroyHeap(b);
  }
  HostHeap a = nullptr;
  HostHeap b = nullptr;
};

// Bytes are counted as requested, without overhead. After the shrink, 4 + 0 + 7 bytes in three
// blocks give {3, 11, 0}; freeing null changes nothing and is not counted as refused.
TEST_F(EngutilTest, CountsLiveBlocksAndBytes) {
  void* x = HostAlloc(a, 10);
  void* empty = HostAlloc(a, 0);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(empty, nullptr) << "a zero-byte block is still a block";
  EXPECT_EQ(Of(a), (Stats{2, 10, 0}));
  EXPECT_EQ(Of(b), (Stats{0, 0, 0}));
  std::memcpy(x, "0123456789", 10);
  void* grown = HostRealloc(a, x, 100000);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, "0123456789", 10), 0) << "contents kept";
  EXPECT_EQ(Of(a), (Stats{2, 100000, 0}));
  void* shrunk = HostRealloc(a, grown, 4);
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(std::memcmp(shrunk, "0123", 4), 0);
  void* fresh = HostRealloc(a, nullptr, 7);
  ASSERT_NE(fresh, nullptr) << "a null block is a fresh allocation";
  EXPECT_EQ(Of(a), (Stats{3, 11, 0}));
  HostFree(a, shrunk);
  HostFree(a, empty);
  HostFree(a, fresh);
  HostFree(a, nullptr);
  EXPECT_EQ(Of(a), (Stats{0, 0, 0}));
}

// A refusal is charged to the heap named in the call, not to the block's owner. Heap `b` gets 2,
// for the free and the resize of a foreign block. Heap `a` gets 3: the second free, then the free
// and the resize of a local variable.
TEST_F(EngutilTest, RefusesBlocksOfAnotherHeapAndDoubleFrees) {
  auto* x = static_cast<char*>(HostAlloc(a, 4));
  ASSERT_NE(x, nullptr);
  std::memcpy(x, "abcd", 4);
  HostFree(b, x);
  EXPECT_EQ(HostRealloc(b, x, 64), nullptr);
  EXPECT_EQ(Of(b), (Stats{0, 0, 2}));
  EXPECT_EQ(Of(a), (Stats{1, 4, 0})) << "the block stays with its heap";
  EXPECT_EQ(std::memcmp(x, "abcd", 4), 0);
  HostFree(a, x);
  HostFree(a, x);
  int local = 0;
  HostFree(a, &local);
  EXPECT_EQ(HostRealloc(a, &local, 8), nullptr);
  EXPECT_EQ(Of(a), (Stats{0, 0, 3}));
}

// With no heap to charge, these refusals are counted nowhere, and `a` still shows 0 although its
// block was passed in.
TEST_F(EngutilTest, HandlesThatNameNoHeapGetNothing) {
  int notAHeap = 0;
  void* x = HostAlloc(a, 4);
  for (HostHeap bogus : {static_cast<HostHeap>(nullptr), static_cast<HostHeap>(&notAHeap)}) {
    EXPECT_EQ(HostAlloc(bogus, 4), nullptr);
    EXPECT_EQ(HostRealloc(bogus, nullptr, 4), nullptr);
    EXPECT_EQ(HostRealloc(bogus, x, 8), nullptr);
    HostFree(bogus, x);
    EXPECT_EQ(Of(bogus), (Stats{0, 0, 0}));
  }
  EXPECT_EQ(Of(a), (Stats{1, 4, 0}));
  HostFree(a, x);
}

// Two blocks are left behind on purpose. After the destroy, the handle behaves like one that never
// named a heap, and destroying it again is harmless.
TEST_F(EngutilTest, DestroyReleasesWhatIsLeftAndRetiresTheHandle) {
  HostHeap heap = EngutilCreateHeap();
  ASSERT_NE(HostAlloc(heap, 100), nullptr);
  ASSERT_NE(HostAlloc(heap, 200), nullptr);
  EXPECT_EQ(Of(heap), (Stats{2, 300, 0}));
  EngutilDestroyHeap(heap);
  EXPECT_EQ(Of(heap), (Stats{0, 0, 0}));
  EXPECT_EQ(HostAlloc(heap, 1), nullptr);
  EngutilDestroyHeap(heap);
  EngutilDestroyHeap(nullptr);
}

TEST(EngutilThreads, SeparateHeapsOnSeparateThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the elements never move and each thread writes only its
  // own.
  std::vector<Stats> results(4);
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([t, &results] {
      HostHeap heap = EngutilCreateHeap();
      std::vector<void*> blocks;
      for (uint32_t i = 0; i < 2000; ++i) {
        blocks.push_back(HostAlloc(heap, i % 64 + 1));
        if (i % 3 == 0) blocks.back() = HostRealloc(heap, blocks.back(), 128);
        // Frees the oldest block on even rounds, so 1000 of the 2000 blocks are still live after
        // the loop and are released below.
        if (i % 2 == 0) {
          HostFree(heap, blocks.front());
          blocks.erase(blocks.begin());
        }
      }
      for (void* block : blocks) HostFree(heap, block);
      results[t] = Of(heap);
      EngutilDestroyHeap(heap);
    });
  }
  // The joins make the results complete and visible before they are compared.
  for (auto& thread : threads) thread.join();
  for (const Stats& s : results) EXPECT_EQ(s, (Stats{0, 0, 0}));
}

}  // namespace
