/*
 * Checks how the next segment is cut from expanded text and its token list: where the length rules
 * cut, which controls end a segment or go alone, what state the rest inherits and what survives a
 * failed allocation. Load turns rows into a list and a pending text; Next makes one selection at
 * the emit position, describes and frees the chain and moves emit on by the length. Load leaves
 * the settings alone, so carried state and reading mode pass from case to case unless a test
 * resets them. Several tests send the same input through two routes and compare the results.
 */
#include "pipeline/segment_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_host.h"
#include "token_table.h"

namespace zhg {
namespace {

using testing_tables::Describe;
using testing_tables::kOutBase;
using testing_tables::kSrcBase;
using testing_tables::MakeList;
using testing_tables::Row;
using testing_tables::WellFormed;

// n bytes of fill with some bytes set.
std::string Text(uint32_t n, char fill, const std::vector<std::pair<uint32_t, char>>& bytes = {}) {
  std::string text(n, fill);
  // The index is not checked, so each offset must lie below n. Text(5, 'a', {{2, ','}}) gives
  // aa,aa.
  for (const auto& b : bytes) text[b.first] = b.second;
  return text;
}

size_t Count(const TokenRecord* t) {
  size_t n = 0;
  for (; t != nullptr; t = t->next) ++n;
  return n;
}

// The chain is kept as text because Next releases the tokens before it returns.
struct Segment {
  uint16_t length;
  std::string chain;
};

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override { settings = Settings{0, 0, 0, 1, kDefaultRecordMask, heap.handle(), nullptr}; }
  void TearDown() override {
    FreeTokenList(&list, heap.handle());
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "leaked blocks";
    EXPECT_TRUE(heap.errors().empty()) << heap.errors().front();
  }

  void Load(const std::vector<Row>& rows, const std::string& text) {
    // Releases what an earlier case left over, as many cases read only their first segment.
    FreeTokenList(&list, heap.handle());
    list = MakeList(heap.handle(), rows, static_cast<uint32_t>(text.size()));
    pending = text;
    emit = 0;
  }

  // One selection from the emit position, as the step makes it; the chain is
  // described and released.
  Segment Next() {
    uint16_t length = 0;
    TokenRecord* chain = nullptr;
    EXPECT_EQ(SelectSegment(&settings, &length, &chain, pending.c_str() + emit, &list), 0);
    EXPECT_TRUE(WellFormed(list));
    EXPECT_LE(emit + length, pending.size());
    Segment s{length, Describe(chain)};
    FreeTokenChain(chain, heap.handle());
    emit += length;
    return s;
  }

  // Every segment until text and tokens are used up.
  std::vector<Segment> All() {
    std::vector<Segment> out;
    // Either may run out first, since tokens can stand at the end of the text. The cap of 1000
    // turns a selection that makes no progress into the failure below instead of an endless loop.
    for (int i = 0; i < 1000 && (emit < pending.size() || list.head != nullptr); ++i) {
      out.push_back(Next());
    }
    EXPECT_TRUE(emit == pending.size() && list.head == nullptr) << "selection does not end";
    return out;
  }

  std::vector<uint16_t> Lengths() {
    std::vector<uint16_t> out;
    for (const Segment& s : All()) out.push_back(s.length);
    return out;
  }

  testhost::TestHeap heap;
  Settings settings;
  TokenList list{nullptr, nullptr};
  std::string pending;
  size_t emit = 0;
};

// ---- The weighted and plain rules ----------------------------------------------

struct CutCase {
  const char* name;
  uint32_t subtype;
  uint32_t size;
  std::vector<std::pair<uint32_t, char>> bytes;
  // Length of the first segment. ControlsBeyondTheHighLimitDoNotChangeTheSegment fills in 0 and
  // does not read it.
  uint16_t expected;
};

// A class has a weight per byte, and a segment may weigh 896: looked-up text at 1 gives 896 bytes,
// Western text at 2 gives 448, alphanumeric at 10 gives 89 and digits at 25 give 35, as 35 * 25 =
// 875 and a 36th byte would make 900.
TEST_F(SelectTest, WeightedAndPlainRulesCut) {
  const char kMark = 0x10;
  // With a clause mark past the low limit and a unit mark after it within reach, the cut falls on
  // that unit mark, as 805 after the comma at 800. With no clause mark it falls on the last unit
  // mark below the high limit, so of 700 and 950 it is 700. The plain class looks for blanks and
  // brackets: a comma at 800 and a blank at 801 cut after the blank, at 802.
  const std::vector<CutCase> cases = {
      {"300 looked-up bytes: one segment", TxLookedUp, 300, {}, 300},
      {"comma at 800, unit at 805", TxLookedUp, 1000, {{800, ','}, {805, kMark}}, 805},
      {"units at 850 and 900", TxLookedUp, 1000, {{850, kMark}, {900, kMark}}, 850},
      {"units at 700 and 950: backward from 895", TxLookedUp, 1000, {{700, kMark}, {950, kMark}}, 700},
      {"no unit at all: high limit", TxLookedUp, 1000, {}, 896},
      {"clause before the low limit is not seen", TxLookedUp, 1000, {{700, ','}, {850, kMark}}, 850},
      {"alphanumeric: search begins at 76", TxAlphanumeric, 200, {{76, ','}, {77, kMark}, {86, kMark}}, 77},
      {"alphanumeric: 75 lies before it", TxAlphanumeric, 200, {{75, ','}, {77, kMark}, {86, kMark}}, 86},
      {"digits weigh 25", TxDigits, 100, {}, 35},
      {"western comma without units: after it", TxWesternRegion, 1200, {{400, ','}}, 401},
      {"western comma, unit within the high limit", TxWesternRegion, 1200, {{400, ','}, {440, kMark}}, 440},
      {"western comma, unit beyond the high limit", TxWesternRegion, 1200, {{400, ','}, {460, kMark}}, 401},
      {"western comma, unit before it", TxWesternRegion, 1200, {{300, kMark}, {400, ','}}, 300},
      {"plain: comma and blank in phase 1", TxVerbatimTilde, 1000, {{800, ','}, {801, ' '}}, 802},
      {"plain: phase 1 begins at 767", TxVerbatimTilde, 1000, {{767, ','}, {768, ' '}}, 769},
      {"plain: comma without blank", TxVerbatimTilde, 1000, {{800, ','}, {850, ' '}}, 851},
      {"plain: blank in phase 2", TxVerbatimTilde, 1000, {{766, ':'}, {767, ' '}, {850, ' '}}, 851},
      {"plain: blank found backward", TxVerbatimTilde, 1000, {{500, '\t'}}, 501},
      {"plain: after a closing bracket", TxVerbatimTilde, 1000, {{700, ']'}}, 701},
      {"plain: before an opening bracket", TxVerbatimTilde, 1000, {{700, '['}}, 699},
      {"plain: neither", TxVerbatimTilde, 1000, {}, 896},
  };
  for (const CutCase& c : cases) {
    Load({{TkText, 0, c.subtype}}, Text(c.size, 'a', c.bytes));
    EXPECT_EQ(Next().length, c.expected) << c.name;
  }
}

TEST_F(SelectTest, RunsAddUpAcrossSubtypes) {
  // 200 looked-up bytes (200) then alphanumeric (10 per byte): the low limit
  // is reached 56 bytes into the second run, the high limit at 269.
  Load({{TkText, 0, TxLookedUp}, {TkText, 200, TxAlphanumeric}}, Text(600, 'a', {{250, 0x10}}));
  // No clause mark stands in this text, so the search runs back from 269 and takes the only unit
  // mark, at 250, though that lies before the low limit's position of 256.
  EXPECT_EQ(Next().length, 250);
  // A verbatim block weighs as a Western region; closing it restores the subtype.
  Load({{TkText, 0, TxLookedUp}, {TkVerbatimBlock, 0, 1}, {TkVerbatimBlock, 100, 0}},
       Text(2000, 'a'));
  // 100 bytes of the block at weight 2 use 200 of the 896, which leaves 696 bytes at the weight 1
  // of looked-up text.
  EXPECT_EQ(Next().length, 100 + 696);
}

TEST_F(SelectTest, UnmeasuredRunsAreThoseTheRulesDoNotCut) {
  // Every candidate the bound lets go unmeasured is one the rules take
  // whole, and the bound does let short runs go.
  // Clause punctuation and unit starts all along, so that the rules cut
  // any candidate that reaches the low limit.
  std::string text = Text(900, 'a');
  // Puts a clause mark and a unit mark side by side every three bytes: a semicolon at 2 and a
  // comma at 5, each followed by 0x10.
  for (uint32_t i = 2; i + 1 < text.size(); i += 3) {
    text[i] = i % 2 ? ',' : ';';
    text[i + 1] = 0x10;
  }
  // Light classes reach the low limit only near the high one.
  const std::vector<std::vector<Row>> cases = {
      {{TkText, 0, TxLookedUp}},
      {{TkText, 0, TxChinese}},
      {{TkText, 0, TxVerbatimTilde}},
      {{TkText, 0, TxLookedUp}, {TkText, 500, TxVerbatimTilde}, {TkText, 700, TxLookedUp}},
      {{TkText, 0, TxDigits}},
      {{TkText, 0, TxLookedUp}, {TkText, 10, TxSymbols}, {TkText, 12, TxLookedUp}},
      {{TkExpansion, 0}, {TkRate, 3, 2}, {TkText, 4, TxDigits}},
      {{TkText, 6, TxAlphanumeric}},  // the first run reaches back to the start
      // A closed verbatim block restores a heavy class.
      {{TkText, 0, TxDigits}, {TkVerbatimBlock, 1, 1}, {TkVerbatimBlock, 2, 0}},
      {{TkVerbatimBlock, 0, 1}, {TkText, 3, TxVerbatimTilde}, {TkVerbatimBlock, 8, 0}},
      {{TkText, 0, 99}, {TkText, 0, TxSymbols}, {TkPause, 9, 1}, {TkText, 9, TxChinese}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    Load(cases[k], text);
    int unmeasured = 0;
    // Candidates run past the high limit of 896, where the bound must not let a run go that the
    // rules would cut.
    for (uint16_t c = 1; c <= 900; ++c) {
      if (!RunsNeedNoMeasure(&list, c)) continue;
      ++unmeasured;
      EXPECT_EQ(MeasureSegmentRuns(text.c_str(), &list, c), c) << "case " << k << ", candidate " << c;
    }
    EXPECT_GT(unmeasured, 0) << "case " << k;
  }
}

TEST_F(SelectTest, TextRunsMeasureAsTheRunsDo) {
  // Lists of text tokens below the candidate, in order or not, with tokens
  // of any kind from the candidate on; runs often end right at the low
  // limit, where the short walk hands over to the rules.
  std::mt19937 random(20270105);
  // n must not be 0. The fixed seed makes each round repeatable, so the round number in a failure
  // message is enough to find it again.
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const uint32_t classes[] = {TxChinese, TxAlphanumeric, TxDigits,        TxSymbols, TxLookedUp,
                              TxEmail,   TxWesternRegion, TxVerbatimTilde, 50,        99};
  // Runs parallel to classes, entry by entry. The numbers only steer the generator; the expected
  // result comes from MeasureSegmentRuns, so a wrong weight here would aim badly but not change
  // what is expected.
  const uint32_t weights[] = {2, 10, 25, 25, 1, 2, 2, 0, 0, 0};  // to aim at the limit
  const uint32_t others[] = {TkVerbatimBlock, TkMark, TkBeep, TkSpell};
  const char bytes[] = {'a', 'a', 'a', 'a', ' ', ',', ';', ':', 0x10, '\n'};
  uint32_t cuts = 0;
  for (int round = 0; round < 4000; ++round) {
    const uint32_t length = 200 + below(800);
    std::string text;
    for (uint32_t i = 0; i < length; ++i) text += bytes[below(sizeof bytes)];
    const uint16_t candidate = static_cast<uint16_t>(below(4) == 0 ? 1 + below(length) : length);
    std::vector<Row> rows;
    uint32_t offset = below(3) == 0 ? below(20) : 0;
    uint32_t total = 0;
    while (offset < candidate) {
      const uint32_t c = below(sizeof classes / sizeof classes[0]);
      rows.push_back(Row{TkText, offset, classes[c]});
      const uint32_t g = weights[c] != 0 ? weights[c] : 1;
      // room is how many more bytes of this class fit before the low limit, and about half the
      // runs are one shorter, equal or one longer: with room for 2, the run is 1, 2 or 3.
      const uint32_t room = total < kSegLowLimit ? (kSegLowLimit - total) / g : 0;
      uint32_t run = below(2) == 0 ? room + below(3) - 1 : 1 + below(120);
      // With no room left, 0 + 0 - 1 wraps round to 4294967295, which the second test catches.
      if (run == 0 || run > 2000) run = 1;
      total += g * run;
      offset += run;
    }
    // A short candidate can lie at or before the first offset, and then the loop adds nothing; the
    // list still needs a text token.
    if (rows.empty()) rows.push_back(Row{TkText, 0, classes[below(10)]});
    if (rows.size() > 2 && below(6) == 0) std::swap(rows[1].offset, rows[2].offset);
    for (uint32_t i = below(3); i > 0; --i) {
      // These stand at the candidate or later, up to and including the end of the text, and so
      // outside the stretch that is measured.
      rows.push_back(Row{others[below(4)], candidate + below(length - candidate + 1), 1});
    }
    // The swap above survives only when the sort starts at the fourth row, so roughly one round in
    // 36 has text tokens out of order.
    std::sort(rows.begin() + static_cast<std::ptrdiff_t>(rows.size() > 2 && below(6) == 0 ? 3 : 0),
              rows.end(), [](const Row& a, const Row& b) { return a.offset < b.offset; });
    Load(rows, text);
    // Both functions get the same list, so rows of equal offset, which std::sort may put in either
    // order, cannot make them differ.
    const uint32_t expected = MeasureSegmentRuns(text.c_str(), &list, candidate);
    EXPECT_EQ(MeasureSegmentTextRuns(text.c_str(), &list, candidate), expected)
        << "round " << round << ": " << Describe(list.head) << ", candidate " << candidate;
    cuts += expected != candidate;
  }
  // Most rounds are cut, so that the rules' phases after the low limit are
  // compared too.
  EXPECT_GT(cuts, 1000u);
}

// ---- Reading modes ---------------------------------------------------------------

TEST_F(SelectTest, ReadingModeThreeTakesOneUnit) {
  // Each literal is split after \x10 because the letters that follow are hex digits and would join
  // the escape. The result is three units of 4 bytes.
  const std::string units = "\x10" "ab\x11\x10" "cd\x11\x10" "ef\x11";
  settings.readingMode = 3;
  Load({{TkText, 0, TxLookedUp}, {TkExpansion, 0}, {TkExpansion, 4}, {TkExpansion, 8}}, units);
  EXPECT_EQ(Lengths(), (std::vector<uint16_t>{4, 4, 4})) << "spell off: up to each closing mark";

  Load({{TkSpell, 0, 1}, {TkText, 0, TxLookedUp}, {TkExpansion, 0}, {TkExpansion, 0},
        {TkExpansion, 4}, {TkExpansion, 8}},
       units + "xy");
  // Of the four expansion tokens the two at 0 lie at the emit position and do not end the segment;
  // those at 4 and 8 do. After 8 there is no further unit, so the last segment takes its 4 bytes
  // and the two after them.
  EXPECT_EQ(Lengths(), (std::vector<uint16_t>{4, 4, 6}))
      << "spell on: up to the next unit that lies past the emit position";
}

TEST_F(SelectTest, ReadingModeControlsChangeTheMode) {
  Load({{TkReadingMode, 0, 3}, {TkText, 0, TxLookedUp}, {TkExpansion, 0}, {TkExpansion, 4}},
       "\x10" "ab\x11\x10" "cd\x11");
  // Selection starts in mode 1 here and still stops after one unit, so the control at the start
  // already governs the segment it stands in.
  EXPECT_EQ(Next().length, 4);
  EXPECT_EQ(settings.readingMode, 3);

  settings.readingMode = 4;
  Load({{TkReset, 0}}, "abc");
  Next();
  EXPECT_EQ(settings.readingMode, 1) << "a reset control";
}

TEST_F(SelectTest, ReadingModeTwoReadsLikeModeOne) {
  settings.readingMode = 2;
  Load({{TkText, 0, TxLookedUp}}, Text(300, 'a'));
  EXPECT_EQ(Lengths(), (std::vector<uint16_t>{300}));
  Load({{TkText, 0, TxLookedUp}}, Text(1000, 'a', {{850, 0x10}}));
  EXPECT_EQ(Lengths(), (std::vector<uint16_t>{850, 150}));
}

// ---- Controls --------------------------------------------------------------------

TEST_F(SelectTest, StandaloneControlsGoAlone) {
  Load({{TkBeep, 0, 3, kSrcBase, 4}}, "abc");
  Segment first = Next();
  EXPECT_EQ(first.length, 0);
  // Describe writes kind@offset, then =value where it is not 0: kind 24 at 0 with value 3. No unit
  // start precedes it, as the segment is the control alone.
  EXPECT_EQ(first.chain, "24@0=3");
  EXPECT_EQ(list.head->srcPos, kSrcBase + 4) << "the head moves past the beep";
  // The beep covers 4 source bytes and no output, so only the source position moves.
  EXPECT_EQ(list.head->outPos, kOutBase);
  EXPECT_EQ(Next().length, 3);

  Load({{TkRate, 0, 5}, {TkBeep, 0, 3}}, "abc");
  std::vector<Segment> all = All();
  ASSERT_EQ(all.size(), 3u);
  // The rate does not share a segment with the beep, so it goes first, behind a unit start made
  // for it; the text comes third with its 3 bytes.
  EXPECT_EQ(all[0].chain, "3@0 10@0=5") << "a new unit start and the rate";
  EXPECT_EQ(all[1].chain, "24@0=3");
  EXPECT_EQ(all[2].length, 3);
}

TEST_F(SelectTest, StateBeforeAStandaloneControlIsCarriedPastIt) {
  Load({{TkPronMode, 0, 1}, {TkSpell, 0, 1}, {TkText, 0, TxLookedUp}, {TkBeep, 0, 2}}, "abc");
  std::vector<Segment> all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].chain, "20@0=1 19@0=1 6@0=35 24@0=2");
  // The state tokens went out with the beep, yet the text needs them too, so tokens with the same
  // values stand behind its unit start.
  EXPECT_EQ(all[1].chain, "3@0 20@0=1 19@0=1 6@0=35") << "the text keeps spell and class";

  Load({{TkReadingMode, 0, 3}, {TkBeep, 0, 2}}, "abc");
  EXPECT_EQ(Next().chain, "3@0 9@0=3");
  EXPECT_EQ(settings.readingMode, 3) << "the mode control right before the beep";
}

TEST_F(SelectTest, BoundaryControlsEndTheSegment) {
  Load({{TkText, 0, TxLookedUp}, {TkWait, 40, 2}}, Text(100, 'a'));
  std::vector<Segment> all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].length, 40);
  // The boundary control opens the next segment, behind the class token that carries 35 over from
  // the first.
  EXPECT_EQ(all[1].chain, "3@40 6@40=35 15@40=2");

  Load({{TkText, 0, TxLookedUp}, {TkVerbatimBlock, 12, 1}, {TkVerbatimBlock, 990, 0}},
       Text(1000, 'a'));
  // The opening mark at 12 ends the first segment. The block weighs 2 per byte, so 448 bytes fill
  // the 896, and 1000 - 12 - 448 = 540 are left.
  EXPECT_EQ(Lengths(), (std::vector<uint16_t>{12, 448, 540}))
      << "the block starts the next segment, which then goes on";
}

// Selection looks no further than a segment can reach: a boundary control
// beyond it changes nothing about the segment, one inside it still ends it.
TEST_F(SelectTest, ControlsBeyondTheHighLimitDoNotChangeTheSegment) {
  const char kMark = 0x10;
  const std::vector<CutCase> texts = {
      {"looked-up, no unit", TxLookedUp, 5000, {}, 0},
      {"looked-up, unit at 950", TxLookedUp, 5000, {{700, kMark}, {950, kMark}}, 0},
      {"alphanumeric", TxAlphanumeric, 5000, {{76, ','}, {77, kMark}}, 0},
      {"western, comma at 400", TxWesternRegion, 5000, {{400, ','}}, 0},
      {"plain, blank at 850", TxVerbatimTilde, 5000, {{850, ' '}}, 0},
  };
  for (const CutCase& c : texts) {
    const std::string text = Text(c.size, 'a', c.bytes);
    Load({{TkText, 0, c.subtype}}, text);
    const Segment alone = Next();
    // 897 is the first position past the high limit of 896 and 4999 the last byte of the text.
    for (uint32_t at : {897u, 898u, 1500u, 4999u}) {
      Load({{TkText, 0, c.subtype}, {TkWait, at, 2}}, text);
      const Segment with = Next();
      EXPECT_EQ(with.length, alone.length) << c.name << ", control at " << at;
      EXPECT_EQ(with.chain, alone.chain) << c.name << ", control at " << at;
    }
  }
  Load({{TkText, 0, TxLookedUp}, {TkWait, 880, 2}}, Text(5000, 'a'));
  EXPECT_EQ(Next().length, 880);
}

TEST_F(SelectTest, ControlAtTheVeryEndGoesWithTheLastText) {
  // Offset 3 is the end of a text of 3 bytes. The rate must join the text's segment, or a segment
  // without text would be left over for it.
  Load({{TkText, 0, TxLookedUp}, {TkRate, 3, 5}}, "abc");
  std::vector<Segment> all = All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].chain, "3@0 6@0=35 10@3=5");
}

// ---- Carried state and detaching -------------------------------------------------------

TEST_F(SelectTest, StateTokensFollowTheHeadInOrder) {
  Load({{TkText, 0, TxLookedUp}, {TkPronMode, 0, 1}, {TkSpell, 10, 1}, {TkWait, 50, 1}},
       Text(100, 'a'));
  EXPECT_EQ(Next().length, 50);
  // The state is repeated in the order 20, 19, 6, although the class token came first in the list,
  // and the control that ended the segment follows.
  EXPECT_EQ(Describe(list.head), "3@50 20@50=1 19@50=1 6@50=35 15@50=1");
  EXPECT_EQ(settings.carriedSpell, 1u);
  EXPECT_EQ(settings.carriedPron, 1u);
  EXPECT_EQ(settings.carriedSubtype, uint32_t{TxLookedUp});
}

TEST_F(SelectTest, TextClassGoesOnWithoutFurtherTokens) {
  Load({{TkText, 0, TxWesternRegion}}, Text(1200, 'w'));
  // Weight 2 per byte and a limit of 896 give 448. The rest starts in the middle of the class, so
  // it gets a class token although the list held none there.
  EXPECT_EQ(Next().length, 448);
  EXPECT_EQ(Describe(list.head), "3@448 6@448=32");
}

struct DetachCase {
  const char* name;
  std::vector<Row> rows;
  std::vector<std::pair<uint32_t, char>> bytes;
  // Source bytes the first segment must cover, counted from kSrcBase.
  uint32_t unitSrcLen;
};

TEST_F(SelectTest, DetachSetsSourceSpans) {
  // A token at the cut gives the source position directly. Otherwise it is worked out from the
  // last token before the cut, 10 output bytes back at 840: a control adds its source length, 7000
  // + 3 + 10, while an expansion does not, 7000 + 10.
  const std::vector<DetachCase> cases = {
      {"next token at the cut",
       {{TkText, 0, TxLookedUp}, {TkExpansion, 850, 0, 6000}},
       {{850, 0x10}},
       1000},
      {"cut inside text, last token a control",
       {{TkText, 0, TxLookedUp}, {TkMark, 840, 9, 7000, 3}, {TkExpansion, 900}},
       {{850, 0x10}},
       7000 + 3 + 10 - kSrcBase},
      {"cut inside text, last token an expansion",
       {{TkText, 0, TxLookedUp}, {TkExpansion, 840, 0, 7000, 3}, {TkExpansion, 900}},
       {{850, 0x10}},
       7000 + 10 - kSrcBase},
      {"spelled: spaces count",
       {{TkText, 0, TxLookedUp}, {TkSpell, 0, 1}, {TkMark, 840, 9, 7000, 3}, {TkExpansion, 900}},
       {{842, ' '}, {843, ' '}, {849, ' '}, {850, 0x10}},
       7000 - kSrcBase + 3},
  };
  for (const DetachCase& c : cases) {
    Load(c.rows, Text(1000, 'a', c.bytes));
    uint16_t length = 0;
    TokenRecord* chain = nullptr;
    ASSERT_EQ(SelectSegment(&settings, &length, &chain, pending.c_str(), &list), 0) << c.name;
    EXPECT_EQ(length, 850) << c.name;
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->kind, uint32_t{TkUnitStart}) << c.name;
    EXPECT_EQ(chain->srcPos, kSrcBase) << c.name;
    EXPECT_EQ(chain->srcLen, c.unitSrcLen) << c.name;
    EXPECT_EQ(chain->outLen, 850u) << c.name;
    EXPECT_EQ(list.head->srcPos, kSrcBase + c.unitSrcLen) << c.name;
    EXPECT_EQ(list.head->srcLen, 1000 - c.unitSrcLen) << c.name;
    EXPECT_EQ(list.head->outPos, kOutBase + 850) << c.name;
    EXPECT_EQ(list.head->outLen, 150u) << c.name;
    FreeTokenChain(chain, heap.handle());
  }
}

// ---- Expansion tokens kept apart -------------------------------------------------

// The list with its TkExpansion tokens taken out into apart as records, each
// holding the token it followed, as the expanders leave them; the tokens
// themselves are released. The caller releases apart.
ExpansionTokens TakeExpansionsApart(TokenList* list, HostHeap heap) {
  ExpansionTokens apart;
  InitExpansionTokens(&apart, nullptr, heap);
  // The head stays, whatever its kind, so the list must not be empty.
  TokenRecord* kept = list->head;
  for (TokenRecord* t = kept->next; t != nullptr;) {
    TokenRecord* next = t->next;
    if (t->kind == TkExpansion) {
      kept->next = next;
      TokenRecord* record = AddExpansionRecord(&apart);
      EXPECT_NE(record, nullptr);
      if (record != nullptr) {
        *record = *t;
        // value now names the token the record stands behind: expansion tokens of one run all get
        // the same kept token, and their order among the records is their order in the list. The
        // token's own value is lost by this.
        record->value = reinterpret_cast<uintptr_t>(kept);
      }
      FreeToken(t, heap);
    } else {
      kept = t;
    }
    t = next;
  }
  // The old tail may have been an expansion token that is now freed.
  list->tail = kept;
  return apart;
}

TEST_F(SelectTest, MergingPutsTokensBackAsTheyWereAppended) {
  // Expansion tokens one by one, in runs, first and last.
  const std::vector<std::vector<uint32_t>> orders = {
      {TkExpansion, TkText, TkExpansion, TkMark, TkRate, TkExpansion},
      {TkExpansion, TkExpansion, TkExpansion, TkText, TkExpansion, TkExpansion},
      {TkText, TkMark, TkRate},
      {TkExpansion},
  };
  for (const auto& kinds : orders) {
    std::vector<Row> rows;
    // Offsets of i / 2 put two tokens at each place, 0 0 1 1 2 2, while the source positions all
    // differ.
    for (uint32_t i = 0; i < kinds.size(); ++i) rows.push_back(Row{kinds[i], i / 2, 0, kSrcBase + i});
    Load(rows, Text(10, 'a'));
    const std::string expected = Describe(list.head);
    std::vector<uint32_t> expectedSrc;
    // Describe shows no source position, so two neighbouring expansion tokens swapped at one
    // offset would read the same; this list tells them apart.
    for (TokenRecord* t = list.head; t != nullptr; t = t->next) expectedSrc.push_back(t->srcPos);
    ExpansionTokens apart = TakeExpansionsApart(&list, heap.handle());
    MergeExpansionTokens(&list, &apart);
    EXPECT_EQ(apart.count, 0u);
    ReleaseExpansionTokens(&apart);
    EXPECT_TRUE(WellFormed(list));
    EXPECT_EQ(Describe(list.head), expected);
    std::vector<uint32_t> src;
    for (TokenRecord* t = list.head; t != nullptr; t = t->next) src.push_back(t->srcPos);
    EXPECT_EQ(src, expectedSrc) << expected;
  }
}

// The tokens from first on, with the records apart.records[from .. to - 1]
// put back as MergeExpansionTokens puts them: behind the token each stands
// behind, that of head behind standIn. A record behind no token there shows
// as "lost".
std::string DescribeWith(const TokenRecord* first, const ExpansionTokens& apart, uint32_t from,
                         uint32_t to, const TokenRecord* head, const TokenRecord* standIn) {
  std::string out;
  // to may lie below from, and the unsigned difference would then ask for a huge vector.
  std::vector<bool> placed(to > from ? to - from : 0, false);
  auto add = [&out](const std::string& piece) {
    if (!out.empty()) out += ' ';
    out += piece;
  };
  for (const TokenRecord* t = first; t != nullptr; t = t->next) {
    const std::string one = Describe(t);
    // Describe goes on to the end of the chain; up to the first blank it is the token alone.
    add(one.substr(0, one.find(' ')));
    for (uint32_t i = from; i < to; ++i) {
      const auto* anchor = reinterpret_cast<const TokenRecord*>(apart.records[i].value);
      // Only addresses are compared. After a cut the old head may remain with the rest, and the
      // token that opens the chain then stands in for it.
      if (anchor == t || (anchor == head && t == standIn)) {
        add(std::to_string(TkExpansion) + "@" + std::to_string(testing_tables::Offset(&apart.records[i])));
        placed[i - from] = true;
      }
    }
  }
  for (bool p : placed) {
    if (!p) add("lost");
  }
  return out;
}

// Every selection of a chunk with its expansion tokens apart gives the
// segments, source spans and state that it gives with them in place: the
// records a segment takes and those it leaves, put back where they stand,
// are the expansion tokens of its chain and of the rest.
TEST_F(SelectTest, ExpansionTokensKeptApartChangeNoSegment) {
  struct ApartCase {
    const char* name;
    std::vector<Row> rows;
    std::string text;
    int16_t mode;
  };
  std::vector<Row> units{{TkText, 0, TxLookedUp}};
  std::string unitText;
  for (uint32_t at = 0; at < 1200; at += 6) {
    // Six output bytes stand for two source bytes, hence at / 3: the unit at 60 starts at source
    // offset 20.
    units.push_back(Row{TkExpansion, at, 0, kSrcBase + at / 3, 2});
    if (at % 60 == 0) units.push_back(Row{TkMark, at + 2, 1, kSrcBase + at / 3 + 1});
    unitText += "\x10" "abcd\x11";
  }
  std::vector<Row> waited = units;
  waited.insert(waited.begin() + 30, Row{TkWait, 120, 2, kSrcBase + 40});
  // Units each with a text token of its own, now of another class, and
  // state that the rest carries.
  std::vector<Row> classes{{TkPronMode, 0, 1}, {TkSpell, 0, 2}};
  for (uint32_t at = 0; at < 1500; at += 6) {
    // 42 bytes are seven units, so every seventh unit is a digits one.
    classes.push_back(Row{TkText, at, at % 42 == 0 ? TxDigits : TxLookedUp, kSrcBase + at / 3, 2});
    classes.push_back(Row{TkExpansion, at, 0, kSrcBase + at / 3, 2});
  }
  std::vector<Row> spelled = classes;
  spelled[1].value = 1;
  // Units in a text without unit marks, so that the cut falls between two.
  std::vector<Row> unmarked{{TkText, 0, TxLookedUp}};
  for (uint32_t at = 0; at < 1200; at += 6) unmarked.push_back(Row{TkExpansion, at, 0, kSrcBase + at / 3, 2});
  const std::vector<ApartCase> cases = {
      {"one short unit", {{TkText, 0, TxLookedUp}, {TkExpansion, 0}, {TkExpansion, 6}}, unitText.substr(0, 12), 1},
      {"cut by the rules", units, unitText, 1},
      {"cut at a boundary control", waited, unitText.substr(0, 300), 1},
      {"a standalone control first",
       {{TkExpansion, 0}, {TkBeep, 0, 1}, {TkText, 0, TxLookedUp}, {TkExpansion, 0}, {TkExpansion, 6}},
       unitText.substr(0, 12), 1},
      {"reading mode 3", units, unitText.substr(0, 60), 3},
      {"reading mode 3, nothing but units",
       {{TkText, 0, TxLookedUp}, {TkExpansion, 0, 0, kSrcBase, 2}, {TkExpansion, 6, 0, kSrcBase + 2, 2},
        {TkExpansion, 12, 0, kSrcBase + 4, 2}},
       unitText.substr(0, 18), 3},
      {"reading mode 3, spelled",
       {{TkSpell, 0, 1}, {TkText, 0, TxLookedUp}, {TkExpansion, 0}, {TkExpansion, 6}, {TkExpansion, 12}},
       unitText.substr(0, 18), 3},
      {"cut at the end of the text, tokens at the end",
       {{TkText, 0, TxLookedUp}, {TkExpansion, 0}, {TkMark, 11, 3}, {TkExpansion, 11}}, unitText.substr(0, 12), 1},
      {"a text token per unit, state carried", classes, unitText + unitText.substr(0, 300), 1},
      {"a text token per unit, spelled", spelled, unitText + unitText.substr(0, 300), 1},
      {"a text token per unit, reading mode 4", classes, unitText + unitText.substr(0, 300), 4},
      {"a cut between two units", unmarked, std::string(1200, 'a'), 1},
  };
  for (const ApartCase& c : cases) {
    std::vector<std::string> got[2];
    for (int apartOn = 0; apartOn < 2; ++apartOn) {
      // Both passes need the same starting state, and a selection changes it.
      settings = Settings{0, 0, 0, c.mode, kDefaultRecordMask, heap.handle(), nullptr};
      Load(c.rows, c.text);
      ExpansionTokens apart;
      // Prepared in both passes, because the release after the loop runs in both.
      InitExpansionTokens(&apart, nullptr, heap.handle());
      if (apartOn) apart = TakeExpansionsApart(&list, heap.handle());
      for (int i = 0; i < 1000 && (emit < pending.size() || list.head != nullptr); ++i) {
        uint16_t length = 0;
        TokenRecord* chain = nullptr;
        // Selection may change both the head and the start of the records, so the old values must
        // be taken before the call.
        const TokenRecord* head = list.head;
        const uint32_t from = apart.start;
        ASSERT_EQ(SelectSegment(&settings, &length, &chain, pending.c_str() + emit,
                                static_cast<uint32_t>(pending.size() - emit), &list,
                                HasExpansionRecords(&apart) ? &apart : nullptr), 0) << c.name;
        ASSERT_TRUE(WellFormed(list)) << c.name;
        // A segment that takes everything takes the records left too.
        const uint32_t taken = apart.count == 0 ? 0 : list.head == nullptr ? apart.count : apart.start;
        // Records from the old start up to the new one belong to this segment.
        std::string seen = std::to_string(length) + ": " +
                           DescribeWith(chain, apart, from, taken, head, chain);
        if (chain != nullptr) seen += " src " + std::to_string(chain->srcPos) + "+" + std::to_string(chain->srcLen);
        if (list.head != nullptr) {
          seen += " rest " + std::to_string(list.head->srcPos) + " " +
                  DescribeWith(list.head, apart, apart.start, apart.count, list.head, list.head);
        }
        seen += " state " + std::to_string(settings.carriedSubtype) + "," +
                std::to_string(settings.carriedSpell) + "," + std::to_string(settings.readingMode);
        got[apartOn].push_back(seen);
        FreeTokenChain(chain, heap.handle());
        emit += length;
      }
      ReleaseExpansionTokens(&apart);
    }
    EXPECT_EQ(got[1], got[0]) << c.name;
    EXPECT_GT(got[0].size(), 0u) << c.name;
  }
}

// ---- The search functions --------------------------------------------------------

TEST_F(SelectTest, SearchFunctions) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* leading;  // FindLeadingBreak
  };
  // When a standalone control stands at the head's position, the answer is the last loud token
  // before it, or the control itself when only silent ones precede it. Rate and pitch are loud;
  // text, expansion and state tokens are silent.
  const std::vector<Case> leading = {
      {"beep after the head", {{TkBeep, 0}, {TkRate, 0}}, "24@0"},
      {"rate then beep", {{TkRate, 0, 5}, {TkBeep, 0}}, "10@0=5"},
      {"last loud one before it", {{TkRate, 0, 5}, {TkPitch, 0, 2}, {TkText, 0, 35}, {TkTone, 0}}, "11@0=2"},
      {"only silent ones before it", {{TkText, 0, 35}, {TkExpansion, 0}, {TkArt, 0, 'F'}}, "22@0=70"},
      {"state tokens are silent", {{TkPronMode, 0, 1}, {TkSpell, 0, 1}, {TkReset, 0}}, "16@0"},
      {"no standalone control", {{TkRate, 0, 5}}, ""},
      {"standalone control further on", {{TkRate, 0, 5}, {TkBeep, 5}}, ""},
  };
  for (const Case& c : leading) {
    Load(c.rows, "abcdefgh");
    TokenRecord* t = FindLeadingBreak(&list);
    // A null result is written as the empty string, which is how the table marks no break.
    EXPECT_EQ(t == nullptr ? "" : Describe(t).substr(0, Describe(t).find(' ')), c.leading) << c.name;
  }

  Load({{TkRate, 0, 5}, {TkWait, 0}, {TkText, 3, 35}, {TkMark, 10}, {TkWait, 10}}, Text(20, 'a'));
  // The wait at 0 stands at the start and ends nothing. The mark and the wait at 10 form one
  // group, and the break lies before its first token.
  TokenRecord* before = FindControlBreak(&list, 20);
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->kind, uint32_t{TkText}) << "the token before the group at 10";
  EXPECT_EQ(FindControlBreak(&list, 10), nullptr) << "group at the limit";
  Load({{TkMark, 5}, {TkSpeaker, 5, 0x10001}}, Text(20, 'a'));
  // With no token between the head and the group, the head itself is the answer.
  EXPECT_EQ(FindControlBreak(&list, 20), list.head);

  Load({{TkReadingMode, 0, 3}, {TkReset, 0}, {TkReadingMode, 2, 4}}, Text(20, 'a'));
  // The last mode token below the given position counts: of the two at 0 that is the reset, and
  // for position 3 it is the one at 2.
  EXPECT_EQ(FindModeToken(&list, 1)->kind, uint32_t{TkReset});
  EXPECT_EQ(FindModeToken(&list, 3)->value, 4u);
  Load({{TkSpell, 0, 1}, {TkSpell, 5, 0}}, Text(20, 'a'));
  EXPECT_EQ(FindSpellValue(&list, 1), 1u);
  EXPECT_EQ(FindSpellValue(&list, 6), 0u);
}

// ---- The usual segment taken whole -------------------------------------------------

// SelectSegment, with its shortcut for the segment that takes the whole
// text, against the steps of the rules alone, segment by segment over
// random texts and lists: mostly text tokens of every class, with now and
// then another kind, tokens at and past the end, tokens out of order and
// expansion tokens kept apart, in every reading mode.
TEST_F(SelectTest, TheWholeTextShortcutAgreesWithTheRules) {
  std::mt19937 random(20270104);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // Repeated entries are drawn more often: looked-up text comes up three times in twelve,
  // alphanumeric twice.
  const uint32_t classes[] = {TxChinese,       TxAlphanumeric, TxDigits,   TxSymbols,
                              TxEmail,         TxWesternRegion, TxLookedUp, TxVerbatimTilde,
                              TxLookedUp,      TxLookedUp,     TxAlphanumeric, 50};
  const uint32_t others[] = {TkMark, TkExpansion, TkBeep, TkSpell, TkReadingMode, TkVerbatimBlock,
                             TkPronMode, TkWait};
  const char bytes[] = {'a', 'a', 'a', ' ', ',', ';', ':', '[', ']', 0x10, 0x10, 0x11, '\n', 'b'};
  uint32_t whole = 0;
  uint32_t plainChains = 0;  // segments reported plain
  uint32_t measuredCuts = 0;
  for (int round = 0; round < 1500; ++round) {
    const uint32_t lengths[] = {below(40), below(400), 300 + below(700), below(1000)};
    const uint32_t length = lengths[below(4)];
    std::string text;
    for (uint32_t i = 0; i < length; ++i) text += bytes[below(sizeof bytes)];
    std::vector<Row> rows;
    // Now and then enough tokens for their tags to need counting.
    const uint32_t count = below(4) == 0 ? below(200) : below(12);
    const bool plain = below(3) != 0;
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t offset = below(length + 3);
      // Outside plain rounds about three tokens in four share the offset of the one before, which
      // builds groups at one place.
      if (!plain && !rows.empty() && below(4) != 0) offset = rows.back().offset;
      Row row{TkText, offset, classes[below(sizeof classes / sizeof classes[0])]};
      if (!plain && below(3) == 0) row = Row{others[below(sizeof others / sizeof others[0])], offset, 1 + below(3)};
      if (row.kind == TkVerbatimBlock) row.value = 1 + below(2);
      rows.push_back(row);
    }
    if (below(8) == 0) {
      // So many class changes that their tags alone overfill the buffers.
      for (uint32_t i = 0; i < 400; ++i) {
        rows.push_back(Row{TkText, below(length + 1), i % 2 == 0 ? TxLookedUp : TxWesternRegion});
      }
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.offset < b.offset; });
    // The swap comes after the sort, so that it leaves the tokens out of order.
    if (!plain && rows.size() > 1 && below(4) == 0) std::swap(rows[0], rows[1 + below(rows.size() - 1)]);
    const int16_t mode = static_cast<int16_t>(1 + below(4));
    // Mode 3 cuts by units and not by weight, so it does not count here. A round without rows
    // does.
    const bool textTokensOnly = mode != 3 && std::all_of(rows.begin(), rows.end(), [&](const Row& r) {
      return r.kind == TkText && r.offset < length;
    });
    const bool keepApart = below(2) == 0;
    const uint32_t carried = below(2) * TxLookedUp;
    std::vector<std::string> got[2];
    // Pass 0 takes SelectSegment with its shortcut, pass 1 the rules alone; both start from the
    // same settings and a freshly loaded list.
    for (int rules = 0; rules < 2; ++rules) {
      settings = Settings{carried, 0, 0, mode, kDefaultRecordMask, heap.handle(), nullptr};
      Load(rows, text);
      ExpansionTokens apart;
      InitExpansionTokens(&apart, nullptr, heap.handle());
      if (keepApart) apart = TakeExpansionsApart(&list, heap.handle());
      for (int i = 0; i < 1000 && (emit < pending.size() || list.head != nullptr); ++i) {
        uint16_t taken = 0;
        TokenRecord* chain = nullptr;
        const uint32_t rest = static_cast<uint32_t>(pending.size() - emit);
        ExpansionTokens* kept = HasExpansionRecords(&apart) ? &apart : nullptr;
        // Hides the round's flag of the same name. Only SelectSegment is given its address, so it
        // stays false in the pass by the rules.
        bool plain = false;
        const int result =
            rules ? SelectSegmentByRules(&settings, &taken, &chain, pending.c_str() + emit, rest, &list, kept)
                  : SelectSegment(&settings, &taken, &chain, pending.c_str() + emit, rest, &list, kept,
                                  &plain);
        ASSERT_EQ(result, 0) << Describe(list.head);
        ASSERT_TRUE(WellFormed(list));
        if (plain) {
          // What the output assembly is then told about the chain.
          ++plainChains;
          ASSERT_NE(chain, nullptr);
          EXPECT_EQ(chain->kind, TkUnitStart) << Describe(chain);
          for (const TokenRecord* t = chain->next; t != nullptr; t = t->next) {
            EXPECT_EQ(t->kind, TkText) << Describe(chain);
            // The difference is cut to 16 bits and is then the offset in the segment, which must
            // lie inside the text taken: a token at the very end would not be plain.
            EXPECT_LT(static_cast<uint16_t>(t->outPos - chain->outPos), taken) << Describe(chain);
          }
        }
        // Only the first segment of a round is counted, and only in the pass with the shortcut.
        if (i == 0 && rules == 0 && list.head == nullptr && taken == rest) ++whole;
        // A list of text tokens below the end that the weighted or the plain
        // rule cuts: the rules take the cut the shortcut measured.
        if (i == 0 && rules == 0 && textTokensOnly && length <= kSegHighLimit && taken > 0 &&
            taken < rest) {
          ++measuredCuts;
        }
        std::string seen = std::to_string(taken) + ": " + Describe(chain);
        if (chain != nullptr) seen += " src " + std::to_string(chain->srcPos) + "+" + std::to_string(chain->srcLen);
        seen += " rest " + Describe(list.head) + " apart " + std::to_string(apart.start) + "-" +
                std::to_string(apart.count);
        seen += " state " + std::to_string(settings.carriedSubtype) + "," +
                std::to_string(settings.carriedSpell) + "," + std::to_string(settings.carriedPron) +
                "," + std::to_string(settings.readingMode);
        got[rules].push_back(seen);
        FreeTokenChain(chain, heap.handle());
        emit += taken;
      }
      ReleaseExpansionTokens(&apart);
    }
    // Stops at the first round that differs; its number leads back to the same input, as the seed
    // is fixed.
    ASSERT_EQ(got[0], got[1]) << "round " << round << " text length " << length;
  }
  // The shortcut is taken often enough for the comparison to mean something.
  EXPECT_GT(whole, 300u);
  EXPECT_GT(plainChains, 300u);
  EXPECT_GT(measuredCuts, 100u);
}

// ---- Allocation failures ---------------------------------------------------------

TEST_F(SelectTest, FailedAllocationsKeepTheListWhole) {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cut inside text with three state tokens",
       {{TkPronMode, 0, 1}, {TkSpell, 0, 1}, {TkText, 0, TxLookedUp}, {TkMark, 20, 1}, {TkExpansion, 900}},
       Text(1000, 'a', {{850, 0x10}})},
      {"controls before a beep", {{TkSpell, 0, 1}, {TkRate, 0, 5}, {TkBeep, 0, 1}}, "abc"},
  };
  for (const Case& c : cases) {
    // How many allocations one selection makes, and how many tokens it leaves.
    Load(c.rows, c.text);
    // Read after Load, so that the allocations for the list itself are not counted.
    uint64_t start = heap.requests();
    Next();
    const uint64_t count = heap.requests() - start;
    const size_t fullRest = Count(list.head);
    // The trial run changed the carried state, and the failing runs must start where it started.
    settings = Settings{0, 0, 0, 1, kDefaultRecordMask, heap.handle(), nullptr};
    EXPECT_GE(count, 2u) << c.name;
    for (uint64_t n = 1; n <= count; ++n) {
      Load(c.rows, c.text);
      std::set<TokenRecord*> before;
      // Kept by address, so that a token replaced by an equal copy would be noticed.
      for (TokenRecord* t = list.head; t != nullptr; t = t->next) before.insert(t);
      const std::string was = Describe(list.head);
      const Settings old = settings;
      heap.FailNth(n);
      // Starting from 99 shows that a failed call really writes 0 to the length.
      uint16_t length = 99;
      TokenRecord* chain = nullptr;
      int result = SelectSegment(&settings, &length, &chain, pending.c_str(), &list);
      // Must come before the next Load, whose allocations have to succeed.
      heap.NeverFail();
      EXPECT_TRUE(WellFormed(list)) << c.name << " failing allocation " << n;
      if (result != 0) {
        EXPECT_EQ(n, 1u) << c.name << ": only the unit start is needed to cut";
        EXPECT_EQ(chain, nullptr);
        EXPECT_EQ(length, 0);
        EXPECT_EQ(Describe(list.head), was) << c.name << ": nothing changed";
        EXPECT_EQ(settings.readingMode, old.readingMode);
        EXPECT_EQ(settings.carriedSpell, old.carriedSpell);
      } else {
        // A missing state token; every old token is still somewhere.
        std::multiset<TokenRecord*> seen;
        for (TokenRecord* t = chain; t != nullptr; t = t->next) seen.insert(t);
        for (TokenRecord* t = list.head; t != nullptr; t = t->next) seen.insert(t);
        // A count of 0 would be a lost token and 2 one that hangs in both chains.
        for (TokenRecord* t : before) EXPECT_EQ(seen.count(t), 1u) << c.name << " failing " << n;
        // fullRest comes from the run without a failure, so exactly one token fewer is allowed.
        EXPECT_EQ(Count(list.head) + 1, fullRest)
            << c.name << ": only the state token that failed is missing, failing " << n;
      }
      FreeTokenChain(chain, heap.handle());
      // Each n starts from the same settings, or the carried state of one run could change how
      // many allocations the next one makes.
      settings = old;
    }
  }
}

}  // namespace
}  // namespace zhg
