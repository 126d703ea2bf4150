/*
 * Unit tests that drive growable texts, token lists with their recycling pool, expansion records
 * kept apart from a list, and host record lists, all against a counting test heap. Each test
 * builds its structures on the fixture's heap, checks results and fields directly, then releases
 * what it built, because the fixture's teardown fails on a block left alive. Out-of-memory paths
 * are reached by arming the heap to refuse chosen allocations, then checking that the older
 * content is still intact. The block append is held against both a byte-by-byte expectation and
 * the plain append, so those two serve as its reference.
 */
#include "pipeline/text_tokens.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pipeline/segment_selection.h"
#include "test_host.h"

namespace zhg {
namespace {

// Gives every test its own heap and checks it after the body. An ASSERT that ends a test early
// skips the frees below it, so a leak report can be just the echo of an earlier failure.
class TextTokensTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "leaked blocks";
    // The streamed front() is evaluated only when the expectation fails, that is when errors() has
    // an entry, so an empty list is not dereferenced.
    EXPECT_TRUE(heap.errors().empty()) << heap.errors().front();
  }
  testhost::TestHeap heap;
};

// Capacity counts the terminating NUL and grows by 256. With "abc" and 252 more bytes the text
// needs 255 + 1 = 256 and stays put; one more byte needs 257 and moves it to 512.
TEST_F(TextTokensTest, GrowTextCapacityRunsInSteps) {
  GrowText* t = NewText(heap.handle());
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(TextIsEmpty(t));
  ASSERT_EQ(AppendText(t, "abc"), 1);
  EXPECT_EQ(t->capacity, 256);
  ASSERT_EQ(AppendText(t, std::string(252, 'x').c_str()), 1);
  EXPECT_EQ(t->capacity, 256) << "255 bytes plus NUL still fit";
  ASSERT_EQ(AppendText(t, "y"), 1);
  EXPECT_EQ(t->capacity, 512);
  EXPECT_EQ(TextRemaining(t), 256);
  FreeText(&t);
  EXPECT_EQ(t, nullptr);
  // FreeText nulls the caller's pointer, so a second call on the same variable is harmless, as is
  // a null argument.
  FreeText(&t);
  FreeText(nullptr);
}

TEST_F(TextTokensTest, TakeThenAppendCompacts) {
  GrowText* t = NewText(heap.handle());
  char out[8] = {};
  EXPECT_EQ(TakeText(t, out, 4), 0) << "no storage";
  ASSERT_EQ(AppendText(t, "abcd"), 1);
  EXPECT_EQ(TakeText(t, out, 0), 0);
  EXPECT_EQ(TakeText(t, out, 2), 2);
  EXPECT_EQ(std::string(out, 2), "ab");
  EXPECT_EQ(TextRemaining(t), 2);
  // Two of four bytes have been taken, so "cd" sits at readPos 2. The append first moves it to the
  // front and then adds "e", which is why chars reads "cde" and readPos is back at 0.
  ASSERT_EQ(AppendText(t, "e"), 1);
  EXPECT_STREQ(t->chars, "cde");
  EXPECT_EQ(t->readPos, 0);
  FreeText(&t);
}

// The last growth step is cut short: 65534 bytes and a NUL make 65535, the largest value a
// uint16_t can hold, instead of the next multiple of 256. One more byte is refused with 0 and the
// text keeps its length.
TEST_F(TextTokensTest, AppendStopsAt65534Bytes) {
  GrowText* t = NewText(heap.handle());
  std::string big(65534, 'a');
  ASSERT_EQ(AppendText(t, big.c_str()), 1);
  EXPECT_EQ(t->capacity, 65535);
  EXPECT_EQ(AppendText(t, "b"), 0);
  EXPECT_EQ(TextRemaining(t), 65534);
  FreeText(&t);
}

// The measured and the counted append agree: bytes up to the count, a NUL
// after them, compaction first, the same limit.
TEST_F(TextTokensTest, AppendBytesTakesTheCountedBytes) {
  GrowText* t = NewText(heap.handle());
  char out[4];
  ASSERT_EQ(AppendTextBytes(t, "abcdef", 4), 1);
  EXPECT_STREQ(t->chars, "abcd");
  // Taking three of "abcd" leaves only "d", so the next counted append must compact to produce
  // "dxy" with length 3.
  EXPECT_EQ(TakeText(t, out, 3), 3);
  ASSERT_EQ(AppendTextBytes(t, "xyz", 2), 1);
  EXPECT_STREQ(t->chars, "dxy");
  EXPECT_EQ(t->readPos, 0);
  EXPECT_EQ(t->length, 3);
  // 65531 bytes on top of the 3 held give exactly 65534, the limit, so the single byte that
  // follows is refused.
  std::string big(65531, 'a');
  ASSERT_EQ(AppendTextBytes(t, big.data(), static_cast<uint16_t>(big.size())), 1);
  EXPECT_EQ(AppendTextBytes(t, "b", 1), 0);
  EXPECT_EQ(TakeText(t, out, 1), 1);
  // Compaction happens before the size check: the append fails, yet the byte taken just before is
  // squeezed out and readPos returns to 0. The 65533 unread bytes are unaffected, so callers must
  // not rely on readPos staying put across a failed append.
  EXPECT_EQ(AppendText(t, std::string(65535, 'c').c_str()), 0) << "longer than any text";
  EXPECT_EQ(t->readPos, 0) << "compacted all the same";
  EXPECT_EQ(TextRemaining(t), 65533);
  FreeText(&t);
}

// A text of the given capacity holding held bytes, taken of them taken out.
GrowText* HeldText(HostHeap heap, uint16_t capacity, uint16_t held, uint16_t taken) {
  GrowText* t = NewText(heap);
  // Appending capacity - 1 bytes first forces the storage to the wanted size; the text is then
  // cleared and refilled with only the held bytes. This needs held to be at most capacity - 1, and
  // a capacity that the growth steps can produce.
  std::string bytes(capacity - 1u, 'z');
  for (uint16_t i = 0; i < held; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  if (t == nullptr || AppendTextBytes(t, bytes.data(), static_cast<uint16_t>(bytes.size())) != 1) {
    // On failure the caller gets null or a text of another capacity, and must check both before
    // using it.
    return t;
  }
  ClearText(t);
  AppendTextBytes(t, bytes.data(), held);
  // The scratch buffer limits taken to 8 bytes.
  char out[8];
  TakeText(t, out, taken);
  return t;
}

// The block append against a byte-by-byte copy and the plain append: every
// length up to a few blocks past the first, behind texts of three
// capacities that leave from plenty to no room for the blocks, with bytes
// taken out first or not, from sources at odd offsets that own just the
// TextBlockSpan bytes (the sanitizer sees a read or write past them).
TEST_F(TextTokensTest, BlockAppendsMatchAByteCopy) {
  const uint16_t kCapacities[] = {256, 512, 1280};
  // Room includes the byte for the NUL, so 1 means a full text and held never exceeds capacity -
  // 1. The other values sit on and around multiples of 64.
  const uint16_t kRoom[] = {1, 2, 64, 65, 127, 128, 129, 130, 192, 193, 255};  // capacity - held
  const uint32_t kOffsets[] = {0, 1, 15, 33};
  for (uint16_t capacity : kCapacities) {
    for (uint16_t room : kRoom) {
      const uint16_t held = static_cast<uint16_t>(capacity - room);
      for (uint16_t taken : {0, 3}) {
        // Happens for capacity 256 with room 255, where only one byte is held and three cannot be
        // taken.
        if (taken > held) continue;
        for (uint16_t n = 0; n <= 400; ++n) {
          // The offset follows the length, so one pass over the lengths covers all four: 0, 1, 2,
          // 3 use 0, 1, 15, 33, and then it repeats.
          const uint32_t offset = kOffsets[n % 4];
          std::vector<char> source(offset + TextBlockSpan(n), '\0');
          // Values run from 1 to 255 and so are never NUL. As 37 shares no factor with 255, the
          // pattern repeats only after 255 bytes, and a block copied to or from the wrong place
          // shows up as a mismatch.
          for (uint32_t i = 0; i < n; ++i) source[offset + i] = static_cast<char>(1 + (i * 37) % 255);
          const char* bytes = source.data() + offset;
          std::string expected;
          for (uint16_t i = taken; i < held; ++i) expected.push_back(static_cast<char>('a' + i % 26));
          for (uint16_t i = 0; i < n; ++i) expected.push_back(bytes[i]);

          GrowText* blocks = HeldText(heap.handle(), capacity, held, taken);
          // The twin text starts in the same state and takes the plain append, so readPos, length
          // and capacity can be compared without restating the growth rule here.
          GrowText* plain = HeldText(heap.handle(), capacity, held, taken);
          ASSERT_NE(blocks, nullptr);
          ASSERT_NE(plain, nullptr);
          ASSERT_EQ(blocks->capacity, capacity);
          ASSERT_EQ(AppendTextBlocks(blocks, bytes, n), 1);
          ASSERT_EQ(AppendTextBytes(plain, bytes, n), 1);
          EXPECT_EQ(std::string(blocks->chars, blocks->length), expected)
              << "capacity " << capacity << " held " << held << " taken " << taken << " length " << n;
          EXPECT_EQ(blocks->chars[blocks->length], '\0') << "length " << n;
          EXPECT_EQ(blocks->readPos, plain->readPos);
          EXPECT_EQ(blocks->length, plain->length);
          EXPECT_EQ(blocks->capacity, plain->capacity) << "capacity " << capacity << " held "
                                                       << held << " length " << n;
          FreeText(&blocks);
          FreeText(&plain);
        }
      }
    }
  }
}

TEST_F(TextTokensTest, AllocationFailuresKeepOldText) {
  EXPECT_EQ(NewText(nullptr), nullptr);
  // FailNth(1) refuses only the next allocation; the one after it succeeds again, which is how the
  // same call can be retried a few lines on.
  heap.FailNth(1);
  EXPECT_EQ(NewText(heap.handle()), nullptr);
  GrowText* t = NewText(heap.handle());
  heap.FailNth(1);
  EXPECT_EQ(AppendText(t, "abc"), 0) << "first storage";
  ASSERT_EQ(AppendText(t, "abc"), 1);
  heap.FailNth(1);
  EXPECT_EQ(AppendText(t, std::string(300, 'z').c_str()), 0) << "growth";
  EXPECT_STREQ(t->chars, "abc");
  GrowText* u = NewText(heap.handle());
  heap.FailNth(1);
  EXPECT_EQ(AppendTextFrom(u, t), 0) << "temporary block";
  EXPECT_EQ(TextRemaining(t), 3) << "source untouched";
  // AppendTextFrom allocates a temporary block first and the destination's storage second.
  // Refusing the second checks that the source has not been consumed by then, and the teardown
  // checks that the temporary block was freed.
  heap.FailNth(2);
  EXPECT_EQ(AppendTextFrom(u, t), 0) << "destination storage";
  EXPECT_EQ(TextRemaining(t), 3) << "text not lost";
  ASSERT_EQ(AppendTextFrom(u, t), 1);
  EXPECT_TRUE(TextIsEmpty(t));
  EXPECT_STREQ(u->chars, "abc");
  GrowText* full = NewText(heap.handle());
  ASSERT_EQ(AppendText(full, std::string(65534, 'f').c_str()), 1);
  ASSERT_EQ(AppendText(t, "xyz"), 1);
  char first;
  ASSERT_EQ(TakeText(t, &first, 1), 1);
  // 65534 bytes held plus 2 unread exceed the limit. Unlike a failed AppendText, which compacts
  // its own text, this refusal leaves the source's readPos at 1.
  EXPECT_EQ(AppendTextFrom(full, t), 0) << "over the limit";
  EXPECT_EQ(t->readPos, 1) << "source unchanged";
  EXPECT_EQ(TextRemaining(t), 2);
  FreeText(&full);
  FreeText(&t);
  FreeText(&u);
}

TEST_F(TextTokensTest, TokenListOwnsTextsAndHostRecords) {
  TokenList list;
  InitTokenList(&list);
  // The name, the host record and the tag below come from the test heap and are handed over to the
  // list through the value field. FreeTokenList decides by kind whether value is a pointer to
  // release, so the test must not free them itself.
  auto* name = static_cast<char*>(HostAlloc(heap.handle(), 4));
  std::strcpy(name, "abc");
  HostRecord* record = testhost::NewHostRecord(heap, 7, 0, 0, 0, 0, 0);
  ASSERT_EQ(AppendToken(&list, heap.handle(), TkSwitchPreprocessor, 1, 2, 3, 4,
                        reinterpret_cast<uintptr_t>(name)), 0);
  // An owning kind may carry a value of 0, which means there is nothing to release.
  ASSERT_EQ(AppendToken(&list, heap.handle(), TkSwitchPreprocessor, 0, 0, 0, 0, 0), 0);
  ASSERT_EQ(AppendToken(&list, heap.handle(), TkHostRecord, 0, 0, 0, 0,
                        reinterpret_cast<uintptr_t>(record)), 0);
  auto* tag = static_cast<char*>(HostAlloc(heap.handle(), 2));
  std::strcpy(tag, "t");
  ASSERT_EQ(AppendToken(&list, heap.handle(), TkPronunciationTag, 0, 0, 0, 0,
                        reinterpret_cast<uintptr_t>(tag)), 0);
  ASSERT_EQ(AppendToken(&list, heap.handle(), TkRate, 0, 0, 0, 0, 0x1234), 0)
      << "a plain number is not freed";
  heap.FailNth(1);
  EXPECT_EQ(AppendToken(&list, heap.handle(), TkRate, 0, 0, 0, 0, 5), -1);
  EXPECT_EQ(list.head->srcLen, 2u);
  EXPECT_EQ(list.tail->kind, TkRate);
  FreeTokenList(&list, heap.handle());
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
}

TEST_F(TextTokensTest, AppendAtTailTakesFromThePoolThenTheHeapAndLeavesTheListOnFailure) {
  TokenPool pool;
  InitTokenPool(&pool, heap.handle());
  TokenList list;
  InitTokenList(&list);
  ASSERT_EQ(AppendToken(&list, heap.handle(), TkText, 0, 0, 0, 0, 0), 0);
  ASSERT_EQ(AppendToken(&list, heap.handle(), TkRate, 0, 0, 0, 0, 0), 0);
  TokenRecord* pooled = list.tail;
  // The second token is unlinked by hand before it is recycled; otherwise the list and the pool
  // would both hold the same block.
  list.head->next = nullptr;
  list.tail = list.head;
  RecycleToken(&pool, pooled, heap.handle());
  // FailFrom(1) refuses every allocation until FailFrom(0) lifts it, so a token obtained in
  // between can only have come from the pool.
  heap.FailFrom(1);
  TokenRecord* taken = AppendPoolTokenAtTail(&list, &pool, heap.handle(), TkExpansion, 1, 2, 3, 4, 5);
  EXPECT_EQ(taken, pooled) << "served from the pool without the heap";
  EXPECT_EQ(pool.count, 0u);
  EXPECT_EQ(list.head->next, taken);
  EXPECT_EQ(list.tail, taken);
  EXPECT_EQ(taken->next, nullptr);
  EXPECT_EQ(taken->kind, TkExpansion);
  EXPECT_EQ(taken->srcPos + taken->srcLen + taken->outPos + taken->outLen, 10u);
  EXPECT_EQ(taken->value, 5u);
  // The pool is empty by now, and a null pool means heap only. Both routes end at the failing heap
  // and must return null without touching the tail.
  for (TokenPool* from : {&pool, static_cast<TokenPool*>(nullptr)}) {
    EXPECT_EQ(AppendPoolTokenAtTail(&list, from, heap.handle(), TkText, 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(list.tail, taken) << "nothing linked when no token can be had";
    EXPECT_EQ(taken->next, nullptr);
  }
  heap.FailFrom(0);
  TokenRecord* fresh = AppendPoolTokenAtTail(&list, nullptr, heap.handle(), TkText, 6, 0, 0, 0, 0);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(taken->next, fresh);
  EXPECT_EQ(list.tail, fresh);
  EXPECT_EQ(fresh->srcPos, 6u);
  FreeTokenList(&list, heap.handle());
  ReleaseTokenPool(&pool);
}

TEST_F(TextTokensTest, PoolReusesBlocksReleasesOwnedOnesAndKeepsABoundedNumber) {
  TokenPool pool;
  InitTokenPool(&pool, heap.handle());
  TokenList list;
  InitTokenList(&list);
  auto* tag = static_cast<char*>(HostAlloc(heap.handle(), 2));
  std::strcpy(tag, "t");
  ASSERT_EQ(AppendPoolToken(&list, &pool, heap.handle(), TkPronunciationTag, 1, 2, 3, 4,
                            reinterpret_cast<uintptr_t>(tag)), 0);
  TokenRecord* first = list.head;
  RecycleTokenChain(&pool, first, heap.handle());
  // The list still points at the block that now belongs to the pool, so it is reset before it is
  // used again.
  InitTokenList(&list);
  EXPECT_EQ(heap.LiveBlocks(), 1u) << "the tag text goes, the token block stays";
  heap.FailFrom(1);
  TokenRecord* again = NewPoolToken(&pool, heap.handle());
  EXPECT_EQ(again, first) << "served from the pool without the heap";
  // A recycled block comes back with kind, value and next cleared, so the old tag pointer cannot
  // be released twice.
  EXPECT_EQ(again->kind, 0u);
  EXPECT_EQ(again->value, 0u);
  EXPECT_EQ(again->next, nullptr);
  EXPECT_EQ(NewPoolToken(&pool, heap.handle()), nullptr) << "empty pool, failing heap";
  heap.FailFrom(0);
  RecycleToken(&pool, again, heap.handle());
  for (int i = 0; i < 2000; ++i) {
    // Hits i = 499, 999, 1499 and 1999. With one token already pooled and a bound of 1024, the
    // first two fall below the bound and the last two beyond it.
    if (i % 500 == 499) {  // owning tokens on both sides of the pool's bound
      auto* text = static_cast<char*>(HostAlloc(heap.handle(), 2));
      std::strcpy(text, "t");
      ASSERT_EQ(AppendToken(&list, heap.handle(), TkPronunciationTag, 0, 0, 0, 0,
                            reinterpret_cast<uintptr_t>(text)), 0);
    } else {
      ASSERT_EQ(AppendToken(&list, heap.handle(), TkRate, 0, 0, 0, 0, 0), 0);
    }
  }
  // 2001 recycled tokens: the pool keeps up to its bound, frees the rest,
  // and every owned block goes exactly once.
  RecycleTokenChain(&pool, list.head, heap.handle());
  // Each pooled token is one live block, so equality shows that surplus tokens and all four texts
  // were freed.
  EXPECT_EQ(heap.LiveBlocks(), pool.count);
  EXPECT_LT(pool.count, 2001u);
  ReleaseTokenPool(&pool);
  EXPECT_EQ(pool.free, nullptr);
}

TEST_F(TextTokensTest, OwnerlessChainsGoOntoThePoolWholeWhileItHasRoom) {
  TokenPool pool;
  InitTokenPool(&pool, heap.handle());
  // The first chain fits (0 + 3) and is linked in front whole, so pool.free is its head. The
  // second would make 3 + 1500 = 1503, over the bound of 1024; there only the upper limit is
  // checked, not how many tokens are kept.
  for (uint32_t length : {3u, 1500u}) {
    TokenList list;
    InitTokenList(&list);
    for (uint32_t i = 0; i < length; ++i) {
      ASSERT_EQ(AppendToken(&list, heap.handle(), TkExpansion, i, 0, 0, 0, 0), 0);
    }
    const uint32_t before = pool.count;
    RecycleOwnerlessChain(&pool, list.head, list.tail, length, heap.handle());
    if (before + length <= 1024) {
      EXPECT_EQ(pool.count, before + length) << length;
      EXPECT_EQ(pool.free, list.head) << length;
    } else {
      EXPECT_LE(pool.count, 1024u) << length;
    }
    EXPECT_EQ(heap.LiveBlocks(), pool.count) << length;
  }
  ReleaseTokenPool(&pool);
}

// The records kept apart: each stays as written while the array grows, a
// growth that cannot be had refuses the record and keeps the others, and a
// cleared array keeps the block of a usual chunk but not that of a long one.
TEST_F(TextTokensTest, ExpansionRecordsGrowKeepTheirFieldsAndRefuseWhenNoBlockCanBeHad) {
  ExpansionTokens apart;
  InitExpansionTokens(&apart, nullptr, heap.handle());
  for (uint32_t rounds : {100u, 3000u}) {
    for (uint32_t i = 0; i < rounds; ++i) {
      TokenRecord* r = AddExpansionRecord(&apart);
      ASSERT_NE(r, nullptr) << i;
      r->srcPos = i;
      r->outLen = 2 * i;
    }
    EXPECT_EQ(apart.count, rounds);
    EXPECT_EQ(apart.start, 0u);
    EXPECT_TRUE(HasExpansionRecords(&apart));
    uint32_t wrong = 0;
    // Reads back through apart.records by index instead of keeping the returned pointers, and
    // counts mismatches so that a fault gives one failure, not thousands.
    for (uint32_t i = 0; i < rounds; ++i) {
      wrong += apart.records[i].srcPos != i || apart.records[i].outLen != 2 * i;
    }
    EXPECT_EQ(wrong, 0u) << rounds;
    // The next record needs a larger block: refused, the others stay.
    while (apart.count != apart.capacity) ASSERT_NE(AddExpansionRecord(&apart), nullptr);
    const uint32_t full = apart.count;
    heap.FailFrom(1);
    EXPECT_EQ(AddExpansionRecord(&apart), nullptr);
    heap.FailFrom(0);
    EXPECT_EQ(apart.count, full);
    EXPECT_EQ(apart.records[rounds - 1].srcPos, rounds - 1);
    ClearExpansionTokens(&apart);
    EXPECT_FALSE(HasExpansionRecords(&apart));
    // After 100 records the cleared array still holds its one block, which the second round starts
    // from; after 3000 it has given the block back.
    EXPECT_EQ(heap.LiveBlocks(), rounds < 1000 ? 1u : 0u) << rounds;
  }
  ReleaseExpansionTokens(&apart);
}

// Records put back become tokens behind the tokens they stand behind, in
// their order; a token that cannot be had is left out and the list stays
// whole.
TEST_F(TextTokensTest, MergedRecordsBecomeTokensBehindTheirTokens) {
  for (uint64_t failing : {0u, 1u, 2u, 3u}) {
    TokenList list;
    InitTokenList(&list);
    ASSERT_EQ(AppendToken(&list, heap.handle(), TkUnitStart, 0, 0, 0, 0, 0), 0);
    ASSERT_EQ(AppendToken(&list, heap.handle(), TkText, 0, 0, 0, 0, 0), 0);
    TokenRecord* text = list.tail;
    ASSERT_EQ(AppendToken(&list, heap.handle(), TkMark, 0, 0, 9, 0, 0), 0);
    ExpansionTokens apart;
    InitExpansionTokens(&apart, nullptr, heap.handle());
    // While a record is kept apart, its value field holds the address of the token it belongs
    // behind. Two records share the text token, which checks that they keep their own order.
    const TokenRecord* behind[] = {list.head, text, text};
    for (uint32_t i = 0; i < 3; ++i) {
      TokenRecord* r = AddExpansionRecord(&apart);
      ASSERT_NE(r, nullptr);
      *r = TokenRecord{TkExpansion, 100 + i, 1, 3 * i, 2, reinterpret_cast<uintptr_t>(behind[i]), nullptr};
    }
    // Each of the three records costs one allocation when it becomes a token, so refusing the nth
    // drops the nth record: 2 loses the one with srcPos 101.
    if (failing != 0) heap.FailNth(failing);
    MergeExpansionTokens(&list, &apart);
    heap.NeverFail();
    // The records are used up even when one of them could not be turned into a token.
    EXPECT_FALSE(HasExpansionRecords(&apart));
    std::string order;
    for (const TokenRecord* t = list.head; t != nullptr; t = t->next) {
      order += std::to_string(t->kind) + (t->kind == TkExpansion ? ":" + std::to_string(t->srcPos) : "") + " ";
      if (t->next == nullptr) {
        EXPECT_EQ(t, list.tail);
      }
    }
    // Entries are indexed by the failing allocation. Numbers are token kinds in list order, and an
    // expansion token adds its srcPos after a colon.
    const char* expected[] = {"3 4:100 6 4:101 4:102 26 ", "3 6 4:101 4:102 26 ", "3 4:100 6 4:102 26 ",
                              "3 4:100 6 4:101 26 "};
    EXPECT_EQ(order, expected[failing]) << "failing allocation " << failing;
    FreeTokenList(&list, heap.handle());
    ReleaseExpansionTokens(&apart);
  }
}

TEST_F(TextTokensTest, RecordMasksAndValueWidths) {
  RecordList list;
  InitRecordList(&list);
  SetRecordHeap(&list, heap.handle());
  // The starting mask has bits 1 and 2 clear. An expansion record is refused with -2 under it and
  // accepted under 0xFFFB, which differs only in bit 1.
  EXPECT_EQ(list.kindMask, 0xFFF9u);
  EXPECT_EQ(AppendRecord(&list, RecExpansion, 0, 0, 0x30), -2);
  EXPECT_EQ(list.head, nullptr);
  SetKindMask(&list, 0xFFFB);
  // Expansion values are cut to their low 16 bits, and the wait value below loses its bit 16 too,
  // whereas pause, mark and parameter records keep all 32.
  ASSERT_EQ(AppendRecord(&list, RecExpansion, 0, 0, 0x12345678), 0);
  EXPECT_EQ(list.tail->value, 0x5678u);
  ASSERT_EQ(AppendRecord(&list, RecWait, 0, 0, 0x10035), 0);
  EXPECT_EQ(list.tail->value, 0x35u);
  ASSERT_EQ(AppendRecord(&list, RecPause, 0, 0, 0x12345678), 0);
  EXPECT_EQ(list.tail->value, 0x12345678u);
  ASSERT_EQ(AppendRecord(&list, RecMark, 0, 0, 0xFFFFFFFF), 0);
  EXPECT_EQ(list.tail->value, 0xFFFFFFFFu);
  ASSERT_EQ(AppendParamRecord(&list, 0, 0, 0x00350004), 0);
  EXPECT_EQ(list.tail->value, 0x00350004u);
  // With every bit clear a header still goes in, since PrependHeader does not consult the mask,
  // but a parameter record is refused.
  SetKindMask(&list, 0);
  ASSERT_EQ(PrependHeader(&list, 1, 2, 0x01000101), 0);
  EXPECT_EQ(list.head->kind, RecHeader);
  EXPECT_EQ(list.head->value, 0x01000101u);
  EXPECT_EQ(AppendParamRecord(&list, 0, 0, 1), -2);
  heap.FailNth(1);
  // The mask is opened again so that the calls get as far as the allocation and report -1 for lack
  // of memory, not -2 for a masked kind.
  SetKindMask(&list, 0xFFFF);
  EXPECT_EQ(AppendRecord(&list, RecMark, 0, 0, 1), -1);
  heap.FailNth(1);
  EXPECT_EQ(PrependHeader(&list, 0, 0, 0), -1);
  heap.FailNth(1);
  EXPECT_EQ(AppendParamRecord(&list, 0, 0, 1), -1);
  int count = 0;
  for (HostRecord* r = list.head; r != nullptr; r = r->next) ++count;
  // Expansion, wait, pause, mark, parameter and header make six; the masked and failed calls added
  // nothing.
  EXPECT_EQ(count, 6);
  ClearRecordList(&list);
  EXPECT_EQ(list.head, nullptr);
  RecordList empty;
  InitRecordList(&empty);
  SetRecordHeap(&empty, heap.handle());
  ASSERT_EQ(PrependHeader(&empty, 0, 0, 0), 0);
  // Prepending to an empty list must set the tail as well, so that a later append has a record to
  // link behind.
  EXPECT_EQ(empty.tail, empty.head);
  ClearRecordList(&empty);
}

}  // namespace
}  // namespace zhg
