/*
 * Exercises creating, finding, resizing and removing typed buffers in a `BufferSet`, including
 * what remains after a failed allocation. A set holds an array of pointers to separately allocated
 * items, each with its own storage, so adding a buffer takes three allocations. The test heap
 * counts blocks, bytes and requests and can fail a chosen request, which lets the tests tell a
 * refusal made before allocating from one undone afterwards. Each fixture test starts from a
 * zeroed set, and teardown removes what is left and requires an empty heap.
 */
#include "frame/buffer_set.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_host.h"

namespace zhg {
namespace {

constexpr char kFresh = '\xCD';  // what the test heap writes into new bytes

class BufferSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // All zeros is the valid empty set: no items and a null array. The heap handle is stored
    // afterwards because this would wipe it.
    std::memset(&set, 0, sizeof set);
    set.heap = heap.handle();
  }
  // Removal fills a gap with the last item, so slot 0 stays occupied until the set is empty. The
  // assertion in the loop also ends it if a removal fails; otherwise it might never finish.
  void TearDown() override {
    while (set.count != 0) ASSERT_EQ(RemoveBuffer(&set, set.items[0]->type), ZHG_OK);
    EXPECT_EQ(set.items, nullptr);
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "leaked blocks";
    EXPECT_TRUE(heap.errors().empty()) << heap.errors().front();
  }

  // Null stands for any failure of `GetBuffer`, not just an absent type. The item still belongs to
  // the set and must not be used after its removal.
  BufferItem* Item(uint32_t type) {
    BufferItem* item = nullptr;
    uint16_t capacity = 0;
    if (GetBuffer(&set, type, &item, &capacity) != ZHG_OK) return nullptr;
    EXPECT_EQ(capacity, item->capacity);
    return item;
  }
  // Covers the whole capacity, not just the used part, so fill bytes can be checked. Do not call
  // it for a present type without an element size: 0xFFFF would be taken as the size and the read
  // would run past the storage.
  std::string Bytes(uint32_t type) {
    BufferItem* item = Item(type);
    if (item == nullptr) return "<absent>";
    return std::string(static_cast<const char*>(item->data),
                       static_cast<size_t>(item->capacity) * ElementSize(type));
  }
  // Dereferences each slot, so it must not be called while a test has a null slot in place.
  std::vector<uint32_t> Types() const {
    std::vector<uint32_t> types;
    for (unsigned i = 0; i < set.count; ++i) types.push_back(set.items[i]->type);
    return types;
  }
  // An item the host made itself, as the module would find it in a set.
  void AddHostItem(uint32_t type, uint16_t capacity) {
    // Item, storage and array come from the set's own heap because `RemoveBuffer` will release
    // them there. Capacity is taken as a byte count here, which allows types that have no element
    // size.
    auto* item = static_cast<BufferItem*>(heap.Alloc(sizeof(BufferItem)));
    std::memset(item, 0, sizeof *item);
    item->type = type;
    item->capacity = capacity;
    item->data = heap.Alloc(capacity);
    set.items = static_cast<BufferItem**>(
        heap.Realloc(set.items, (set.count + 1u) * sizeof(BufferItem*)));
    set.items[set.count++] = item;
  }

  testhost::TestHeap heap;
  BufferSet set;
};

// 0xFFFF is the answer for a type without a size. The entry 256 + 6 shows that the full 32-bit id
// counts: its low byte alone would match type 6 and give 1.
TEST(ElementSizeTest, ByTypeId) {
  const struct {
    uint32_t type;
    uint16_t size;
  } cases[] = {{0, 0xFFFF},  {1, 1},      {6, 1},      {16, 1},     {17, 2},
               {18, 24},     {19, 0xFFFF}, {20, 1},    {22, 1},     {23, 2},
               {24, 0xFFFF}, {255, 0xFFFF}, {256 + 6, 0xFFFF}, {0xFFFFFFFF, 0xFFFF}};
  for (const auto& c : cases) EXPECT_EQ(ElementSize(c.type), c.size) << "type " << c.type;
}

// Among the byte types here, 12 is filled with zeros and the others with spaces. Types 17 and 18
// keep the heap's fresh bytes: 4 elements of 2 bytes make 8, and 3 of 24 make 72.
TEST_F(BufferSetTest, CreationFillsByteTypesOnly) {
  const struct {
    uint32_t type;
    uint32_t count;
    std::string bytes;
  } cases[] = {
      {6, 1280, std::string(1280, ' ')},   {12, 1280, std::string(1280, '\0')},
      {1, 2, "  "},                        {22, 1, " "},
      {18, 3, std::string(72, kFresh)},    {17, 4, std::string(8, kFresh)},
  };
  for (const auto& c : cases) {
    uint64_t before = heap.LiveBytes();
    ASSERT_EQ(CreateBuffer(&set, c.type, c.count), ZHG_OK) << "type " << c.type;
    BufferItem* item = Item(c.type);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->capacity, c.count);
    EXPECT_EQ(item->used, 0);
    EXPECT_EQ(Bytes(c.type), c.bytes) << "type " << c.type;
    EXPECT_EQ(heap.LiveBytes() - before,
              sizeof(BufferItem) + c.bytes.size() + sizeof(BufferItem*))
        << "item, storage and one more slot, type " << c.type;
    // Emptying the set each round keeps the expected growth at exactly one pointer slot for the
    // next case.
    ASSERT_EQ(RemoveBuffer(&set, c.type), ZHG_OK);
  }
  ASSERT_EQ(CreateBuffer(&set, 6, 0x10003), ZHG_OK);
  EXPECT_EQ(Item(6)->capacity, 3) << "counts are taken as 16 bits";
}

TEST_F(BufferSetTest, CreatingAnExistingTypeLeavesItAlone) {
  ASSERT_EQ(CreateBuffer(&set, 6, 4), ZHG_OK);
  BufferItem* first = Item(6);
  std::memcpy(first->data, "abcd", 4);
  first->used = 4;
  void* data = first->data;
  // An unchanged request count shows that the duplicate is detected before anything is allocated.
  uint64_t requests = heap.requests();
  EXPECT_EQ(CreateBuffer(&set, 6, 9), ZHG_BUF_E_EXISTS);
  EXPECT_EQ(heap.requests(), requests);
  EXPECT_EQ(set.count, 1);
  EXPECT_EQ(Item(6), first);
  EXPECT_EQ(first->data, data);
  EXPECT_EQ(first->capacity, 4);
  EXPECT_EQ(first->used, 4);
  EXPECT_EQ(Bytes(6), "abcd");
}

// Only creation fills storage. Growing type 6 from 4 to 7 keeps `abcd` and leaves three fresh
// bytes, so callers must not expect spaces there. The request for 0x10002 is cut to 16 bits and
// therefore shrinks the buffer to 2.
TEST_F(BufferSetTest, ResizeKeepsOldBytesOrCreates) {
  ASSERT_EQ(ResizeBuffer(&set, 12, 3), ZHG_OK) << "absent: created";
  EXPECT_EQ(Bytes(12), std::string(3, '\0'));
  ASSERT_EQ(CreateBuffer(&set, 6, 4), ZHG_OK);
  std::memcpy(Item(6)->data, "abcd", 4);
  Item(6)->used = 3;
  ASSERT_EQ(ResizeBuffer(&set, 6, 7), ZHG_OK);
  EXPECT_EQ(Bytes(6), std::string("abcd") + std::string(3, kFresh)) << "added part unfilled";
  EXPECT_EQ(Item(6)->used, 3);
  ASSERT_EQ(ResizeBuffer(&set, 6, 0x10002), ZHG_OK);
  EXPECT_EQ(Bytes(6), "ab");
  ASSERT_EQ(ResizeBuffer(&set, 18, 2), ZHG_OK);
  ASSERT_EQ(ResizeBuffer(&set, 18, 5), ZHG_OK);
  EXPECT_EQ(Bytes(18).size(), 120u);
  EXPECT_EQ(Types(), (std::vector<uint32_t>{12, 6, 18}));
}

// Order is not preserved: removing 6 from {6, 10, 12} moves 12 into slot 0. An index kept across a
// removal may therefore name another buffer.
TEST_F(BufferSetTest, RemoveMovesLastItemIntoTheGap) {
  for (uint32_t type : {6u, 10u, 12u}) ASSERT_EQ(CreateBuffer(&set, type, 8), ZHG_OK);
  ASSERT_EQ(RemoveBuffer(&set, 6), ZHG_OK);
  EXPECT_EQ(Types(), (std::vector<uint32_t>{12, 10}));
  EXPECT_EQ(RemoveBuffer(&set, 6), ZHG_BUF_E_ABSENT);
  ASSERT_EQ(RemoveBuffer(&set, 10), ZHG_OK);
  EXPECT_EQ(Types(), (std::vector<uint32_t>{12}));
  ASSERT_EQ(RemoveBuffer(&set, 12), ZHG_OK);
  EXPECT_EQ(set.count, 0);
  EXPECT_EQ(set.items, nullptr);
}

TEST_F(BufferSetTest, AbsentTypesAndUnusableSets) {
  BufferItem* item = nullptr;
  uint16_t capacity = 0;
  EXPECT_EQ(GetBuffer(&set, 6, &item, &capacity), ZHG_BUF_E_ABSENT) << "empty set";
  EXPECT_EQ(RemoveBuffer(&set, 6), ZHG_BUF_E_ABSENT) << "empty set";
  ASSERT_EQ(CreateBuffer(&set, 10, 1), ZHG_OK);
  EXPECT_EQ(GetBuffer(&set, 6, &item, &capacity), ZHG_BUF_E_ABSENT);
  EXPECT_EQ(RemoveBuffer(&set, 6), ZHG_BUF_E_ABSENT);
  EXPECT_EQ(GetBuffer(&set, 10, nullptr, &capacity), ZHG_BUF_E_INVALID_ARG);

  EXPECT_EQ(GetBuffer(nullptr, 6, &item, &capacity), ZHG_BUF_E_INVALID_ARG);
  EXPECT_EQ(CreateBuffer(nullptr, 6, 1), ZHG_BUF_E_INVALID_ARG);
  EXPECT_EQ(ResizeBuffer(nullptr, 6, 1), ZHG_BUF_E_INVALID_ARG);
  EXPECT_EQ(RemoveBuffer(nullptr, 6), ZHG_BUF_E_INVALID_ARG);

  // A set whose count claims items it has no array for is not touched.
  BufferSet broken = set;
  // The copy is shallow, so clearing its array pointer leaves `set` intact for teardown while the
  // copied count still says 1.
  broken.items = nullptr;
  EXPECT_EQ(GetBuffer(&broken, 10, &item, &capacity), ZHG_BUF_E_INVALID_ARG);
  EXPECT_EQ(CreateBuffer(&broken, 6, 1), ZHG_BUF_E_INVALID_ARG);
  EXPECT_EQ(ResizeBuffer(&broken, 6, 1), ZHG_BUF_E_INVALID_ARG);
  EXPECT_EQ(RemoveBuffer(&broken, 10), ZHG_BUF_E_INVALID_ARG);
}

// Decision: a type without element size gets no storage from the module;
// buffers of such types that the host made are found and removed as usual.
TEST_F(BufferSetTest, TypesWithoutElementSizeAreRefused) {
  for (uint32_t type : {0u, 19u, 24u, 0xFFFFFFFFu}) {
    EXPECT_EQ(CreateBuffer(&set, type, 4), ZHG_BUF_E_INVALID_ARG) << "type " << type;
    EXPECT_EQ(ResizeBuffer(&set, type, 4), ZHG_BUF_E_INVALID_ARG) << "type " << type;
  }
  EXPECT_EQ(heap.requests(), 0u);
  EXPECT_EQ(set.count, 0);
  AddHostItem(19, 5);
  void* data = set.items[0]->data;
  EXPECT_EQ(ResizeBuffer(&set, 19, 50), ZHG_BUF_E_INVALID_ARG);
  EXPECT_EQ(set.items[0]->data, data);
  EXPECT_EQ(set.items[0]->capacity, 5);
  // Finding and removing need no element size, so the host's item remains reachable although its
  // resize was refused.
  ASSERT_NE(Item(19), nullptr);
  ASSERT_EQ(RemoveBuffer(&set, 19), ZHG_OK);
}

// Decision: a full set (255 buffers) refuses another without allocating.
TEST_F(BufferSetTest, FullSetRefusesAnotherBuffer) {
  // These ids start at 1000 to stay clear of types 6 and 10, which the test adds itself.
  for (uint32_t i = 0; i < 254; ++i) AddHostItem(1000 + i, 1);
  ASSERT_EQ(CreateBuffer(&set, 6, 1), ZHG_OK) << "the 255th still fits";
  uint64_t requests = heap.requests();
  EXPECT_EQ(CreateBuffer(&set, 10, 1), ZHG_BUF_E_NO_MEMORY);
  EXPECT_EQ(ResizeBuffer(&set, 10, 1), ZHG_BUF_E_NO_MEMORY);
  EXPECT_EQ(heap.requests(), requests);
  EXPECT_EQ(set.count, 255);
  EXPECT_EQ(set.items[254]->type, 6u);
  ASSERT_EQ(ResizeBuffer(&set, 6, 2), ZHG_OK) << "existing buffers still resize";
}

TEST_F(BufferSetTest, NullSlotsAreSkipped) {
  ASSERT_EQ(CreateBuffer(&set, 6, 1), ZHG_OK);
  ASSERT_EQ(CreateBuffer(&set, 10, 1), ZHG_OK);
  BufferItem* first = set.items[0];
  // The pointer is kept in `first` and put back at the end, because teardown reads the type
  // through slot 0 and has to free this item.
  set.items[0] = nullptr;
  EXPECT_NE(Item(10), nullptr);
  EXPECT_EQ(Item(6), nullptr);
  set.items[0] = first;
}

// Every allocation of an add fails once, through CreateBuffer and through
// ResizeBuffer of an absent type, into an empty and a filled set: the set
// stays exactly as it was and nothing leaks.
TEST_F(BufferSetTest, EveryFailedAddLeavesTheSetAsItWas) {
  for (auto add : {&CreateBuffer, &ResizeBuffer}) {
    for (unsigned filled : {0u, 2u}) {
      while (set.count < filled) ASSERT_EQ(CreateBuffer(&set, 6 + set.count, 1), ZHG_OK);
      // Fails the first, second, then third request until the add succeeds at n = 4. The limit of
      // 3 on failing rounds stops the loop if an add never succeeds.
      for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE((add == &CreateBuffer ? "create" : "resize") + std::string(", filled ") +
                     std::to_string(filled) + ", failing allocation " + std::to_string(n));
        BufferItem** items = set.items;
        std::vector<uint32_t> types = Types();
        size_t blocks = heap.LiveBlocks();
        heap.FailNth(n);
        uint32_t result = add(&set, 12, 16);
        // Has to come before the checks: removing type 12 from a filled set shrinks the array,
        // which is itself a request that could fail.
        heap.NeverFail();
        if (result == ZHG_OK) {
          EXPECT_EQ(n, 4u) << "item, storage and array";
          EXPECT_EQ(Bytes(12), std::string(16, '\0'));
          ASSERT_EQ(RemoveBuffer(&set, 12), ZHG_OK);
          break;
        }
        ASSERT_LE(n, 3u);
        EXPECT_EQ(result, ZHG_BUF_E_NO_MEMORY);
        EXPECT_EQ(set.items, items);
        EXPECT_EQ(Types(), types);
        EXPECT_EQ(heap.LiveBlocks(), blocks);
      }
    }
    while (set.count != 0) ASSERT_EQ(RemoveBuffer(&set, set.items[0]->type), ZHG_OK);
  }
}

TEST_F(BufferSetTest, FailedResizeKeepsStorageAndCapacity) {
  ASSERT_EQ(CreateBuffer(&set, 6, 4), ZHG_OK);
  std::memcpy(Item(6)->data, "abcd", 4);
  void* data = Item(6)->data;
  heap.FailNth(1);
  EXPECT_EQ(ResizeBuffer(&set, 6, 400), ZHG_BUF_E_NO_MEMORY);
  EXPECT_EQ(Item(6)->data, data);
  EXPECT_EQ(Bytes(6), "abcd");
}

// An out-of-memory result here does not mean the buffer is still present. Item and storage are
// gone and the count is lowered; only the array keeps its old size. A caller that repeats the
// removal would get the absent code.
TEST_F(BufferSetTest, FailedShrinkAfterRemovalKeepsTheRemoval) {
  for (uint32_t type : {6u, 10u, 12u}) ASSERT_EQ(CreateBuffer(&set, type, 8), ZHG_OK);
  BufferItem** items = set.items;
  size_t blocks = heap.LiveBlocks();
  heap.FailNth(1);
  EXPECT_EQ(RemoveBuffer(&set, 6), ZHG_BUF_E_NO_MEMORY);
  EXPECT_EQ(set.items, items) << "old, larger array kept";
  EXPECT_EQ(Types(), (std::vector<uint32_t>{12, 10}));
  EXPECT_EQ(heap.LiveBlocks(), blocks - 2) << "item and storage released";
  // From here on requests keep failing, yet removing the last buffer succeeds because the array is
  // then freed instead of resized.
  heap.FailFrom(1);
  ASSERT_EQ(RemoveBuffer(&set, 10), ZHG_BUF_E_NO_MEMORY);
  EXPECT_EQ(RemoveBuffer(&set, 12), ZHG_OK) << "the last removal allocates nothing";
  EXPECT_EQ(set.items, nullptr);
}

}  // namespace
}  // namespace zhg
