// The expansion pass over hand-built chunks: spans, the placing of controls,
// filler, the text block, clean failure for memory and for chunks whose
// expansion does not fit 16-bit positions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expand/expanders.h"
#include "frame/instance.h"
#include "pipeline/expansion_pass.h"
#include "test_host.h"

namespace {

using testhost::Gb;
using zhg::TokenRecord;

struct Tok {
  uint32_t kind;
  uint32_t outPos;
  uint32_t value;
};

class ExpansionPassTest : public testing::Test {
 protected:
  testhost::TestHeap heap;
  testhost::TestHost host;
  PreprocessorInstance* instance = nullptr;
  zhg::GrowText* scanned = nullptr;

  void SetUp() override {
    InputDescriptor d = host.Descriptor(0);
    ASSERT_EQ(zhg::Open(heap.handle(), 0, &d, host.Context(), &instance), ZHG_OK);
  }
  void TearDown() override {
    zhg::FreeText(&scanned);
    EXPECT_EQ(zhg::Close(instance), ZHG_OK);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    EXPECT_TRUE(heap.errors().empty());
  }
  // The chunk as the scanner hands it over: text and tokens.
  void Chunk(const std::string& text, const std::vector<Tok>& tokens) {
    zhg::FreeText(&scanned);
    scanned = zhg::NewText(heap.handle());
    ASSERT_EQ(zhg::AppendText(scanned, text.c_str()), 1);
    zhg::FreeTokenList(&instance->tokens, heap.handle());
    for (const Tok& t : tokens) {
      ASSERT_EQ(zhg::AppendToken(&instance->tokens, heap.handle(), t.kind, t.outPos, 0, t.outPos,
                                 0, t.value),
                0);
    }
  }
  std::vector<Tok> Placed() {
    std::vector<Tok> out;
    for (const TokenRecord* t = instance->tokens.head; t != nullptr; t = t->next) {
      if (t->kind != zhg::TkExpansion) out.push_back({t->kind, t->outPos, uint32_t(t->value)});
    }
    return out;
  }
  std::string Expanded() { return instance->expandedText; }
  std::string Annotation() { return instance->annotationText; }
};

bool operator==(const Tok& a, const Tok& b) {
  return a.kind == b.kind && a.outPos == b.outPos && a.value == b.value;
}
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{" << t.kind << " @" << t.outPos << " v" << t.value << "}";
}

// Scanner positions start at 100 here: every position is rebased to the
// chunk. A verbatim span keeps its inner controls at their distance, a span
// without expander adds nothing and its controls move to the running
// position.
TEST_F(ExpansionPassTest, SpansAndControlsAreRebasedIntoTheExpandedText) {
  Chunk("abcde12gh", {{zhg::TkUnitStart, 100, 0},
                      {zhg::TkRate, 100, 5},
                      {zhg::TkText, 100, zhg::TxVerbatimPlus},
                      {zhg::TkPitch, 103, 3},
                      {zhg::TkText, 105, zhg::TxDigits},
                      {zhg::TkMark, 106, 9},
                      {zhg::TkVerbatimBlock, 107, 1}});
  ASSERT_EQ(zhg::ExpandChunk(instance, scanned), 0);
  EXPECT_EQ(Expanded(), "abcdegh");
  EXPECT_EQ(Annotation(), "abcdegh");
  EXPECT_EQ(instance->expandedLength, 7u);
  EXPECT_EQ(instance->emitPos, 0);
  EXPECT_EQ(zhg::TextRemaining(scanned), 0);
  EXPECT_EQ(Placed(), (std::vector<Tok>{{zhg::TkUnitStart, 0, 0},
                                        {zhg::TkRate, 0, 5},
                                        {zhg::TkText, 0, zhg::TxVerbatimPlus},
                                        {zhg::TkPitch, 3, 3},
                                        {zhg::TkText, 5, zhg::TxDigits},
                                        {zhg::TkMark, 5, 9},
                                        {zhg::TkVerbatimBlock, 5, 1}}));
  EXPECT_EQ(instance->tokens.head->outLen, 7u);
}

// A control after text that expanded to nothing lies past the end of the
// expanded text: filler makes room for it in both texts.
TEST_F(ExpansionPassTest, FillerMakesRoomForAControlAtTheEnd) {
  Chunk("ab12", {{zhg::TkUnitStart, 0, 0},
                 {zhg::TkText, 0, zhg::TxVerbatimPlus},
                 {zhg::TkText, 2, zhg::TxDigits},
                 {zhg::TkBeep, 4, 3}});
  ASSERT_EQ(zhg::ExpandChunk(instance, scanned), 0);
  EXPECT_EQ(Expanded(), "ab~");
  EXPECT_EQ(Annotation(), "ab~");
  EXPECT_EQ(instance->tokens.tail->kind, zhg::TkBeep);
  EXPECT_EQ(instance->tokens.tail->outPos, 2u);
  EXPECT_EQ(instance->tokens.head->outLen, 3u);
}

// Later stages need a unit head at the emit position; a chunk without one
// gets it.
TEST_F(ExpansionPassTest, AChunkWithoutUnitHeadGetsOne) {
  Chunk("abc", {{zhg::TkText, 7, zhg::TxVerbatimPlus}, {zhg::TkRate, 8, 5}});
  ASSERT_EQ(zhg::ExpandChunk(instance, scanned), 0);
  EXPECT_EQ(Expanded(), "abc");
  EXPECT_EQ(Placed(), (std::vector<Tok>{{zhg::TkUnitStart, 0, 0},
                                        {zhg::TkText, 0, zhg::TxVerbatimPlus},
                                        {zhg::TkRate, 1, 5}}));
  EXPECT_EQ(instance->tokens.head->outLen, 3u);
}

// The Chinese expander takes the whole run across a control, so a word is
// not cut by it; the control keeps its place inside the run's expansion.
TEST_F(ExpansionPassTest, ChineseRunSpansFurtherChineseTokens) {
  std::string text = Gb("你好世界");
  Chunk(text, {{zhg::TkUnitStart, 0, 0},
               {zhg::TkText, 0, zhg::TxChinese},
               {zhg::TkRate, 4, 5},
               {zhg::TkText, 4, zhg::TxChinese}});
  ASSERT_EQ(zhg::ExpandChunk(instance, scanned), 0);
  std::string expanded = Expanded();
  EXPECT_NE(expanded.find("ni3hao3"), std::string::npos) << expanded;
  EXPECT_NE(expanded.find("shi4jie4"), std::string::npos) << expanded;
  EXPECT_EQ(Annotation().size(), expanded.size());
  EXPECT_EQ(instance->tokens.head->outPos, 0u);
  EXPECT_EQ(instance->tokens.head->outLen, expanded.size());
  const TokenRecord* rate = nullptr;
  for (const TokenRecord* t = instance->tokens.head; t != nullptr; t = t->next) {
    if (t->kind == zhg::TkRate) rate = t;
  }
  ASSERT_NE(rate, nullptr);
  EXPECT_EQ(rate->outPos, expanded.find("shi4"));
}

// The texts stay in the blocks the expanders wrote them to; once the chunk
// has gone out those blocks take the next chunk. A chunk spelled out gets
// one block holding both texts, which is released instead.
TEST_F(ExpansionPassTest, AnEmittedChunksBlocksTakeTheNextChunk) {
  Chunk("abcdef", {{zhg::TkUnitStart, 0, 0}, {zhg::TkText, 0, zhg::TxVerbatimPlus}});
  ASSERT_EQ(zhg::ExpandChunk(instance, scanned), 0);
  const char* const expandedBlock = instance->expandedText;
  const char* const annotationBlock = instance->annotationText;
  zhg::KeepChunkTexts(instance);
  EXPECT_EQ(instance->expandedText, nullptr);
  EXPECT_EQ(instance->annotationText, nullptr);

  Chunk("xyz", {{zhg::TkUnitStart, 0, 0}, {zhg::TkText, 0, zhg::TxVerbatimPlus}});
  const uint64_t requests = heap.requests();
  ASSERT_EQ(zhg::ExpandChunk(instance, scanned), 0);
  EXPECT_EQ(heap.requests(), requests) << "the texts took no new block";
  EXPECT_EQ(instance->expandedText, expandedBlock);
  EXPECT_EQ(instance->annotationText, annotationBlock);
  EXPECT_EQ(Expanded(), "xyz");
  EXPECT_EQ(Annotation(), "xyz");
  EXPECT_EQ(instance->expandedLength, 3u);
  zhg::KeepChunkTexts(instance);

  Chunk("ab", {{zhg::TkUnitStart, 0, 0}, {zhg::TkSpell, 0, 1}, {zhg::TkText, 0, zhg::TxVerbatimPlus}});
  ASSERT_EQ(zhg::ExpandChunk(instance, scanned), 0);
  EXPECT_EQ(instance->annotationText, instance->expandedText + instance->expandedLength + 1);
  EXPECT_EQ(Expanded().size(), instance->expandedLength);
  EXPECT_EQ(Annotation().size(), instance->expandedLength);
  zhg::KeepChunkTexts(instance);
  EXPECT_EQ(instance->expandedText, nullptr);

  Chunk("pq", {{zhg::TkUnitStart, 0, 0}, {zhg::TkText, 0, zhg::TxVerbatimPlus}});
  ASSERT_EQ(zhg::ExpandChunk(instance, scanned), 0);
  EXPECT_EQ(Expanded(), "pq");
  EXPECT_EQ(Annotation(), "pq");
  EXPECT_EQ(instance->expandedLength, 2u);
}

// A run of 30000 hanzi expands far beyond 65534 bytes: the chunk fails as a
// whole and leaves nothing pending, rather than positions that wrap.
TEST_F(ExpansionPassTest, ExpansionBeyondSixteenBitPositionsFails) {
  std::string text;
  for (int i = 0; i < 15000; ++i) text += Gb("庄");
  Chunk(text, {{zhg::TkUnitStart, 0, 0}, {zhg::TkText, 0, zhg::TxChinese}, {zhg::TkBeep, 29998, 1}});
  EXPECT_EQ(zhg::ExpandChunk(instance, scanned), -1);
  EXPECT_EQ(instance->expandedText, nullptr);
  EXPECT_EQ(instance->tokens.head, nullptr);
}

// Each allocation of the pass fails once in turn: the pass either succeeds
// with consistent texts or fails with nothing pending. The chunks go either
// dropped or emitted, when their blocks take the next chunk.
TEST_F(ExpansionPassTest, FailsCleanlyAtEveryAllocation) {
  for (int emitted = 0; emitted < 2; ++emitted) {
    for (uint64_t k = 1;; ++k) {
      const std::string name = (emitted ? "emitted, k " : "dropped, k ") + std::to_string(k);
      Chunk("abc" + Gb("你好") + "12", {{zhg::TkUnitStart, 0, 0},
                                        {zhg::TkText, 0, zhg::TxVerbatimPlus},
                                        {zhg::TkText, 3, zhg::TxChinese},
                                        {zhg::TkRate, 5, 5},
                                        {zhg::TkText, 7, zhg::TxDigits},
                                        {zhg::TkBeep, 9, 2}});
      uint64_t failuresBefore = heap.failures();
      heap.FailNth(k);
      int result = zhg::ExpandChunk(instance, scanned);
      bool injected = heap.failures() != failuresBefore;
      heap.NeverFail();
      if (result == 0) {
        ASSERT_NE(instance->expandedText, nullptr) << name;
        EXPECT_EQ(std::string(instance->expandedText).size(),
                  std::string(instance->annotationText).size())
            << name;
        EXPECT_EQ(instance->tokens.tail->kind, zhg::TkBeep) << name;
      } else {
        EXPECT_EQ(result, -1) << name;
        EXPECT_EQ(instance->expandedText, nullptr) << name;
        EXPECT_EQ(instance->tokens.head, nullptr) << name;
      }
      if (emitted) {
        zhg::FreeTokenList(&instance->tokens, heap.handle());
        zhg::KeepChunkTexts(instance);
      } else {
        zhg::DropPendingWork(instance);
      }
      if (!injected) break;
    }
  }
}

}  // namespace
