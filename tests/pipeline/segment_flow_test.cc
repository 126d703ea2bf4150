// Segment selection and the control-tag step driven over whole chunks the way
// the process step drives them: no text byte may be lost, cut or doubled, and
// every control goes out exactly once, with the text it stands in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "pipeline/output_assembly.h"
#include "pipeline/segment_selection.h"
#include "test_host.h"
#include "token_table.h"

namespace zhg {
namespace {

using testing_tables::kOutBase;
using testing_tables::MakeList;
using testing_tables::Row;
using testing_tables::WellFormed;

// A row's source position is kFirstId plus its index in rows, which gives each control an id that
// Drive can look up again.
constexpr uint32_t kFirstId = 100000;  // srcPos of the controls that are counted
constexpr uint8_t kTextByte = 0xAA;    // type-12 bytes of text (tags get zeros)

// A hand-built expanded chunk: its text and its tokens.
struct Chunk {
  std::string text;
  std::vector<Row> rows;
  std::mt19937 random;

  explicit Chunk(uint32_t seed) : random(seed) {}
  uint32_t Roll(uint32_t n) { return random() % n; }
  // The token gets the current end of the text as its offset, so it stands before whatever is
  // appended next. A builder must therefore add the token first and its bytes after it.
  void Tok(uint32_t kind, uintptr_t value = 0) {
    rows.push_back(Row{kind, static_cast<uint32_t>(text.size()), value,
                       kFirstId + static_cast<uint32_t>(rows.size()), 1});
  }
  std::string Word(uint32_t longest) {
    std::string w;
    for (uint32_t n = 1 + Roll(longest); n > 0; --n) w += static_cast<char>('a' + Roll(26));
    return w;
  }
  // Now and then a control, as text with embedded controls has them.
  void MaybeControl(uint32_t oneIn) {
    // Zero turns controls off and must be tested first, as Roll would divide by it.
    if (oneIn == 0 || Roll(oneIn) != 0) return;
    static const uint32_t kKinds[] = {TkQuote,  TkRate,  TkMark,  TkPause, TkPartOfSpeech,
                                      TkParamP, TkSpell, TkPronMode, TkBeep, TkWait,
                                      TkSpeaker, TkTone, TkVolume};
    uint32_t kind = kKinds[Roll(sizeof kKinds / sizeof kKinds[0])];
    Tok(kind, kind == TkSpell || kind == TkPronMode ? Roll(2) : 1 + Roll(9));
  }
};

// Text classes, each as the expanders leave it.
void LookedUp(Chunk& c, uint32_t bytes, bool punctuation, uint32_t controls) {
  // bytes is the size the whole text is to reach, not the amount to add: called with 1500 on a
  // text of 500 it appends about 1000. The last round may overshoot.
  c.Tok(TkText, TxLookedUp);
  while (c.text.size() < bytes) {
    c.MaybeControl(controls);
    if (c.Roll(12) == 0) {
      c.Tok(TkText, TxDigits);
      c.Tok(TkExpansion);
      c.text += "\x10" + std::to_string(c.Roll(1000)) + "\x11";
      c.Tok(TkText, TxLookedUp);
    }
    c.Tok(TkExpansion);
    // One unit takes 5 to 10 bytes including its marks: up to four letters, a digit from 1 to 4
    // and up to three letters.
    c.text += "\x10" + c.Word(4) + std::to_string(1 + c.Roll(4)) + c.Word(3) + "\x11";
    if (punctuation && c.Roll(9) == 0) {
      c.Tok(TkExpansion);
      c.text += c.Roll(2) ? "\x10,\x11" : "\x10;\x11";
    }
  }
}

// Words of one to ten letters with blanks between them and neither expansion tokens nor unit
// marks, so that only blanks and commas offer a place to cut. As in LookedUp, bytes is the size to
// reach.
void Words(Chunk& c, uint32_t subtype, uint32_t bytes, bool punctuation, uint32_t controls) {
  c.Tok(TkText, subtype);
  while (c.text.size() < bytes) {
    c.MaybeControl(controls);
    c.text += c.Word(10);
    c.text += punctuation && c.Roll(7) == 0 ? ", " : " ";
  }
}

void VerbatimBlock(Chunk& c, uint32_t bytes, bool punctuation, uint32_t controls) {
  c.Tok(TkVerbatimBlock, 1);
  // Words wants the size to reach, so the present size is added: unlike LookedUp this builder
  // appends that many bytes. At 1000 with 6000 it runs to 7000 or just past.
  Words(c, TxLookedUp, c.text.size() + bytes, punctuation, controls);
  c.rows.erase(c.rows.end() - 1 - 0, c.rows.end() - 0);  // no text token inside
  c.Tok(TkVerbatimBlock, 0);
}

void Addresses(Chunk& c, uint32_t bytes, bool punctuation, uint32_t controls) {
  while (c.text.size() < bytes) {
    c.MaybeControl(controls);
    c.Tok(TkText, c.Roll(2) ? TxEmail : TxWebAddress);
    c.Tok(TkExpansion);
    // 63 bytes without a blank, comma or unit mark; the class change after them closes the run.
    // With the separator a round adds 67 bytes when punctuated and 66 when not.
    for (int i = 0; i < 63; ++i) c.text += "abc.@/x-"[c.Roll(8)];
    c.Tok(TkText, TxAlphanumeric);
    c.Tok(TkExpansion);
    c.text += punctuation ? "\x10,\x11 " : "\x10-\x11";
  }
}

void Alphanumeric(Chunk& c, uint32_t bytes, bool punctuation, uint32_t controls) {
  c.Tok(TkText, TxAlphanumeric);
  while (c.text.size() < bytes) {
    c.MaybeControl(controls);
    c.Tok(TkExpansion);
    c.text += "\x10" + c.Word(12) + (punctuation && c.Roll(5) == 0 ? "," : "") + "\x11 ";
  }
}

// One run of the same letter, with no blank, punctuation or unit mark, leaves the length limit as
// the only thing that can end a segment. Here bytes is an amount to add.
void Unbroken(Chunk& c, uint32_t subtype, uint32_t bytes) {
  c.Tok(TkText, subtype);
  c.text += std::string(bytes, 'z');
}

// Every token must start inside the text, as the expansion pass ensures.
void Close(Chunk& c) {
  // Offsets never fall, so the last row has the greatest. A token at 500 in a text of 500 bytes
  // gets one more byte, making 501; with no rows an empty text still gets one.
  uint32_t last = c.rows.empty() ? 0 : c.rows.back().offset;
  if (c.text.size() <= last) c.text.append(last + 1 - c.text.size(), '~');
}

struct Flow {
  int segments = 0;
  int dropped = 0;         // segments whose tag walk left tags out
  uint32_t longest = 0;    // longest segment text
  uint32_t longestOut = 0;  // longest text with tags
  int unmeasured = 0;      // candidates selection would take without the rules
};

class FlowTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "leaked blocks";
    EXPECT_TRUE(heap.errors().empty()) << heap.errors().front();
  }

  // Segments the chunk as the step does; checks what goes out.
  Flow Drive(const Chunk& chunk, int16_t mode, const std::string& name) {
    Flow flow;
    const std::string& text = chunk.text;
    std::string annotation;
    // Seven has no factor in common with 90, so 90 bytes in a row are all different, and an
    // annotation shifted against its text shows up. Byte 13 gives 91 % 90 = 1, hence the character
    // after '!'.
    for (size_t i = 0; i < text.size(); ++i) annotation += static_cast<char>('!' + (i * 7) % 90);
    // Counted controls: id -> kind and offset in the chunk. (New tokens copy
    // the source position of the head, so the kind tells them apart.)
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> offsetOf;
    for (const Row& r : chunk.rows) {
      // TkText, TkSpell and TkPronMode are state that selection repeats for later segments, so
      // they may rightly go out more than once. Expansion tokens and verbatim block marks are
      // counted along with the controls.
      if (r.kind != TkText && r.kind != TkSpell && r.kind != TkPronMode) {
        offsetOf[r.srcPos] = {r.kind, r.offset};
      }
    }
    TokenList list = MakeList(heap.handle(), chunk.rows, static_cast<uint32_t>(text.size()));
    Settings settings{0, 0, 0, mode, kDefaultRecordMask, heap.handle(), nullptr};
    std::vector<uint8_t> storage[3];
    for (auto& s : storage) s.assign(1280, 0);
    OutputTarget target{{storage[0].data(), storage[1].data(), storage[2].data()}, 3, 1280, 0};
    int16_t tagShift = 0;
    std::string delivered, deliveredAnnotation;
    std::map<uint32_t, int> seen;
    size_t emit = 0;
    // Each pass should use up a byte or a token, so more passes than both together mean that
    // selection is stuck. With 6000 bytes and 40 rows the loop gives up at 6050.
    const int limit = static_cast<int>(text.size() + chunk.rows.size()) + 10;
    while ((emit < text.size() || list.head != nullptr) && flow.segments < limit) {
      ++flow.segments;
      // Where selection would take a candidate without applying the rules,
      // the rules cut nothing either.
      const size_t reach = std::min<size_t>(text.size() - emit, kSegHighLimit + 1u);
      for (uint32_t c = 1; list.head != nullptr && c <= reach; c += c < 100 ? 1 : 7) {
        // Only one direction is checked: a length said to need measuring may still turn out uncut,
        // which costs time but loses nothing.
        if (!RunsNeedNoMeasure(&list, static_cast<uint16_t>(c))) continue;
        ++flow.unmeasured;
        EXPECT_EQ(MeasureSegmentRuns(text.c_str() + emit, &list, static_cast<uint16_t>(c)), c)
            << name << ": candidate " << c << " at " << emit;
      }
      uint16_t length = 0;
      TokenRecord* chain = nullptr;
      EXPECT_EQ(SelectSegment(&settings, &length, &chain, text.c_str() + emit, &list), 0) << name;
      EXPECT_TRUE(WellFormed(list)) << name;
      // A length past the end would make the copies below read beyond the strings, so the loop
      // stops here, after releasing the chain.
      if (length > text.size() - emit) {
        ADD_FAILURE() << name << ": segment beyond the text";
        FreeTokenChain(chain, heap.handle());
        break;
      }
      flow.longest = std::max<uint32_t>(flow.longest, length);
      for (TokenRecord* t = chain; t != nullptr; t = t->next) {
        auto id = offsetOf.find(t->srcPos);
        if (id == offsetOf.end() || id->second.first != t->kind) continue;
        ++seen[t->srcPos];
        uint32_t at = id->second.second;
        // A control belongs to the bytes from emit up to, but not including, emit + length. An
        // empty segment has no such range, so its control must stand exactly at emit.
        EXPECT_TRUE(at >= emit && (at < emit + length || (length == 0 && at == emit)))
            << name << ": control " << t->kind << " at " << at << " in segment " << emit << "+"
            << length;
      }
      // The step's copy: text, annotation, and (here) a mark on each text byte.
      std::copy(text.begin() + emit, text.begin() + emit + length, storage[0].begin());
      std::copy(annotation.begin() + emit, annotation.begin() + emit + length, storage[1].begin());
      std::fill(storage[2].begin(), storage[2].begin() + length, kTextByte);
      storage[0][length] = storage[1][length] = storage[2][length] = 0;
      target.length = length;
      // A nonzero result is counted and not failed here, because
      // DenseTagsShortenSegmentsButNeverCutText expects it in some cases.
      if (InsertControlTags(&target, chain, &tagShift) != 0) ++flow.dropped;
      EXPECT_LE(target.length, 1279) << name;
      EXPECT_EQ(storage[0][target.length], 0) << name;
      flow.longestOut = std::max<uint32_t>(flow.longestOut, target.length);
      uint32_t textBytes = 0;
      // The marks in the third buffer tell text from inserted tags, wherever the tags moved the
      // text to. The buffers are not cleared between passes, so an empty segment is kept out of
      // the count.
      for (uint16_t i = 0; i < target.length && length > 0; ++i) {
        if (storage[2][i] != kTextByte) continue;
        ++textBytes;
        delivered += static_cast<char>(storage[0][i]);
        deliveredAnnotation += static_cast<char>(storage[1][i]);
      }
      EXPECT_EQ(textBytes, length) << name << ": the segment's text is cut";
      RecordList records;
      InitRecordList(&records);
      SetRecordHeap(&records, heap.handle());
      // The records are not looked at; building and clearing them here lets the heap checks in
      // TearDown notice a block left behind. The chain must still be alive for it.
      BuildRecords(chain, &records);
      ClearRecordList(&records);
      FreeTokenChain(chain, heap.handle());
      emit += length;
    }
    EXPECT_EQ(emit, text.size()) << name << ": selection does not end";
    EXPECT_EQ(list.head, nullptr) << name;
    FreeTokenList(&list, heap.handle());
    EXPECT_TRUE(delivered == text) << name << ": text lost or doubled";
    EXPECT_TRUE(deliveredAnnotation == annotation) << name;
    for (const auto& id : offsetOf) {
      // operator[] yields 0 for an id that was never seen, so a lost control fails here just as a
      // doubled one does.
      EXPECT_EQ(seen[id.first], 1) << name << ": control at " << id.second.second << " went out "
                                   << seen[id.first] << " times";
    }
    return flow;
  }

  testhost::TestHeap heap;
};

using Builder = std::function<void(Chunk&, bool punctuation, uint32_t controls)>;

TEST_F(FlowTest, EveryTextClassGoesOutWhole) {
  const std::vector<std::pair<const char*, Builder>> classes = {
      {"looked-up units", [](Chunk& c, bool p, uint32_t k) { LookedUp(c, 6000, p, k); }},
      {"Western region", [](Chunk& c, bool p, uint32_t k) { Words(c, TxWesternRegion, 6000, p, k); }},
      {"verbatim ~ region", [](Chunk& c, bool p, uint32_t k) { Words(c, TxVerbatimTilde, 6000, p, k); }},
      {"verbatim + region", [](Chunk& c, bool p, uint32_t k) { Words(c, TxVerbatimPlus, 6000, p, k); }},
      {"verbatim block", [](Chunk& c, bool p, uint32_t k) { VerbatimBlock(c, 6000, p, k); }},
      {"addresses", [](Chunk& c, bool p, uint32_t k) { Addresses(c, 6000, p, k); }},
      {"alphanumeric runs", [](Chunk& c, bool p, uint32_t k) { Alphanumeric(c, 6000, p, k); }},
      {"unbroken Western", [](Chunk& c, bool, uint32_t) { Unbroken(c, TxWesternRegion, 6000); }},
      {"unbroken verbatim ~", [](Chunk& c, bool, uint32_t) { Unbroken(c, TxVerbatimTilde, 6000); }},
      {"unbroken digits", [](Chunk& c, bool, uint32_t) { Unbroken(c, TxDigits, 3000); }},
  };
  for (const auto& cls : classes) {
    for (bool punctuation : {false, true}) {
      for (uint32_t controls : {0u, 6u}) {
        for (int16_t mode : {1, 3, 4}) {
          Chunk chunk(7 + mode + controls);
          cls.second(chunk, punctuation, controls);
          Close(chunk);
          std::string name = std::string(cls.first) + (punctuation ? ", punctuated" : "") +
                             (controls ? ", with controls" : "") + ", mode " + std::to_string(mode);
          Flow flow = Drive(chunk, mode, name);
          EXPECT_EQ(flow.dropped, 0) << name;
          EXPECT_LE(flow.longest, uint32_t{kSegHighLimit}) << name;
          // Without this the comparison in Drive could pass by never running.
          EXPECT_GT(flow.unmeasured, 0) << name;
        }
      }
    }
  }
}

TEST_F(FlowTest, MixedChunksGoOutWhole) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Chunk chunk(seed);
    while (chunk.text.size() < 20000) {
      const bool p = chunk.Roll(2) != 0;
      // size is where the text should end after this piece, 50 to 1549 bytes further on.
      // VerbatimBlock and Unbroken take amounts instead, so in a text of 5000 a block adds more
      // than 5000.
      const uint32_t size = static_cast<uint32_t>(chunk.text.size()) + 50 + chunk.Roll(1500);
      switch (chunk.Roll(7)) {
        case 0: LookedUp(chunk, size, p, 5); break;
        case 1: Words(chunk, TxWesternRegion, size, p, 5); break;
        case 2: Words(chunk, TxVerbatimTilde, size, p, 5); break;
        case 3: VerbatimBlock(chunk, size, p, 5); break;
        case 4: Addresses(chunk, size, p, 5); break;
        case 5: Alphanumeric(chunk, size, p, 5); break;
        default: Unbroken(chunk, TxWesternRegion, 50 + chunk.Roll(1500)); break;
      }
    }
    Close(chunk);
    Flow flow = Drive(chunk, seed % 2 ? 1 : 3, "mixed, seed " + std::to_string(seed));
    EXPECT_EQ(flow.dropped, 0) << seed;
  }
}

// Chains of tag-yielding tokens: the segment is shortened so that all tags fit;
// only where the tokens of one text position alone cannot fit are tags left out.
TEST_F(FlowTest, DenseTagsShortenSegmentsButNeverCutText) {
  struct Case {
    const char* name;
    std::function<void(Chunk&)> build;
    int dropped;
  };
  const std::vector<Case> cases = {
      {"300 quotes at one place",
       [](Chunk& c) {
         LookedUp(c, 500, false, 0);
         // All these tags share one offset, so no shorter segment can part them. 300 of them still
         // fit the buffer, while the 400 of the next case do not.
         for (int i = 0; i < 300; ++i) c.Tok(TkQuote);
         LookedUp(c, 1500, false, 0);
       },
       0},
      {"400 quotes at one place",
       [](Chunk& c) {
         LookedUp(c, 500, false, 0);
         for (int i = 0; i < 400; ++i) c.Tok(TkQuote);
         LookedUp(c, 1500, false, 0);
       },
       1},
      {"400 quotes at the start",
       [](Chunk& c) {
         for (int i = 0; i < 400; ++i) c.Tok(TkQuote);
         c.text += "ab";
       },
       1},
      {"a quote on every byte",
       [](Chunk& c) {
         c.Tok(TkText, TxWesternRegion);
         for (int i = 0; i < 3000; ++i) {
           // Here the tags are spread over 3000 positions, so a shorter segment carries fewer of
           // them and none need be left out.
           c.Tok(TkPartOfSpeech, 'x');
           c.text += static_cast<char>('a' + i % 26);
         }
       },
       0},
      {"class changes every few bytes",
       [](Chunk& c) {
         for (int i = 0; i < 1500; ++i) {
           c.Tok(TkText, i % 2 ? TxWesternRegion : TxLookedUp);
           if (i % 2 == 0) c.Tok(TkExpansion);
           // The literal is split after \x10 because b and a are hex digits and would be read as
           // part of the escape.
           c.text += i % 2 ? "w" : "\x10" "ba\x11";
         }
       },
       0},
      {"verbatim blocks opened and closed at one place",
       [](Chunk& c) {
         LookedUp(c, 300, false, 0);
         // The last of the 500 tokens has an odd index and so value 0: the text after them stands
         // outside any block.
         for (int i = 0; i < 500; ++i) c.Tok(TkVerbatimBlock, i % 2 ? 0 : 1);
         LookedUp(c, 900, false, 0);
       },
       1},
      {"spell switched on and off at one place",
       [](Chunk& c) {
         Alphanumeric(c, 300, false, 0);
         for (int i = 0; i < 300; ++i) c.Tok(TkSpell, i % 2 ? 0 : 1);
         Alphanumeric(c, 900, false, 0);
       },
       0},
  };
  for (const Case& c : cases) {
    Chunk chunk(3);
    c.build(chunk);
    Close(chunk);
    Flow flow = Drive(chunk, 1, c.name);
    EXPECT_EQ(flow.dropped, c.dropped) << c.name;
    // 1279 is the buffer size of 1280 less the closing zero byte.
    EXPECT_LE(flow.longestOut, 1279u) << c.name;
  }
}

}  // namespace
}  // namespace zhg
