// The expansion pass over hand-built chunks: spans, the placing of controls,
// filler, the text block, clean failure for memory and for chunks whose
// expansion does not fit 16-bit positions.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "expand/expanders.h"
#include "frame/instance.h"
#include "pipeline/expansion_pass.h"
#include "scanner/scanner.h"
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

// Everything ExpandChunk leaves behind, readable: status, texts, the token
// list and the expansion records kept apart.
std::string Outcome(PreprocessorInstance* instance, int result) {
  std::string out = "status " + std::to_string(result);
  if (result != 0) return out + (instance->tokens.head == nullptr ? " clean" : " left tokens");
  out += " emit " + std::to_string(instance->emitPos) + "\n[" +
         std::string(instance->expandedText, instance->expandedLength) + "]\n[" +
         std::string(instance->annotationText) + "]\n";
  // An expansion token's value may point at the token it follows: it is
  // shown as that token's place in the list.
  std::vector<uintptr_t> listed;
  for (const TokenRecord* t = instance->tokens.head; t != nullptr; t = t->next) {
    listed.push_back(reinterpret_cast<uintptr_t>(t));
  }
  auto add = [&out, &listed](const TokenRecord* t) {
    out += std::to_string(t->kind) + " " + std::to_string(t->srcPos) + "+" +
           std::to_string(t->srcLen) + " @" + std::to_string(t->outPos) + "+" +
           std::to_string(t->outLen) + " v";
    if (t->kind == zhg::TkSwitchPreprocessor || t->kind == zhg::TkPronunciationTag) {
      out += reinterpret_cast<const char*>(t->value);
    } else if (t->kind == zhg::TkExpansion && t->value != 0) {
      size_t place = 0;
      while (place < listed.size() && listed[place] != t->value) ++place;
      out += "token " + (place < listed.size() ? std::to_string(place) : "elsewhere");
    } else {
      out += std::to_string(t->value);
    }
    out += "\n";
  };
  for (const TokenRecord* t = instance->tokens.head; t != nullptr; t = t->next) add(t);
  const zhg::ExpansionTokens& apart = instance->expansionsApart;
  out += "apart\n";
  for (uint32_t i = apart.start; i < apart.count; ++i) add(&apart.records[i]);
  return out;
}

// Both ways of the pass over one chunk, on two instances handed the same
// scanned text and tokens.
struct PassPair {
  testhost::TestHeap heap;
  testhost::TestHost host;
  PreprocessorInstance* fast = nullptr;
  PreprocessorInstance* plain = nullptr;
  zhg::GrowText* texts[2] = {nullptr, nullptr};

  PassPair() {
    InputDescriptor d = host.Descriptor(0);
    EXPECT_EQ(zhg::Open(heap.handle(), 0, &d, host.Context(), &fast), ZHG_OK);
    EXPECT_EQ(zhg::Open(heap.handle(), 0, &d, host.Context(), &plain), ZHG_OK);
  }
  ~PassPair() {
    for (zhg::GrowText*& text : texts) zhg::FreeText(&text);
    EXPECT_EQ(zhg::Close(fast), ZHG_OK);
    EXPECT_EQ(zhg::Close(plain), ZHG_OK);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
  }
  // The chunk is given as the scanner hands it over, text padded so that
  // every token starts inside it; apart keeps the expansion records apart.
  // Returns both outcomes.
  std::pair<std::string, std::string> Run(const std::string& text, const std::vector<Tok>& tokens,
                                          bool apart) {
    std::string outcome[2];
    PreprocessorInstance* instances[2] = {fast, plain};
    for (int i = 0; i < 2; ++i) {
      PreprocessorInstance* instance = instances[i];
      zhg::FreeText(&texts[i]);
      texts[i] = zhg::NewText(heap.handle());
      std::string padded = text;
      if (!tokens.empty() && tokens.back().outPos > tokens.front().outPos &&
          tokens.back().outPos - tokens.front().outPos >= padded.size()) {
        padded.resize(tokens.back().outPos - tokens.front().outPos + 1u, ' ');
      }
      EXPECT_EQ(zhg::AppendText(texts[i], padded.c_str()), 1);
      zhg::FreeTokenList(&instance->tokens, heap.handle());
      for (const Tok& t : tokens) {
        EXPECT_EQ(zhg::AppendPoolToken(&instance->tokens, &instance->tokenPool, heap.handle(),
                                       t.kind, t.outPos, 1, t.outPos, 0, t.value),
                  0);
      }
      zhg::ClearExpansionTokens(&instance->expansionsApart);
      if (apart) instance->lexicon->apart = &instance->expansionsApart;
      int result = i == 0 ? zhg::ExpandChunk(instance, texts[i])
                          : zhg::ExpandChunkPlain(instance, texts[i]);
      instance->lexicon->apart = nullptr;
      outcome[i] = Outcome(instance, result);
      zhg::FreeTokenList(&instance->tokens, heap.handle());
      zhg::KeepChunkTexts(instance);
    }
    return {outcome[0], outcome[1]};
  }
};

// The scanner's chunks of the corpus, with controls put in at random
// places (spelled reading among them): the pass gives what its plain loop
// gives, records kept apart or not.
TEST(ExpansionPassOracleTest, CorpusChunksGoAsThePlainLoopTakesThem) {
  std::ifstream in(ZHG_BENCH_CORPUS, std::ios::binary);
  const std::string corpus((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(corpus.size(), 100000u);
  static const char* const kControls[] = {"\x1b\\SPELL=ON\\", "\x1b\\SPELL=OFF\\", "\x1bR5",
                                          "\x1bI3", "\x1bH200", "\x1b\\MARK=7\\", "\x1bP4"};
  std::mt19937 random(11);
  std::string input;
  for (size_t at = 0; at < 400000 && at < corpus.size(); at += 40 + random() % 400) {
    input += corpus.substr(at, 40 + random() % 400);
    if (random() % 3 == 0) input += kControls[random() % (sizeof kControls / sizeof *kControls)];
  }
  // The scanner's chunks, taken once: text and tokens.
  struct Scanned {
    std::string text;
    std::vector<Tok> tokens;
  };
  std::vector<Scanned> chunks;
  {
    testhost::TestHeap heap;
    testhost::TestHost host;
    host.reader.Data(input).End();
    InputDescriptor d = host.Descriptor(0);
    PreprocessorInstance* instance = nullptr;
    ASSERT_EQ(zhg::Open(heap.handle(), 0, &d, host.Context(), &instance), ZHG_OK);
    zhg::GrowText* work = zhg::NewText(heap.handle());
    for (;;) {
      zhg::ClearText(work);
      zhg::ScanOutput out{work, &instance->tokens};
      int32_t scanned = zhg::Scan(instance->scanner, &out);
      ASSERT_GE(scanned, 0);
      Scanned chunk;
      chunk.text.assign(work->chars != nullptr ? work->chars + work->readPos : "",
                        zhg::TextRemaining(work));
      for (const TokenRecord* t = instance->tokens.head; t != nullptr; t = t->next) {
        if (t->kind == zhg::TkSwitchPreprocessor || t->kind == zhg::TkPronunciationTag ||
            t->kind == zhg::TkHostRecord) {
          continue;
        }
        chunk.tokens.push_back({t->kind, t->outPos, static_cast<uint32_t>(t->value)});
      }
      zhg::FreeTokenList(&instance->tokens, heap.handle());
      if (chunk.text.empty() && scanned == 0) break;
      chunks.push_back(chunk);
    }
    zhg::FreeText(&work);
    ASSERT_EQ(zhg::Close(instance), ZHG_OK);
  }
  ASSERT_GT(chunks.size(), 1000u);
  PassPair pair;
  size_t spelled = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    for (const Tok& t : chunks[i].tokens) spelled += t.kind == zhg::TkSpell && t.value == 1;
    const auto outcome = pair.Run(chunks[i].text, chunks[i].tokens, i % 2 == 0);
    ASSERT_EQ(outcome.first, outcome.second) << "chunk " << i;
  }
  EXPECT_GT(spelled, 10u);
}

// Random token lists over random text: every kind of span and control, at
// positions in order, out of order or past the text, with or without a
// unit head, the Chinese runs broken by controls.
TEST(ExpansionPassOracleTest, RandomTokenListsGoAsThePlainLoopTakesThem) {
  static const uint32_t kControlKinds[] = {zhg::TkRate, zhg::TkPitch, zhg::TkSpell,
                                           zhg::TkMark, zhg::TkBeep,  zhg::TkQuote};
  static const uint32_t kSubtypes[] = {
      zhg::TxChinese,       zhg::TxChinese,      zhg::TxAlphanumeric, zhg::TxAlphanumeric,
      zhg::TxDigits,        zhg::TxSymbols,      zhg::TxEmail,        zhg::TxWebAddress,
      zhg::TxWesternRegion, zhg::TxVerbatimPlus, zhg::TxBopomofo,     zhg::TxLookedUp,
      zhg::TxVerbatimTilde};
  const std::string pieces[] = {Gb("你好"), Gb("世界"), "abc", "12", " ", Gb("。"), "x@y.cn", "~"};
  std::mt19937 random(23);
  PassPair pair;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    for (int i = random() % 12; i >= 0; --i) text += pieces[random() % 8];
    std::vector<Tok> tokens;
    uint32_t pos = 200;
    if (random() % 4 != 0) tokens.push_back({zhg::TkUnitStart, pos, 0});
    for (int i = 1 + random() % 10; i > 0; --i) {
      const uint32_t step = random() % 5;
      pos += random() % 8 == 0 ? static_cast<uint32_t>(text.size()) + 3 : step;
      if (random() % 10 == 0 && pos > 203) pos -= 3;
      switch (random() % 4) {
        case 0: {
          const uint32_t kind = kControlKinds[random() % 6];
          const uint32_t value = kind == zhg::TkSpell ? static_cast<uint32_t>(random() % 2) : 5u;
          tokens.push_back({kind, pos, value});
          break;
        }
        case 1:
          tokens.push_back({zhg::TkVerbatimBlock, pos, 1});
          break;
        default:
          tokens.push_back({zhg::TkText, pos, kSubtypes[random() % 13]});
      }
    }
    const auto outcome = pair.Run(text, tokens, random() % 2 == 0);
    ASSERT_EQ(outcome.first, outcome.second) << "round " << round;
  }
}

}  // namespace
