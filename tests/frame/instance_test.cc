// Instance lifecycle and parameters: Open's argument checks and clean
// failure, the liveness guard, the two parameters, Reset and Close in every
// state.
#include <gtest/gtest.h>

#include <cstring>

#include "frame/buffer_set.h"
#include "frame/instance.h"
#include "pipeline/process_step.h"
#include "test_host.h"

namespace {

using testhost::Gb;
using testhost::TestHeap;
using testhost::TestHost;

// Runs the instance operations against a test heap and a test host, and checks statuses, stored
// parameters, the state field and the heap's count of live blocks. Most tests build an Opened: its
// constructor opens an instance, and its destructor closes it, empties the buffer set and then
// requires an empty heap without recorded errors, so each such test is a leak check too. Tests of
// a failing Open and of the guard use a bare heap instead. A test that closes the instance itself
// must null the pointer, or the destructor closes it again.
struct Opened {
  TestHeap heap;
  TestHost host;
  PreprocessorInstance* instance = nullptr;
  BufferSet buffers{};

  explicit Opened(uint32_t mode = 0) {
    buffers.heap = heap.handle();
    InputDescriptor d = host.Descriptor(mode);
    // The descriptor is a local that dies with this constructor, so later Process calls rely on
    // Open having copied it.
    EXPECT_EQ(zhg::Open(heap.handle(), 0, &d, host.Context(), &instance), ZHG_OK);
  }
  ~Opened() {
    // Close is not given the buffer set, so the items are removed separately; only then can the
    // live block count reach 0.
    if (instance != nullptr) zhg::Close(instance);
    while (buffers.count != 0) zhg::RemoveBuffer(&buffers, buffers.items[0]->type);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    EXPECT_TRUE(heap.errors().empty());
  }
  uint16_t Get(uint32_t id) {
    // The value starts as 0xBEEF, which no test expects, so a GetParam that returns ZHG_OK without
    // writing shows up in the caller's comparison.
    ParamValue p{id, 0xBEEF, 0};
    EXPECT_EQ(zhg::GetParam(instance, &p), ZHG_OK);
    return p.value;
  }
  // Hands the status back unchecked, unlike Get, because the tables also try values that must be
  // refused.
  uint32_t Set(uint32_t id, uint16_t value) {
    ParamValue p{id, value, 0};
    return zhg::SetParam(instance, &p);
  }
  uint32_t Process() { return zhg::Process(instance, &buffers); }
  // Gives "" when the set has no text buffer. The length comes from used, so the data needs no
  // terminating NUL.
  std::string Text() {
    BufferItem* item = nullptr;
    uint16_t capacity = 0;
    if (zhg::GetBuffer(&buffers, ZHG_BUFFER_TEXT, &item, &capacity) != ZHG_OK) return "";
    return std::string(static_cast<const char*>(item->data), item->used);
  }
  // One leftover among the four is enough for true, so a false result shows that Reset or Process
  // cleared them all.
  bool Pending() {
    return instance->expandedText != nullptr || instance->tokens.head != nullptr ||
           instance->emitPos != 0 || instance->tagShift != 0;
  }
};

// ---- Open ------------------------------------------------------------------

TEST(OpenTest, RefusesUnusableInputDescriptions) {
  struct Case {
    const char* name;
    bool nullInput;
    uint32_t mode;
    bool nullRead;
    bool nullHeap;
    uint32_t expected;
  };
  const Case cases[] = {
      {"no descriptor", true, 0, false, false, ZHG_E_INVALID_ARG},
      {"mode 2", false, 2, false, false, ZHG_E_INVALID_ARG},
      {"mode 0 without ReadCallback", false, 0, true, false, ZHG_E_INVALID_ARG},
      {"mode 1 without ReadCallback", false, 1, true, false, ZHG_E_INVALID_ARG},
      {"heap handle 0", false, 0, false, true, ZHG_E_FAILED},
  };
  for (const Case& c : cases) {
    TestHeap heap;
    TestHost host;
    // The mode 2 case starts from a valid mode 0 descriptor and gets its mode on the next line, so
    // the mode is all that is wrong with it.
    InputDescriptor d = host.Descriptor(c.mode == 2 ? 0 : c.mode);
    d.mode = c.mode;
    // ReadCallback is a single pointer wide, so clearing mode0 leaves the mode 1 case without a
    // callback as well.
    if (c.nullRead) d.read.mode0 = nullptr;
    auto* out = reinterpret_cast<PreprocessorInstance*>(&heap);  // must be overwritten
    uint32_t status = zhg::Open(c.nullHeap ? nullptr : heap.handle(), 0,
                                c.nullInput ? nullptr : &d, host.Context(), &out);
    EXPECT_EQ(status, c.expected) << c.name;
    EXPECT_EQ(out, nullptr) << c.name;
    EXPECT_EQ(heap.LiveBlocks(), 0u) << c.name;
  }
  // Without a place for the instance nothing is created.
  TestHeap heap;
  TestHost host;
  InputDescriptor d = host.Descriptor(0);
  EXPECT_EQ(zhg::Open(heap.handle(), 0, &d, host.Context(), nullptr), ZHG_E_INVALID_ARG);
  // Counts requests rather than live blocks: the null argument must be refused before the heap is
  // asked for anything, not cleaned up afterwards.
  EXPECT_EQ(heap.requests(), 0u);
}

TEST(OpenTest, StartsReadyWithDefaultParametersAndCopiesTheDescriptor) {
  for (uint32_t mode : {0u, 1u}) {
    Opened o(mode);
    ASSERT_NE(o.instance, nullptr);
    EXPECT_EQ(o.instance->state, zhg::StateReady);
    // 0xFFF9 is 0xFFFF with the bits of value 2 and 4 clear.
    EXPECT_EQ(o.Get(ZHG_PARAM_RECORD_FILTER), 0xFFF9);
    EXPECT_EQ(o.Get(ZHG_PARAM_READING_MODE), 1);
    EXPECT_EQ(o.instance->input.mode, mode);
    EXPECT_EQ(o.instance->callbackContext, o.host.Context());
    EXPECT_FALSE(o.Pending());
  }
}

// Every allocation of Open fails once in turn: Open either fails cleanly
// (nothing left, null instance) or yields an instance that works.
TEST(OpenTest, FailsCleanlyAtEveryAllocation) {
  // There is no fixed count of allocations. If Open made 5, rounds 1 to 5 would each fail one, and
  // round 6 would inject nothing and end the loop.
  for (uint64_t k = 1;; ++k) {
    TestHeap heap;
    TestHost host;
    host.reader.Data(Gb("你好。"));
    InputDescriptor d = host.Descriptor(0);
    PreprocessorInstance* instance = nullptr;
    heap.FailNth(k);
    uint32_t status = zhg::Open(heap.handle(), 0, &d, host.Context(), &instance);
    bool injected = heap.failures() != 0;
    // Failures are switched off before Process and Close run, so only Open's own allocations are
    // put to the test.
    heap.NeverFail();
    if (status != ZHG_OK) {
      EXPECT_EQ(status, ZHG_E_FAILED) << "allocation " << k;
      EXPECT_EQ(instance, nullptr) << "allocation " << k;
      EXPECT_EQ(heap.LiveBlocks(), 0u) << "allocation " << k;
    } else {
      BufferSet buffers{};
      buffers.heap = heap.handle();
      uint32_t first = zhg::Process(instance, &buffers);
      // An Open that got over the failed allocation may still leave the first Process reporting
      // ZHG_E_FAILED. Close must work and release everything in either case.
      EXPECT_TRUE(first == ZHG_OK || first == ZHG_E_FAILED) << "allocation " << k;
      EXPECT_EQ(zhg::Close(instance), ZHG_OK);
      while (buffers.count != 0) zhg::RemoveBuffer(&buffers, buffers.items[0]->type);
      EXPECT_EQ(heap.LiveBlocks(), 0u) << "allocation " << k;
    }
    EXPECT_TRUE(heap.errors().empty()) << "allocation " << k;
    // The test for the end comes after the checks, so the round without a failure is verified like
    // the others.
    if (!injected) break;
  }
}

// ---- The liveness guard ------------------------------------------------------

TEST(GuardTest, OperationsRefuseAPointerNotFromOpen) {
  EXPECT_EQ(zhg::Close(nullptr), ZHG_E_NO_INSTANCE);
  TestHeap heap;
  PreprocessorInstance fake;
  std::memset(&fake, 0, sizeof fake);
  fake.heap = heap.handle();
  // With a real heap handle and a working state, the record must still be refused: these two
  // fields alone do not make an instance.
  fake.state = zhg::StateWorking;
  PreprocessorInstance before = fake;
  // Mode 4 is a valid value, so SetParam has no reason to refuse other than the instance. GetParam
  // must leave the 4 in place.
  ParamValue p{ZHG_PARAM_READING_MODE, 4, 0};
  BufferSet buffers{};
  buffers.heap = heap.handle();
  // The cast gives both list elements the same type; a bare nullptr would keep the compiler from
  // deducing the list.
  for (PreprocessorInstance* instance : {static_cast<PreprocessorInstance*>(nullptr), &fake}) {
    EXPECT_EQ(zhg::Close(instance), ZHG_E_NO_INSTANCE);
    EXPECT_EQ(zhg::GetParam(instance, &p), ZHG_E_NO_INSTANCE);
    EXPECT_EQ(zhg::SetParam(instance, &p), ZHG_E_NO_INSTANCE);
    EXPECT_EQ(zhg::ResetParam(instance, ZHG_PARAM_READING_MODE), ZHG_E_NO_INSTANCE);
    EXPECT_EQ(zhg::ResetMode(instance), ZHG_E_NO_INSTANCE);
    EXPECT_EQ(zhg::Reset(instance, 1), ZHG_E_NO_INSTANCE);
    EXPECT_EQ(zhg::Process(instance, &buffers), ZHG_E_NO_INSTANCE);
  }
  EXPECT_EQ(std::memcmp(&fake, &before, sizeof fake), 0);
  EXPECT_EQ(p.value, 4);
  EXPECT_EQ(buffers.count, 0);
  EXPECT_EQ(heap.requests(), 0u);
}

TEST(GuardTest, ParameterRecordMustBeGiven) {
  Opened o;
  EXPECT_EQ(zhg::GetParam(o.instance, nullptr), ZHG_E_INVALID_ARG);
  EXPECT_EQ(zhg::SetParam(o.instance, nullptr), ZHG_E_INVALID_ARG);
}

// ---- Parameters ------------------------------------------------------------------

TEST(ParamTest, SetParamTable) {
  struct Case {
    uint32_t id;
    uint16_t value;
    uint32_t status;
    uint16_t mask;  // parameter 129 afterwards
    uint16_t mode;  // parameter 135 afterwards
  };
  // For parameter 129 only the bit of value 2 gets through: 0xFFF9 with it set is 0xFFFB. So
  // 0xFFFF gives 0xFFFB, with the bit of value 4 still clear, and 0xFFFD, which lacks the bit of
  // value 2, gives 0xFFF9. For parameter 135, 0x8001 has the low byte of a valid mode and must
  // still be refused, so the whole 16 bits count.
  const Case cases[] = {
      {129, 2, ZHG_OK, 0xFFFB, 1},
      {129, 1, ZHG_OK, 0xFFF9, 1},
      {129, 0xFFFF, ZHG_OK, 0xFFFB, 1},
      {129, 0xFFFD, ZHG_OK, 0xFFF9, 1},
      {135, 4, ZHG_OK, 0xFFF9, 4},
      {135, 2, ZHG_OK, 0xFFF9, 2},
      {135, 5, ZHG_E_INVALID_ARG, 0xFFF9, 1},
      {135, 0, ZHG_E_INVALID_ARG, 0xFFF9, 1},
      {135, 0xFFFF, ZHG_E_INVALID_ARG, 0xFFF9, 1},  // -1
      {135, 0x8001, ZHG_E_INVALID_ARG, 0xFFF9, 1},
      {7, 1, ZHG_E_UNSUPPORTED, 0xFFF9, 1},
  };
  for (const Case& c : cases) {
    // A new instance for each row keeps rows independent, which is why a refused mode leaves the
    // default 1 and not the mode of the row before.
    Opened o;
    EXPECT_EQ(o.Set(c.id, c.value), c.status) << "id " << c.id << " value " << c.value;
    EXPECT_EQ(o.Get(129), c.mask) << "id " << c.id << " value " << c.value;
    EXPECT_EQ(o.Get(135), c.mode) << "id " << c.id << " value " << c.value;
  }
}

TEST(ParamTest, UnknownIdsChangeNothing) {
  Opened o;
  ParamValue p{136, 0x1234, 0};
  EXPECT_EQ(zhg::GetParam(o.instance, &p), ZHG_E_UNSUPPORTED);
  EXPECT_EQ(p.value, 0x1234);
  EXPECT_EQ(zhg::ResetParam(o.instance, 0), ZHG_E_UNSUPPORTED);
  EXPECT_EQ(o.Get(129), 0xFFF9);
  EXPECT_EQ(o.Get(135), 1);
}

TEST(ParamTest, ResetParamAndResetMode) {
  Opened o;
  ASSERT_EQ(o.Set(129, 2), ZHG_OK);
  ASSERT_EQ(o.Set(135, 3), ZHG_OK);
  EXPECT_EQ(zhg::ResetParam(o.instance, 129), ZHG_OK);
  EXPECT_EQ(o.Get(129), 0xFFF9);
  // Mode 3 survives the reset of 129, so ResetParam touches just the parameter it names.
  EXPECT_EQ(o.Get(135), 3);
  EXPECT_EQ(zhg::ResetMode(o.instance), ZHG_OK);
  EXPECT_EQ(o.Get(135), 1);
  ASSERT_EQ(o.Set(135, 4), ZHG_OK);
  EXPECT_EQ(zhg::ResetParam(o.instance, 135), ZHG_OK);
  EXPECT_EQ(o.Get(135), 1);
}

// Reading mode 4 reaches the scanner: lines become units of their own. How
// many segments two lines give shows the scanner's mode: ResetMode changes
// only the stored mode, ResetParam(135) also the scanner's.
TEST(ParamTest, ReadingModeFourSwitchesTheScannerToLines) {
  auto segments = [](void (*setup)(Opened&)) {
    Opened o;
    o.host.reader.Data(Gb("甲乙\n丙丁\n"));
    // The setup runs before the first Process call, so the mode is in place before input is read.
    setup(o);
    int n = 0;
    // The bound of 20 keeps the test from hanging if Process never stops returning ZHG_OK.
    for (int i = 0; i < 20; ++i) {
      uint32_t s = o.Process();
      if (s == ZHG_OK) ++n;
      if (s != ZHG_OK) break;
    }
    return n;
  };
  int plain = segments([](Opened&) {});
  int lines = segments([](Opened& o) { EXPECT_EQ(o.Set(135, 4), ZHG_OK); });
  int afterResetMode = segments([](Opened& o) {
    o.Set(135, 4);
    zhg::ResetMode(o.instance);
  });
  int afterResetParam = segments([](Opened& o) {
    o.Set(135, 4);
    zhg::ResetParam(o.instance, 135);
  });
  EXPECT_EQ(plain, 1);
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(afterResetMode, 2);
  EXPECT_EQ(afterResetParam, 1);
}

// ---- Reset and Close in every state --------------------------------------------

// Reading mode 3 gives one segment per unit of expansion, so after the
// first Process call text and tokens of the chunk are still pending.
void EnterWorkingWithPendingText(Opened& o) {
  o.host.reader.Data(Gb("中文的句子有很多词。"));
  // A failing ASSERT returns from this helper only, and the calling test carries on.
  ASSERT_EQ(o.Set(135, 3), ZHG_OK);
  ASSERT_EQ(o.Process(), ZHG_OK);
  ASSERT_EQ(o.instance->state, zhg::StateWorking);
  ASSERT_TRUE(o.instance->tokens.head != nullptr);
  ASSERT_NE(o.instance->expandedText, nullptr);
}

TEST(ResetTest, InReadyStateDoesNothing) {
  Opened o;
  ASSERT_EQ(o.Set(135, 4), ZHG_OK);
  // Even with flag 1 the mode stays 4 here, whereas the same call in the working state puts it
  // back to 1.
  EXPECT_EQ(zhg::Reset(o.instance, 1), ZHG_OK);
  EXPECT_EQ(o.instance->state, zhg::StateReady);
  EXPECT_EQ(o.Get(135), 4);
}

TEST(ResetTest, InWorkingStateDropsPendingWorkAndTheMode) {
  for (uint32_t flag : {0u, 1u}) {
    Opened o;
    EnterWorkingWithPendingText(o);
    EXPECT_EQ(zhg::Reset(o.instance, flag), ZHG_OK);
    EXPECT_EQ(o.instance->state, zhg::StateReady);
    EXPECT_FALSE(o.Pending());
    // The helper set mode 3: flag 0 keeps it, and flag 1 restores the default 1.
    EXPECT_EQ(o.Get(135), flag != 0 ? 1 : 3) << "flag " << flag;
    // The instance reads fresh input afterwards.
    o.host.reader.Data(Gb("好。"));
    EXPECT_EQ(o.Process(), ZHG_OK);
    // The dropped sentence does not contain this character, so "hao3" can only come from the fresh
    // input.
    EXPECT_NE(o.Text().find("hao3"), std::string::npos) << o.Text();
  }
}

TEST(ResetTest, InFinishingStateDropsPendingWork) {
  Opened o;
  EnterWorkingWithPendingText(o);
  // The finishing state is entered after records-only output; here it is
  // set directly over pending work, which Reset must release.
  o.instance->state = zhg::StateFinishing;
  EXPECT_EQ(zhg::Reset(o.instance, 0), ZHG_OK);
  EXPECT_EQ(o.instance->state, zhg::StateReady);
  EXPECT_FALSE(o.Pending());
  EXPECT_EQ(o.Get(135), 3);
}

TEST(ProcessStateTest, FinishingStateEndsWithRecordsDone) {
  Opened o;
  EnterWorkingWithPendingText(o);
  o.instance->state = zhg::StateFinishing;
  // Process does not go on with the pending tokens in this state: it drops them, reports the end
  // and leaves the instance ready.
  EXPECT_EQ(o.Process(), ZHG_S_RECORDS_DONE);
  EXPECT_EQ(o.instance->state, zhg::StateReady);
  EXPECT_FALSE(o.Pending());
}

TEST(CloseTest, ReleasesEverythingInEveryState) {
  for (uint32_t state : {zhg::StateReady, zhg::StateWorking, zhg::StateFinishing}) {
    Opened o;
    if (state != zhg::StateReady) {
      EnterWorkingWithPendingText(o);
      o.instance->state = state;
    }
    EXPECT_EQ(zhg::Close(o.instance), ZHG_OK) << "state " << state;
    // Stops the destructor from closing the instance a second time.
    o.instance = nullptr;
    // ~Opened checks that nothing is left.
  }
}

}  // namespace
