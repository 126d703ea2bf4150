// The entry points and the interface table, called in-process over the test
// heap. The module-info record is read at the byte offsets the host uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_host.h"
#include "zhg_nrmpp.h"

namespace {

// Uses the module as a host would: it reads the info record as raw bytes, asks for the interface
// table and then runs a whole session through the table's slots. The fill byte marks memory that
// the module must leave alone, both inside the string fields and past the record. The session goes
// from a refused Open through parameters, Process, Reset and Close to releasing the buffers by
// hand, and ends with the heap empty.
constexpr unsigned char kHostFill = 0xAA;

// Reads the low byte first, so bytes 0x11 0x00 give 17. The caller must keep offset + 1 inside the
// vector.
uint16_t U16At(const std::vector<unsigned char>& bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

TEST(ModuleInfoTest, WritesTheFieldsAndOnlyTheStringsWithTheirNul) {
  // The 16 bytes beyond the 1708 of the record catch a write past its end.
  std::vector<unsigned char> bytes(1708 + 16, kHostFill);
  mif_getModInfo(reinterpret_cast<ModuleInfo*>(bytes.data()));
  // Attribute strings sit at the attribute's start plus 2 and plus 258: 836 gives 838 and 1094,
  // 1126 gives 1128 and 1384, 1416 gives 1418 and 1674.
  const struct {
    size_t offset;
    size_t width;
    std::string text;
  } strings[] = {
      {4, 256, "nrmpp_GetInterface"},
      {260, 256, "Mandarin Chinese GB Standard Preprocessor"},
      {516, 32, "pp/nrm/zhg"},
      {548, 256, "Mandaris Chinese GB"},
      {804, 32, "zhg"},
      {838, 256, "Preprocessor"},
      {1094, 32, "pp"},
      {1128, 256, "Standard"},
      {1384, 32, "nrm"},
      {1418, 256, ""},
      {1674, 32, ""},
  };
  for (const auto& s : strings) {
    const char* at = reinterpret_cast<const char*>(&bytes[s.offset]);
    EXPECT_EQ(std::string(at, s.text.size()), s.text) << "at " << s.offset;
    EXPECT_EQ(bytes[s.offset + s.text.size()], 0) << "NUL after " << s.text;
    // The rest of the field must still hold the fill, so the strings may not be padded with zeros
    // to their full width.
    for (size_t i = s.text.size() + 1; i < s.width; ++i) {
      ASSERT_EQ(bytes[s.offset + i], kHostFill) << "byte " << i << " of the field at " << s.offset;
    }
  }
  const struct {
    size_t offset;
    uint16_t value;
  } words[] = {{0, 1}, {2, 0}, {836, 17}, {1126, 1}, {1416, 0}, {1706, 0xFFFF}};
  for (const auto& w : words) EXPECT_EQ(U16At(bytes, w.offset), w.value) << "at " << w.offset;
  for (size_t i = 1708; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], kHostFill) << "past the record";
  // A null record is allowed; the call only has to return.
  mif_getModInfo(nullptr);
}

TEST(InterfaceTest, OnlyTheLowByteOfTheVersionCounts) {
  const InterfaceTable* first = nullptr;
  ASSERT_EQ(nrmpp_GetInterface(0, &first), ZHG_OK);
  ASSERT_NE(first, nullptr);
  // 0x101 ends in byte 1 and 0xFFFFFF00 in byte 0, so both are accepted, while 0x1FF ends in 255
  // and is refused.
  const struct {
    uint32_t version;
    uint32_t result;
  } cases[] = {{0, ZHG_OK},        {1, ZHG_OK},           {0x101, ZHG_OK},
               {0xFFFFFF00, ZHG_OK}, {2, ZHG_E_UNSUPPORTED}, {255, ZHG_E_UNSUPPORTED},
               {0x1FF, ZHG_E_UNSUPPORTED}};
  for (const auto& c : cases) {
    // The address only serves as a recognizable value and is never dereferenced. A refused version
    // must leave it in place, and an accepted one must give the same table as the first call.
    auto* sentinel = reinterpret_cast<const InterfaceTable*>(&c);
    const InterfaceTable* table = sentinel;
    EXPECT_EQ(nrmpp_GetInterface(c.version, &table), c.result) << "version " << c.version;
    EXPECT_EQ(table, c.result == ZHG_OK ? first : sentinel) << "version " << c.version;
  }
  EXPECT_EQ(nrmpp_GetInterface(1, nullptr), ZHG_E_INVALID_ARG);
}

TEST(InterfaceTest, EmptySlotsAreNull) {
  const InterfaceTable* table = nullptr;
  ASSERT_EQ(nrmpp_GetInterface(1, &table), ZHG_OK);
  void* slots[14];
  static_assert(sizeof slots == sizeof *table, "fourteen pointer-sized slots");
  // Copying the table into plain pointers lets the slots be checked by number, the unnamed ones
  // included.
  std::memcpy(slots, table, sizeof slots);
  for (int i = 0; i < 14; ++i) {
    bool empty = i <= 3 || i == 7 || i == 8;
    EXPECT_EQ(slots[i] == nullptr, empty) << "slot " << i;
  }
}

// Each operation slot reaches its own operation.
TEST(InterfaceTest, SlotsReachTheirOperations) {
  testhost::TestHeap heap;
  testhost::TestHost host;
  host.reader.Data(testhost::Gb("你好。")).End();
  const InterfaceTable* t = nullptr;
  ASSERT_EQ(nrmpp_GetInterface(1, &t), ZHG_OK);

  InputDescriptor bad = host.Descriptor(0);
  bad.mode = 2;
  // Starts as a non-null pointer, so the null check below shows that Open cleared it.
  PreprocessorInstance* instance = reinterpret_cast<PreprocessorInstance*>(&bad);
  EXPECT_EQ(t->Open(heap.handle(), 0, &bad, host.Context(), &instance), ZHG_E_INVALID_ARG);
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(t->Close(nullptr), ZHG_E_NO_INSTANCE);

  InputDescriptor input = host.Descriptor(0);
  ASSERT_EQ(t->Open(heap.handle(), 0, &input, host.Context(), &instance), ZHG_OK);
  ASSERT_NE(instance, nullptr);
  ParamValue mode{ZHG_PARAM_READING_MODE, 4, 0};
  ParamValue mask{ZHG_PARAM_RECORD_FILTER, 2, 0};
  ParamValue read{ZHG_PARAM_READING_MODE, 0, 0};
  EXPECT_EQ(t->SetParam(instance, &mode), ZHG_OK);
  EXPECT_EQ(t->SetParam(instance, &mask), ZHG_OK);
  EXPECT_EQ(t->GetParam(instance, &read), ZHG_OK);
  EXPECT_EQ(read.value, 4);
  EXPECT_EQ(t->ResetMode(instance), ZHG_OK);
  EXPECT_EQ(t->GetParam(instance, &read), ZHG_OK);
  EXPECT_EQ(read.value, 1);
  read.id = ZHG_PARAM_RECORD_FILTER;
  // The mask set earlier is still 0xFFFB after ResetMode, which tells that slot from ResetParam.
  EXPECT_EQ(t->GetParam(instance, &read), ZHG_OK);
  EXPECT_EQ(read.value, 0xFFFB);
  EXPECT_EQ(t->ResetParam(instance, ZHG_PARAM_RECORD_FILTER), ZHG_OK);
  EXPECT_EQ(t->GetParam(instance, &read), ZHG_OK);
  EXPECT_EQ(read.value, 0xFFF9);
  EXPECT_EQ(t->ResetParam(instance, 7), ZHG_E_UNSUPPORTED);

  BufferSet set{};
  set.heap = heap.handle();
  uint32_t status = ZHG_OK;
  // At most 49 Process calls are made. If the input never ended, status would still be ZHG_OK and
  // the next check would fail instead of the loop hanging.
  int calls = 0;
  while (status == ZHG_OK && ++calls < 50) status = t->Process(instance, &set);
  EXPECT_TRUE(status == ZHG_S_INPUT_END || status == ZHG_S_RECORDS_DONE) << std::hex << status;
  EXPECT_GE(set.count, 4) << "text, annotation, counts and records";
  EXPECT_EQ(t->Reset(instance, 1), ZHG_OK);
  EXPECT_EQ(t->Close(instance), ZHG_OK);
  while (set.count != 0) {
    // Items go from the last to the first, and data before its item, because the pointer to data
    // is stored in the item. The array itself is freed after the loop.
    BufferItem* item = set.items[set.count - 1];
    heap.Free(item->data);
    heap.Free(item);
    --set.count;
  }
  heap.Free(set.items);
  EXPECT_EQ(heap.LiveBlocks(), 0u);
  EXPECT_TRUE(heap.errors().empty());
}

}  // namespace
