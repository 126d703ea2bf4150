/*
 * Checks how a token chain is turned into control tags in a segment's text and into a list of host
 * records. The fixture's Load builds a chain and three parallel byte buffers, a test passes them
 * to InsertControlTags, BuildRecords, AssembleSegment or AssembleSegmentFrom, and then compares
 * bytes, token positions, the running tag shift and records. Expected results come from
 * hand-written tables, from a slow one-insertion-per-tag reference, or from running one entry
 * point against another on the same input. List, records and target live in the fixture, so
 * repeated runs inside a test must reload the chain and clear the records first. Blocks come from
 * a counting test heap, and the end of each test checks that none is left.
 */
#include "pipeline/output_assembly.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "test_host.h"
#include "token_table.h"

namespace zhg {
namespace {

using testing_tables::kOutBase;
using testing_tables::kSrcBase;
using testing_tables::MakeList;
using testing_tables::Offset;
using testing_tables::Row;

// Bytes as a readable string: tags and markers in hex.
std::string Show(const uint8_t* bytes, size_t n) {
  // Space (0x20) falls outside the printed range and shows as <20>, so the blanks that belong to
  // tags stay visible in expected strings.
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = bytes[i];
    if (c >= 0x21 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // A byte gives two hex digits, so the form takes four characters and a NUL, which the 8
      // bytes hold.
      char hex[8];
      snprintf(hex, sizeof hex, "<%02x>", c);
      out += hex;
    }
  }
  return out;
}

// Holds one chain, one record list and the buffers behind the target. A host record belongs to its
// token until BuildRecords links it into the record list, so list and records can both be freed
// without releasing a block twice.
class AssemblyTest : public ::testing::Test {
 protected:
  // The record list needs the heap handle before any test builds records, since that is where its
  // blocks are taken from and given back.
  void SetUp() override {
    InitRecordList(&records);
    SetRecordHeap(&records, heap.handle());
  }
  // Both lists are released before the blocks are counted, otherwise the fixture's own chain would
  // be reported as a leak.
  void TearDown() override {
    FreeTokenList(&list, heap.handle());
    ClearRecordList(&records);
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "leaked blocks";
    // The message after the macro is evaluated just when the check fails, so front() is not called
    // on an empty error list.
    EXPECT_TRUE(heap.errors().empty()) << heap.errors().front();
  }

  // The segment's text in the three storages, as the step copies it, and its
  // chain: the rows behind a unit start at offset 0.
  void Load(const std::string& text, const std::vector<Row>& rows, uint16_t capacity = 1280) {
    // A test may load many times; the previous chain has to go back to the heap before the list is
    // overwritten, or its blocks would be lost.
    FreeTokenList(&list, heap.handle());
    list = MakeList(heap.handle(), rows, static_cast<uint32_t>(text.size()));
    // The filler 0x55 differs from the NUL and from the 0xAA used for counts, so a byte that was
    // not written can be told apart. The capacity must exceed the text length, because the
    // terminator is written right behind the text.
    for (auto& s : storage) s.assign(capacity, 0x55);
    // Pointers are set again on each load, since assign may move a vector's memory when the
    // capacity grows.
    for (int i = 0; i < 3; ++i) target.storage[i] = storage[i].data();
    target.count = 3;
    target.capacity = capacity;
    target.length = static_cast<uint16_t>(text.size());
    std::copy(text.begin(), text.end(), storage[0].begin());
    storage[0][text.size()] = 0;
    // The annotation gets letters different from the text's, so a mix-up between the two buffers
    // shows: "abcdefgh" goes with "ABCDEFGH".
    for (size_t i = 0; i < text.size(); ++i) storage[1][i] = static_cast<uint8_t>('A' + i % 26);
    storage[1][text.size()] = 0;
    // Text bytes carry a count of 0xAA while inserted tag bytes get 0, which lets tests separate
    // the two afterwards. No terminator is written here, so the byte behind the counts stays 0x55.
    std::fill(storage[2].begin(), storage[2].begin() + text.size(), 0xAA);
  }

  // Reads target.length, so it shows the text as it stands after the walk, end tags included.
  std::string Text() const { return Show(storage[0].data(), target.length); }

  // Index 0 is the unit start that MakeList puts in front, so the first row is at index 1. The
  // index must lie within the chain, as the loop does not look for its end.
  TokenRecord* Token(int index) {
    TokenRecord* t = list.head;
    while (index-- > 0) t = t->next;
    return t;
  }

  // Declared first and therefore destroyed last, so it outlives the lists that hold its blocks.
  testhost::TestHeap heap;
  TokenList list{nullptr, nullptr};
  RecordList records;
  std::vector<uint8_t> storage[3];
  OutputTarget target{};
};

// ---- Control tags ----------------------------------------------------------------

struct TagCase {
  const char* name;
  std::vector<Row> rows;
  std::string expected;  // Show form of the text after the walk
  int16_t shift;         // bytes added to tagShift
};

// The shift counts tags put in during the walk and the four bytes that end spelling, but not the
// closing tag of the last open class. In the first case the two tags add 2 + 3 = 5, and the final
// <1f> makes the text a sixth byte longer without entering the shift.
TEST_F(AssemblyTest, TagsByToken) {
  const std::vector<TagCase> cases = {
      {"alphanumeric at 0, looked-up at 4", {{TkText, 0, TxAlphanumeric}, {TkText, 4, TxLookedUp}},
       "<1e>Labcd<1f><1e>Pefgh<1f>", 5},
      {"two e-mail addresses", {{TkText, 0, TxEmail}, {TkText, 4, TxEmail}},
       "<1e>adabcd<1f>ad<1e>adefgh<1f>ad", 9},
      {"one class twice", {{TkText, 0, TxAlphanumeric}, {TkText, 4, TxAlphanumeric}},
       "<1e>Labcdefgh<1f>", 2},
      {"spelled alphanumeric", {{TkSpell, 0, 1}, {TkText, 0, TxAlphanumeric}},
       "<0f>Sabcdefgh<1f><20><0f>S<20>", 6},
      {"spell on after alphanumeric", {{TkText, 0, TxAlphanumeric}, {TkSpell, 4, 1}},
       "<1e>Labcd<1f><0f>Sefgh<1f><20><0f>S<20>", 9},
      {"spell off inside digits", {{TkSpell, 0, 1}, {TkText, 0, TxDigits}, {TkSpell, 4, 0}},
       "<0f>Sabcd<0f>S<1e>Defgh<1f>", 6},
      {"spelled class change", {{TkSpell, 0, 1}, {TkText, 0, TxDigits}, {TkText, 4, TxAlphanumeric}},
       "<0f>Sabcd<0f>S<0f>Sefgh<1f><20><0f>S<20>", 10},
      {"verbatim block", {{TkText, 0, TxLookedUp}, {TkVerbatimBlock, 2, 1}, {TkVerbatimBlock, 6, 0}},
       "<1e>Pab<1f><1e>tecdef<1f>tegh", 9},
      {"in-line tags", {{TkQuote, 1}, {TkPartOfSpeech, 2, 'n'}, {TkParamP, 3, 3}},
       "a<20><11>\"<20>b<20><11>@n<20>c<20><11>P3<20>defgh", 14},
      {"tilde verbatim", {{TkText, 0, TxVerbatimTilde}, {TkText, 4, TxLookedUp}},
       "<11>/~abcd<11>/~<1e>Pefgh<1f>", 8},
      {"symbols after an address", {{TkText, 0, TxWebAddress}, {TkText, 4, TxSymbols}},
       "<1e>urabcd<1f>ur<1e>Lefgh<1f>", 8},
      {"Western and verbatim-plus", {{TkText, 0, TxWesternRegion}, {TkText, 4, TxVerbatimPlus}},
       "<1e>/abcd<1f><1e>/+efgh<1f>", 6},
      {"a state token gets no tag", {{TkPronMode, 2, 1}}, "abcdefgh", 0},
  };
  for (const TagCase& c : cases) {
    Load("abcdefgh", c.rows);
    // Starting at 100 instead of 0 shows that the function adds to the caller's shift and does not
    // overwrite it.
    int16_t shift = 100;
    EXPECT_EQ(InsertControlTags(&target, list.head, &shift), 0) << c.name;
    EXPECT_EQ(Text(), c.expected) << c.name;
    EXPECT_EQ(shift, 100 + c.shift) << c.name;
    // The annotation carries the same tags, the counts zeros there.
    std::string text, annotation;
    // The counts decide which bytes are text. Collecting those must give back the untouched input
    // in both buffers, which proves that no text byte was lost, doubled or reordered.
    for (uint16_t i = 0; i < target.length; ++i) {
      if (storage[2][i] == 0xAA) {
        text += static_cast<char>(storage[0][i]);
        annotation += static_cast<char>(storage[1][i]);
      } else {
        EXPECT_EQ(storage[2][i], 0) << c.name;
        EXPECT_EQ(storage[0][i], storage[1][i]) << c.name << " at " << i;
      }
    }
    EXPECT_EQ(text, "abcdefgh") << c.name;
    EXPECT_EQ(annotation, "ABCDEFGH") << c.name;
    EXPECT_EQ(storage[0][target.length], 0) << c.name << ": terminated";
  }
}

// Positions are judged against a shift that starts at 10. The alphanumeric tag adds 2, so the rate
// token moves by 12, while kinds that take part in the tag walk keep their position even if, like
// the pronunciation mode, they yield no tag.
TEST_F(AssemblyTest, TagWalkMovesOnlyOtherTokens) {
  Load("abcdefgh", {{TkText, 0, TxAlphanumeric}, {TkPronMode, 2, 1}, {TkRate, 4, 5},
                    {TkQuote, 8}, {TkMark, 8, 1}});
  int16_t shift = 10;
  ASSERT_EQ(InsertControlTags(&target, list.head, &shift), 0);
  EXPECT_EQ(Token(0)->outPos, kOutBase + 10) << "unit start moved by the shift before the walk";
  EXPECT_EQ(Token(1)->outPos, kOutBase) << "text token stays";
  EXPECT_EQ(Token(2)->outPos, kOutBase + 2) << "pronunciation mode stays";
  EXPECT_EQ(Token(3)->outPos, kOutBase + 4 + 12) << "rate moved by the shift including the tag";
  EXPECT_EQ(Token(4)->outPos, kOutBase + 8) << "beyond the segment: not visited";
  EXPECT_EQ(Token(5)->outPos, kOutBase + 8);
  EXPECT_EQ(Text(), "<1e>Labcdefgh<1f>") << "no quote tag at the end";
}

TEST_F(AssemblyTest, TagsThatDoNotFitAreLeftOutNotTheText) {
  // 10 bytes of text, a capacity of 24: one quote (4) fits with the room kept
  // for the end tags (7); the second does not.
  Load("abcdefghij", {{TkText, 0, TxLookedUp}, {TkQuote, 2}, {TkQuote, 2}}, 24);
  int16_t shift = 0;
  EXPECT_EQ(InsertControlTags(&target, list.head, &shift), -1);
  EXPECT_EQ(Text(), "<1e>Pab<20><11>\"<20>cdefghij<1f>");
  EXPECT_EQ(shift, 6);

  // Hundreds of quotes at one place in the full buffer.
  std::vector<Row> rows(400, Row{TkQuote, 5});
  Load("0123456789", rows);
  shift = 0;
  EXPECT_EQ(InsertControlTags(&target, list.head, &shift), -1);
  EXPECT_LE(target.length, 1279);
  // The division gives 1262 / 4 = 315 quotes and a length of 1270. One more would ask for 1270 + 4
  // + 7 = 1281 bytes, beyond the 1280 available. No class is open, so no end tag is added.
  EXPECT_EQ(target.length, 10 + 4 * ((1279 - 7 - 10) / 4));
  std::string text;
  for (uint16_t i = 0; i < target.length; ++i) {
    if (storage[2][i] == 0xAA) text += static_cast<char>(storage[0][i]);
  }
  EXPECT_EQ(text, "0123456789");
}

// With length 0 no token lies inside the segment, so no tag is inserted. The text is then taken
// from an art or switch token, and neither the shift nor the positions change.
TEST_F(AssemblyTest, SegmentWithoutText) {
  Load("", {{TkRate, 0, 5}, {TkArt, 0, 'F'}});
  int16_t shift = 3;
  EXPECT_EQ(InsertControlTags(&target, list.head, &shift), 0);
  EXPECT_EQ(Text(), "AF");
  EXPECT_EQ(Show(storage[1].data(), 2), "AF");
  EXPECT_EQ(storage[2][0] + storage[2][1], 0);
  EXPECT_EQ(shift, 3);
  EXPECT_EQ(Token(1)->outPos, kOutBase) << "no outPos changes";

  Load("", {});
  // The token's value is the address of a heap block, which the token owns and which is released
  // with the list. Six bytes hold "other" and its NUL.
  AppendToken(&list, heap.handle(), TkSwitchPreprocessor, 0, 0, kOutBase, 0,
              reinterpret_cast<uintptr_t>(HostAlloc(heap.handle(), 6)));
  std::memcpy(reinterpret_cast<char*>(list.tail->value), "other", 6);
  EXPECT_EQ(InsertControlTags(&target, list.head, &shift), 0);
  EXPECT_EQ(Text(), "other");

  Load("", {{TkRate, 0, 5}});
  EXPECT_EQ(InsertControlTags(&target, list.head, &shift), 0);
  EXPECT_EQ(target.length, 0) << "nothing to show";
  // A value of 0 means there is no name block, which is reported as a failure with the text left
  // empty.
  Load("", {{TkSwitchPreprocessor, 0, 0}});
  EXPECT_EQ(InsertControlTags(&target, list.head, &shift), -1) << "no name";
  EXPECT_EQ(target.length, 0);
  // Two bytes would take the letters but not the NUL behind them.
  Load("", {{TkArt, 0, 'P'}}, 2);
  EXPECT_EQ(InsertControlTags(&target, list.head, &shift), -1) << "no room";
}

// The tag walk as one insertion per tag, each moving the rest of the text:
// the reference for InsertControlTags, which moves each byte once per batch.
int InsertTagsOneByOne(OutputTarget* target, TokenRecord* chain, int16_t* tagShift) {
  // Token offsets refer to the text as it was before the first tag, so this bound stays fixed
  // while length grows.
  const uint32_t segmentLength = target->length;
  uint32_t length = segmentLength;
  // Turns an offset in the original text into a place in the grown text. This works for chains in
  // text order: after 5 inserted bytes, offset 4 is found at 9.
  uint32_t inserted = 0;
  int result = 0;
  TagWalk walk;
  StartTagWalk(&walk);
  auto insert = [&](uint32_t pos, const uint8_t* tag, uint32_t size) {
    for (int i = 0; i < 3; ++i) {
      uint8_t* s = target->storage[i];
      // The extra byte carries the terminator along. Source and destination overlap, hence
      // memmove.
      std::memmove(s + pos + size, s + pos, length - pos + 1);
      for (uint32_t k = 0; k < size; ++k) s[pos + k] = i == 2 ? 0 : tag[k];
    }
    length += size;
  };
  // Also called with size 0 when no class is open. It then still writes the terminator, which
  // matters for the counts buffer, where Load leaves 0x55 behind the text.
  auto append = [&](const uint8_t* tag, uint32_t size) {
    for (int i = 0; i < 3; ++i) {
      uint8_t* s = target->storage[i];
      for (uint32_t k = 0; k < size; ++k) s[length + k] = i == 2 ? 0 : tag[k];
      s[length + size] = 0;
    }
    length += size;
  };
  // Read before the loop because the unit start is itself moved in the first step; measuring from
  // its new position would put all later offsets wrong.
  const uint32_t base = chain->outPos;
  for (TokenRecord* t = chain; t != nullptr; t = t->next) {
    // The 16-bit cast makes a position below the base wrap to a large offset, for example 65535
    // for one byte before it, which ends the walk as if the token lay behind the segment.
    const uint32_t offset = static_cast<uint16_t>(t->outPos - base);
    if (offset >= segmentLength) break;
    const uint32_t k = t->kind;
    // The listed kinds take part in the tag walk and keep their position. All others move by the
    // shift gathered so far, which includes tags already placed at the same offset.
    if (k != TkText && k != TkVerbatimBlock && k != TkQuote && k != TkPartOfSpeech &&
        k != TkParamP && k != TkSpell && k != TkPronMode) {
      t->outPos += *tagShift;
      continue;
    }
    TagWalk after;
    uint8_t tag[kMaxTagBytes];
    // The new state goes into a separate variable, so a tag that does not fit leaves the walk as
    // if its token had not been there, and the next tag is chosen from what the text really
    // contains.
    const uint16_t size = TagForToken(&walk, t, &after, tag);
    // The reserve of kEndTagBytes keeps space for the longest closing tag (3) and the end of
    // spelling (4). A token without a tag passes even when the room is used up, so its state
    // change still counts.
    if (size != 0 && length + size + kEndTagBytes >= target->capacity) {
      result = -1;
      continue;
    }
    insert(offset + inserted, tag, size);
    inserted += size;
    *tagShift = static_cast<int16_t>(*tagShift + size);
    walk = after;
  }
  // The closing tag of the class left open.
  const uint32_t open = walk.openClass;
  // E-mail and web addresses close with 1F and their two letters, tilde verbatim with 11 / ~. The
  // remaining classes use the first byte alone, and the size below cuts off the rest.
  const uint8_t closing[3] = {open == TxVerbatimTilde ? uint8_t{0x11} : uint8_t{0x1F},
                              open == TxEmail ? uint8_t{'a'} : open == TxWebAddress ? uint8_t{'u'} : uint8_t{'/'},
                              open == TxEmail ? uint8_t{'d'} : open == TxWebAddress ? uint8_t{'r'} : uint8_t{'~'}};
  const uint32_t size = open == 0 ? 0 : open == TxEmail || open == TxWebAddress || open == TxVerbatimTilde ? 3 : 1;
  if (length + size < target->capacity) {
    // The shift is deliberately not raised here, unlike for the end of spelling below.
    append(closing, size);
  } else {
    result = -1;
  }
  // Comes after the class is closed, so a spelled alphanumeric run ends with <1f><20><0f>S<20>.
  if (walk.spellOn) {
    const uint8_t spellEnd[4] = {0x20, 0x0F, 'S', 0x20};
    if (length + 4 < target->capacity) {
      append(spellEnd, 4);
      *tagShift = static_cast<int16_t>(*tagShift + 4);
    } else {
      result = -1;
    }
  }
  target->length = static_cast<uint16_t>(length);
  return result;
}

// Each chain runs through the reference and then through InsertControlTags from identical input.
// The chains vary in tag density, in how many tags share a place and in where the room ends, since
// these decide how bytes are moved in batches.
TEST_F(AssemblyTest, TagsAgreeWithOneInsertionAtATime) {
  struct Chain {
    const char* name;
    std::vector<Row> rows;
    uint16_t capacity;
  };
  std::vector<Row> everywhere;  // a tag at every other byte, classes changing
  for (uint32_t at = 0; at < 300; at += 2) {
    // Multiples of 6 get a quote; of the others, offset 2 gives digits and offset 4 looked-up. The
    // rate at every tenth byte yields no tag, but its position must follow the shift.
    everywhere.push_back(at % 6 == 0 ? Row{TkQuote, at} : Row{TkText, at, at % 4 ? TxDigits : TxLookedUp});
    if (at % 10 == 0) everywhere.push_back(Row{TkRate, at, 5});
  }
  std::vector<Row> piled(70, Row{TkPartOfSpeech, 150, 'v'});  // many at one place
  // With a capacity of 400 the leading tag brings the length to 302, then 18 of the 70 five-byte
  // tags fit: 392 is reached, and one more would need 392 + 5 + 7 = 404.
  piled.insert(piled.begin(), Row{TkText, 0, TxAlphanumeric});
  piled.push_back(Row{TkSpell, 151, 1});
  piled.push_back(Row{TkText, 152, TxDigits});
  // Every text class after every other, spelled and not, and after a
  // verbatim block, after one that leaves the class open; classes the walk
  // has no tag for too.
  const uint32_t classes[] = {0, 16, 17, 18, 19, 20, 21, 32, 33, 34, 35, 48, 99};
  std::vector<std::vector<Row>> pairs;
  for (uint32_t a : classes) {
    std::vector<Row> rows;
    uint32_t at = 0;
    // The same sequence runs first with spelling on, then off. It uses 2 * 13 * 8 = 208 offsets,
    // so all its tokens lie inside the 300-byte text.
    for (uint32_t spell : {1u, 0u}) {
      rows.push_back(Row{TkSpell, at, spell});
      for (uint32_t b : classes) {
        rows.push_back(Row{TkText, at++, a});
        rows.push_back(Row{TkText, at++, b});
        rows.push_back(Row{TkVerbatimBlock, at++, 1});
        rows.push_back(Row{TkText, at++, a});
        rows.push_back(Row{TkVerbatimBlock, at++, 0});
        rows.push_back(Row{TkText, at++, a});
        rows.push_back(Row{TkText, at++, TxChinese});
        rows.push_back(Row{TkText, at++, b});
      }
    }
    rows.push_back(Row{TkText, at, TxDigits});  // a class left open, as in the other chains
    pairs.push_back(rows);
  }
  std::vector<Row> widening{Row{TkText, 0, TxDigits}};  // stretches between tags of 1 to 22 bytes
  // The quotes fall at 0, 1, 3, 6, 10 and so on, so each stretch to be moved has a different
  // length.
  for (uint32_t at = 0, gap = 1; at < 300; at += gap++) widening.push_back(Row{TkQuote, at});
  std::vector<Chain> chains = {
      {"a tag at every other byte", everywhere, 1280},
      {"ever wider stretches between tags", widening, 1280},
      {"room runs out", everywhere, 700},
      {"piled up in one place, spelled to the end", piled, 1280},
      {"piled up, room runs out", piled, 400},
  };
  for (const std::vector<Row>& rows : pairs) chains.push_back(Chain{"class after class", rows, 1280});
  for (const Chain& c : chains) {
    const std::string text(300, 'x');
    Load(text, c.rows, c.capacity);
    int16_t expectedShift = 7;
    const int expectedResult = InsertTagsOneByOne(&target, list.head, &expectedShift);
    const uint16_t expectedLength = target.length;
    // Buffers and positions are copied out now, because the second Load refills the storages and
    // frees the chain.
    std::vector<uint8_t> expected[3] = {storage[0], storage[1], storage[2]};
    std::vector<uint32_t> expectedPos;
    for (TokenRecord* t = list.head; t != nullptr; t = t->next) expectedPos.push_back(t->outPos);

    Load(text, c.rows, c.capacity);
    int16_t shift = 7;
    EXPECT_EQ(InsertControlTags(&target, list.head, &shift), expectedResult) << c.name;
    EXPECT_EQ(target.length, expectedLength) << c.name;
    EXPECT_EQ(shift, expectedShift) << c.name;
    for (int i = 0; i < 3; ++i) {
      // The full capacity is compared, not just the text, so bytes behind the terminator must
      // agree too.
      EXPECT_EQ(Show(storage[i].data(), storage[i].size()), Show(expected[i].data(), expected[i].size()))
          << c.name << ", storage " << i;
    }
    size_t k = 0;
    for (TokenRecord* t = list.head; t != nullptr; t = t->next, ++k) {
      EXPECT_EQ(t->outPos, expectedPos[k]) << c.name << ", token " << k;
    }
  }
}

// Runs each chain twice: first tags and records as separate calls, whose outcome is kept, then
// AssembleSegment doing both in one pass. Mixed chains matter because a record must carry its
// token's position after the shift from the tags before it.
TEST_F(AssemblyTest, OneWalkGivesWhatTagsThenRecordsGive) {
  struct Chain {
    const char* name;
    std::string text;
    std::vector<Row> rows;
    uint32_t mask;
    int hostAt;  // offset of a host record token, or -1
  };
  std::vector<Row> mixed;
  for (uint32_t at = 0; at < 200; at += 5) {
    mixed.push_back(Row{TkText, at, at % 10 ? TxAlphanumeric : TxLookedUp});
    mixed.push_back(Row{TkExpansion, at, 1});
    mixed.push_back(Row{at % 15 ? TkRate : TkMark, at + 2, at});
  }
  const std::string text200(200, 'x');
  const std::vector<Chain> chains = {
      {"tags and records interleaved", text200, mixed, kDefaultKindMask, 52},
      {"expansion records too", text200, mixed, 0xFFFB, 199},
      {"an ending control inside", "abcdefgh",
       {{TkText, 0, TxDigits}, {TkRate, 2, 5}, {TkBeep, 3, 1}, {TkQuote, 4}, {TkPause, 5, 9}},
       kDefaultKindMask, 6},
      {"records at the very end", "abcd", {{TkText, 1, TxAlphanumeric}, {TkWait, 4, 2}, {TkMark, 4, 3}},
       kDefaultKindMask, 4},
      {"no text", "", {{TkRate, 0, 5}, {TkArt, 0, 'F'}, {TkPitch, 0, 3}}, kDefaultKindMask, -1},
  };
  for (const Chain& c : chains) {
    std::vector<uint8_t> expected[3];
    uint16_t expectedLength = 0;
    int16_t expectedShift = 3;
    int expectedResult = 0;
    std::vector<std::vector<uint32_t>> expectedRecords;
    for (int fused = 0; fused < 2; ++fused) {
      Load(c.text, c.rows);
      if (c.hostAt >= 0) {
        HostRecord* host = testhost::NewHostRecord(heap, 0x40, 11, 2, 99, 0, 7);
        // Stops at the last token whose offset is not greater than hostAt, so the new token goes
        // behind others at the same place and the chain stays in text order.
        TokenRecord* t = list.head;
        while (t->next != nullptr && Offset(t->next) <= static_cast<uint32_t>(c.hostAt)) t = t->next;
        TokenRecord* token = NewToken(heap.handle());
        *token = TokenRecord{TkHostRecord, 11, 2, kOutBase + c.hostAt, 1,
                             reinterpret_cast<uintptr_t>(host), t->next};
        t->next = token;
        // Without this the tail would point to the second-last token when the host record goes to
        // the end.
        if (list.tail == t) list.tail = token;
      }
      ClearRecordList(&records);
      // The previous pass left its records in the shared list; they are cleared above, and the
      // case's mask is set before anything is built.
      SetKindMask(&records, c.mask);
      int16_t shift = 3;
      int result;
      if (fused) {
        result = AssembleSegment(&target, list.head, &shift, &records);
      } else {
        // Tags go first because they move the token positions that the records then copy.
        const int tags = InsertControlTags(&target, list.head, &shift);
        // BuildRecords stands on the left of the || so that it runs even when tags failed; a
        // failure of either part makes the result -1.
        result = BuildRecords(list.head, &records) != 0 || tags != 0 ? -1 : 0;
      }
      std::vector<std::vector<uint32_t>> got;
      for (const HostRecord* r = records.head; r != nullptr; r = r->next) {
        // Records are compared as plain numbers, since the two passes allocate different blocks
        // and their addresses cannot match.
        got.push_back({r->kind, r->value, r->srcPos, r->srcLen, r->outPos, r->outLen});
      }
      if (!fused) {
        for (int i = 0; i < 3; ++i) expected[i] = storage[i];
        expectedLength = target.length;
        expectedShift = shift;
        expectedResult = result;
        expectedRecords = got;
        continue;
      }
      EXPECT_EQ(result, expectedResult) << c.name;
      EXPECT_EQ(target.length, expectedLength) << c.name;
      EXPECT_EQ(shift, expectedShift) << c.name;
      EXPECT_EQ(got, expectedRecords) << c.name;
      for (int i = 0; i < 3; ++i) EXPECT_EQ(storage[i], expected[i]) << c.name << ", storage " << i;
    }
  }
}

// Building the texts by copying them in between the tags gives what copying
// them first and inserting the tags in place gives, records and positions
// included; chains out of text order too, which go in place from the batch
// where the disorder shows.
TEST_F(AssemblyTest, CopyingInBetweenTagsGivesWhatInsertingInPlaceGives) {
  struct Chain {
    const char* name;
    std::vector<Row> rows;
    uint16_t capacity;
    uint32_t mask;
  };
  std::vector<Row> dense;  // tags, records and skipped kinds at every few bytes
  for (uint32_t at = 0; at < 300; at += 3) {
    dense.push_back(Row{TkExpansion, at, 0});
    dense.push_back(at % 9 == 0 ? Row{TkQuote, at} : Row{TkText, at, at % 2 ? TxDigits : TxLookedUp});
    if (at % 12 == 0) dense.push_back(Row{TkRate, at + 1, 4});
  }
  // Moves one token 40 bytes back, or to 250 if it lies near the start. Row 10 goes from 12 to
  // 250, row 150 from 198 to 158 and the last row from 297 to 257, so the disorder shows up at
  // different stages of the walk.
  auto disorderedAt = [&](size_t index) {
    std::vector<Row> rows = dense;
    rows[index].offset = rows[index].offset > 40 ? rows[index].offset - 40 : 250;
    return rows;
  };
  std::vector<Row> spelled{{TkSpell, 0, 1}, {TkText, 2, TxAlphanumeric}, {TkText, 5, TxEmail},
                           {TkVerbatimBlock, 8, 1}, {TkText, 9, TxDigits}, {TkVerbatimBlock, 12, 0}};
  const std::vector<Chain> chains = {
      {"dense", dense, 1280, kDefaultKindMask},
      {"dense, expansion records too", dense, 1280, 0xFFFB},
      {"dense, room runs out", dense, 420, kDefaultKindMask},
      {"disordered in the first batch", disorderedAt(10), 1280, kDefaultKindMask},
      {"disordered in a later batch", disorderedAt(150), 1280, 0xFFFB},
      {"disordered at the last tag", disorderedAt(dense.size() - 1), 1280, kDefaultKindMask},
      {"spelled, closing tags at the end", spelled, 1280, kDefaultKindMask},
      {"no tags", {{TkRate, 3, 2}, {TkMark, 299, 1}}, 1280, kDefaultKindMask},
  };
  for (const Chain& c : chains) {
    std::vector<uint8_t> results[2][2];
    std::vector<std::vector<uint32_t>> records2[2];
    std::vector<uint32_t> positions[2];
    int result[2];
    int16_t shift[2];
    uint16_t length[2];
    for (int from = 0; from < 2; ++from) {
      const std::string text(300, 'x');
      Load(text, c.rows, c.capacity);
      // The source is copied out before the storages are refilled, as the copying call must read
      // from memory other than its target.
      const std::vector<uint8_t> source[2] = {storage[0], storage[1]};
      OutputTarget texts = target;
      // Both ways run without a counts buffer, so text and annotation are the two buffers
      // compared.
      texts.storage[2] = nullptr;
      ClearRecordList(&records);
      SetKindMask(&records, c.mask);
      shift[from] = 5;
      if (from) {
        // The in-place way finds the text already there; here it is wiped, so a stretch that the
        // call fails to copy shows up as 0x55.
        for (int i = 0; i < 2; ++i) storage[i].assign(c.capacity, 0x55);
        // Starts with values that are wrong for these chains, so the checks below pass just if the
        // call fills in all three fields.
        ChainEnd end{nullptr, 0, true};
        result[from] = AssembleSegmentFrom(&texts, reinterpret_cast<const char*>(source[0].data()),
                                           reinterpret_cast<const char*>(source[1].data()),
                                           list.head, &shift[from], &records, nullptr, &end);
        uint32_t count = 0;
        // The count includes the unit start.
        for (TokenRecord* t = list.head; t != nullptr; t = t->next) ++count;
        EXPECT_EQ(end.last, list.tail) << c.name;
        EXPECT_EQ(end.length, count) << c.name;
        EXPECT_FALSE(end.owning) << c.name;
      } else {
        result[from] = AssembleSegment(&texts, list.head, &shift[from], &records);
      }
      length[from] = texts.length;
      for (int i = 0; i < 2; ++i) results[from][i] = storage[i];
      for (const HostRecord* r = records.head; r != nullptr; r = r->next) {
        records2[from].push_back({r->kind, r->value, r->srcPos, r->srcLen, r->outPos, r->outLen});
      }
      for (TokenRecord* t = list.head; t != nullptr; t = t->next) positions[from].push_back(t->outPos);
    }
    EXPECT_EQ(result[1], result[0]) << c.name;
    EXPECT_EQ(length[1], length[0]) << c.name;
    EXPECT_EQ(shift[1], shift[0]) << c.name;
    EXPECT_EQ(records2[1], records2[0]) << c.name;
    EXPECT_EQ(positions[1], positions[0]) << c.name;
    for (int i = 0; i < 2; ++i) {
      // Bytes behind the NUL are not the text's: only the text is compared.
      EXPECT_EQ(Show(results[1][i].data(), length[1] + 1u), Show(results[0][i].data(), length[0] + 1u))
          << c.name << ", storage " << i;
    }
  }
}

// The same over random chains: every tag kind and class, records, kinds
// that own blocks, expansions, chains of text tokens alone, tokens behind
// the segment, segments shorter
// than a tag's entry or a wide stretch, room that runs out, now and then a
// token out of text order. The source is held in blocks of exactly the
// segment's length, so that a read past it shows under the sanitizers.
TEST_F(AssemblyTest, CopyingAgreesWithInPlaceOnRandomChains) {
  // A fixed seed brings the same rounds up again, so the round number in a failure message is
  // enough to find the case.
  std::mt19937 random(20261218);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const uint32_t classes[] = {0, 16, 17, 18, 19, 20, 21, 32, 33, 34, 35, 48, 99, 1000};
  const uint32_t others[] = {TkVerbatimBlock, TkQuote, TkPartOfSpeech, TkParamP, TkSpell,
                             TkPronMode, TkExpansion, TkRate, TkMark, TkPause, TkReadingMode,
                             TkHostRecord, TkPronunciationTag, TkSpeaker, TkBeep};
  uint32_t plainRounds = 0;
  for (int round = 0; round < 1500; ++round) {
    const uint32_t length = round % 7 == 0 ? below(20) : 1 + below(400);
    std::vector<Row> rows;
    const uint32_t count = below(4) == 0 ? below(8) : below(90);
    // Text tokens alone, the usual chain, now and then with one behind the
    // segment or of a class without a tag of its own.
    const bool plain = below(3) == 0;
    for (uint32_t i = 0; i < count; ++i) {
      Row r{TkText, plain && below(30) != 0 ? below(length + 1) : below(length + 6), 0};
      if (plain) {
        // Plain rounds mostly draw from indices 1 to 11, the classes 16 to 48. One in forty draws
        // from the whole table, which adds 0, 99 and 1000.
        r.value = below(40) == 0 ? classes[below(sizeof classes / sizeof classes[0])]
                                 : classes[1 + below(11)];
      } else if (below(2) == 0) {
        r.value = classes[below(sizeof classes / sizeof classes[0])];
      } else {
        r.kind = others[below(sizeof others / sizeof others[0])];
        if (r.kind == TkBeep && below(4) != 0) r.kind = TkQuote;  // an ending control now and then
        // For these two kinds the value is the address of a block the token owns, so a small
        // random number would be released as if it were a pointer.
        r.value = r.kind == TkHostRecord || r.kind == TkPronunciationTag ? 0 : below(3);
      }
      rows.push_back(r);
    }
    // Sorting gives the usual text order; afterwards one round in eight moves a single token to an
    // arbitrary offset.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.offset < b.offset; });
    if (!rows.empty() && below(8) == 0) rows[below(static_cast<uint32_t>(rows.size()))].offset = below(length + 1);
    // One round in three leaves 0 to 59 bytes beyond the text and its terminator, so tags run out
    // of room at varying points.
    const uint16_t capacity =
        static_cast<uint16_t>(below(3) == 0 ? length + 1 + below(60) : 1280);
    const uint32_t mask = below(3) == 0 ? 0xFFFBu : kDefaultKindMask;
    const int16_t startShift = static_cast<int16_t>(below(50));
    std::string text(length, ' ');
    // Values run from 1 to 255, which keeps NUL for the terminator and covers bytes that also
    // occur in tags.
    for (char& c : text) c = static_cast<char>(1 + below(255));
    const std::string name = "round " + std::to_string(round);

    // A chain the selection would report plain is also assembled as one
    // (from 2), which tests its tokens for nothing but their classes.
    const bool plainChain = std::all_of(rows.begin(), rows.end(), [&](const Row& r) {
      return r.kind == TkText && r.offset < length;
    });
    std::vector<uint8_t> got[3][2];
    std::vector<std::vector<uint32_t>> recordsGot[3];
    std::vector<uint32_t> positions[3];
    int result[3];
    int16_t shift[3];
    uint16_t lengthGot[3];
    for (int from = 0; from < (plainChain ? 3 : 2); ++from) {
      Load(text, rows, capacity);
      OutputTarget texts = target;
      texts.storage[2] = nullptr;
      ClearRecordList(&records);
      SetKindMask(&records, mask);
      shift[from] = startShift;
      if (from) {
        std::unique_ptr<char[]> source[2];
        for (int i = 0; i < 2; ++i) {
          // An empty segment still gets one byte. No terminator is copied, so the call has to go
          // by the length in the target.
          source[i].reset(new char[length == 0 ? 1 : length]);
          std::memcpy(source[i].get(), storage[i].data(), length);
          storage[i].assign(capacity, 0x55);
        }
        ChainEnd end{nullptr, 0, false};
        result[from] = AssembleSegmentFrom(&texts, source[0].get(), source[1].get(), list.head,
                                           &shift[from], &records, nullptr, &end, from == 2);
        // The call may leave the end unknown. It must then report the chain as owning, so that the
        // release visits each token.
        if (end.last != nullptr) {
          uint32_t n = 0;
          bool owning = false;
          for (TokenRecord* t = list.head; t != nullptr; t = t->next) {
            ++n;
            // Ownership goes by kind alone; it counts even though the values here are 0.
            owning |= t->kind == TkHostRecord || t->kind == TkSwitchPreprocessor ||
                      t->kind == TkPronunciationTag;
          }
          EXPECT_EQ(end.last, list.tail) << name;
          EXPECT_EQ(end.length, n) << name;
          EXPECT_EQ(end.owning, owning) << name;
        } else {
          EXPECT_TRUE(end.owning) << name << ": an unknown end is released by a walk";
        }
      } else {
        result[from] = AssembleSegment(&texts, list.head, &shift[from], &records);
      }
      lengthGot[from] = texts.length;
      for (int i = 0; i < 2; ++i) got[from][i] = storage[i];
      for (const HostRecord* r = records.head; r != nullptr; r = r->next) {
        recordsGot[from].push_back({r->kind, r->value, r->srcPos, r->srcLen, r->outPos, r->outLen});
      }
      for (TokenRecord* t = list.head; t != nullptr; t = t->next) positions[from].push_back(t->outPos);
    }
    for (int from = 1; from < (plainChain ? 3 : 2); ++from) {
      const std::string way = name + (from == 2 ? ", plain" : ", copying");
      // Result and length stop the test at once, because the text comparison below relies on the
      // lengths being equal.
      ASSERT_EQ(result[from], result[0]) << way;
      ASSERT_EQ(lengthGot[from], lengthGot[0]) << way;
      EXPECT_EQ(shift[from], shift[0]) << way;
      EXPECT_EQ(recordsGot[from], recordsGot[0]) << way;
      EXPECT_EQ(positions[from], positions[0]) << way;
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Show(got[from][i].data(), lengthGot[from] + 1u),
                  Show(got[0][i].data(), lengthGot[0] + 1u))
            << way << ", storage " << i;
      }
    }
    plainRounds += plainChain;
  }
  // Plain chains come up often enough for their comparison to mean something.
  EXPECT_GT(plainRounds, 200u);
}

// Twelve open classes and four flag pairs give 48 walk states, each tried with 19 tokens. Callers
// provide a buffer of kMaxTagBytes, so a new or longer tag must keep within that limit.
TEST_F(AssemblyTest, TagSizesStayWithinTheLimits) {
  // Every tag a token can yield, from every walk state.
  const uint32_t subtypes[] = {0, 16, 17, 18, 19, 20, 21, 32, 33, 34, 35, 48};
  std::vector<TokenRecord> tokens;
  for (uint32_t v : subtypes) tokens.push_back(TokenRecord{TkText, 0, 0, 0, 0, v, nullptr});
  for (uintptr_t v : {0, 1}) {
    tokens.push_back(TokenRecord{TkVerbatimBlock, 0, 0, 0, 0, v, nullptr});
    tokens.push_back(TokenRecord{TkSpell, 0, 0, 0, 0, v, nullptr});
  }
  tokens.push_back(TokenRecord{TkPartOfSpeech, 0, 0, 0, 0, 'x', nullptr});
  tokens.push_back(TokenRecord{TkParamP, 0, 0, 0, 0, 9, nullptr});
  tokens.push_back(TokenRecord{TkQuote, 0, 0, 0, 0, 0, nullptr});
  for (uint32_t open : subtypes) {
    for (int flags = 0; flags < 4; ++flags) {
      // The two low bits of flags run through the four combinations of the walk's switches.
      TagWalk walk{open, (flags & 1) != 0, (flags & 2) != 0};
      for (const TokenRecord& t : tokens) {
        TagWalk after;
        uint8_t tag[kMaxTagBytes];
        EXPECT_LE(TagForToken(&walk, &t, &after, tag), kMaxTagBytes);
      }
    }
  }
}

// ---- Output records ------------------------------------------------------------

struct RecordCase {
  // The upper half of a setting's value carries the number, plain for volume (5 gives 0005) and as
  // a digit character for rate, pitch and S (5 gives 0035). The lower half tells the settings
  // apart.
  const char* name;
  Row row;
  uint32_t kind;
  uint32_t value;
};

TEST_F(AssemblyTest, RecordsByToken) {
  const std::vector<RecordCase> cases = {
      {"volume 5", {TkVolume, 2, 5}, 16, 0x00050001},
      {"rate 5", {TkRate, 2, 5}, 16, 0x00350004},
      {"pitch 3", {TkPitch, 2, 3}, 16, 0x00330002},
      {"S 7", {TkParamS, 2, 7}, 16, 0x00370008},
      {"voice COMPUTER", {TkVoiceCharacter, 2, 2}, 16, 0x00050010},
      {"voice WHISPER", {TkVoiceCharacter, 2, 8}, 16, 0x00030010},
      {"wait 4", {TkWait, 2, 4}, 128, '4'},
      {"pause", {TkPause, 2, 10000000}, 32, 10000000},
      {"mark", {TkMark, 2, 0xDEADBEEF}, 8, 0xDEADBEEF},
  };
  for (const RecordCase& c : cases) {
    Load("abcdefgh", {c.row});
    // Set by hand to show that the record takes its length from its own token, while the header
    // reports the unit start's 8.
    list.tail->outLen = 3;
    ClearRecordList(&records);
    EXPECT_EQ(BuildRecords(list.head, &records), 0) << c.name;
    ASSERT_NE(records.head, nullptr);
    // The header comes first in the list although it is allocated last, as the failure test below
    // relies on.
    HostRecord* header = records.head;
    EXPECT_EQ(header->kind, 1u) << c.name;
    EXPECT_EQ(header->value, 0x0101u) << c.name;
    EXPECT_EQ(header->srcPos, kSrcBase);
    EXPECT_EQ(header->outLen, 8u) << "positions of the unit start";
    HostRecord* r = header->next;
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->value, c.value) << c.name;
    EXPECT_EQ(r->srcPos, kSrcBase + 2) << c.name;
    EXPECT_EQ(r->outPos, kOutBase + 2) << c.name;
    EXPECT_EQ(r->outLen, 3u) << c.name;
    EXPECT_EQ(r->next, nullptr) << c.name;
  }
}

// An ending control replaces the header's low byte, and beep and tone put a digit character in
// byte 1: tone 12 becomes 'c' (0x63), tone 5 becomes '5' (0x35). Speaker 0x20003 puts 3 in byte 3
// and 2 in byte 2, whereas 0x30004 after 0x10001 changes byte 3 to 4 and leaves byte 2 at 1.
struct HeaderCase {
  const char* name;
  std::vector<Row> rows;
  uint32_t value;
  uint32_t srcPos;  // of the header
  size_t records;   // after the header
};

TEST_F(AssemblyTest, HeaderSaysHowTheSegmentEnds) {
  const std::vector<HeaderCase> cases = {
      {"beep after a rate", {{TkRate, 0, 5}, {TkBeep, 1, 3}, {TkPause, 2, 9}}, 0x3310, kSrcBase + 1, 1},
      {"tone 12", {{TkTone, 0, 12}}, 0x6320, kSrcBase, 0},
      {"tone 5", {{TkTone, 0, 5}}, 0x3520, kSrcBase, 0},
      {"reset", {{TkReset, 0}}, 0x0080, kSrcBase, 0},
      {"art keeps byte 1", {{TkArt, 0, 'F'}}, 0x0140, kSrcBase, 0},
      {"switch keeps byte 1", {{TkSwitchPreprocessor, 0}}, 0x0102, kSrcBase, 0},
      {"female speaker 3", {{TkSpeaker, 0, 0x20003}}, 0x03020101, kSrcBase, 0},
      {"speaker of another sex", {{TkSpeaker, 0, 0x10001}, {TkSpeaker, 0, 0x30004}}, 0x04010101,
       kSrcBase, 0},
  };
  for (const HeaderCase& c : cases) {
    Load("abc", c.rows);
    ClearRecordList(&records);
    BuildRecords(list.head, &records);
    ASSERT_NE(records.head, nullptr) << c.name;
    EXPECT_EQ(records.head->kind, 1u) << c.name;
    EXPECT_EQ(records.head->value, c.value) << c.name;
    EXPECT_EQ(records.head->srcPos, c.srcPos) << c.name;
    size_t n = 0;
    for (HostRecord* r = records.head->next; r != nullptr; r = r->next) ++n;
    EXPECT_EQ(n, c.records) << c.name;
  }
  // Without a unit start or an ending control there is no header.
  Load("abc", {{TkRate, 0, 5}});
  ClearRecordList(&records);
  // Starting behind the unit start leaves nothing to make a header from. The call reports failure
  // but still delivers the rate record.
  EXPECT_EQ(BuildRecords(list.head->next, &records), -1);
  ASSERT_NE(records.head, nullptr);
  EXPECT_EQ(records.head->kind, 16u);
}

TEST_F(AssemblyTest, ExpansionRecordsFollowTheMask) {
  Load("abc", {{TkExpansion, 0}, {TkExpansion, 2}});
  BuildRecords(list.head, &records);
  EXPECT_EQ(records.head->next, nullptr) << "default mask: header only";
  ClearRecordList(&records);
  // This mask lets expansion records through. Their value 0 appears as the character '0' (0x30),
  // and the same chain can be built again because its tokens own no blocks that were handed over.
  SetKindMask(&records, 0xFFFB);
  BuildRecords(list.head, &records);
  ASSERT_NE(records.head->next, nullptr);
  EXPECT_EQ(records.head->next->kind, 2u);
  EXPECT_EQ(records.head->next->value, 0x30u);
  EXPECT_EQ(records.tail->outPos, kOutBase + 2);
}

TEST_F(AssemblyTest, HostRecordsPassThroughAndChangeOwner) {
  Load("abc", {});
  HostRecord* host = testhost::NewHostRecord(heap, 0x40, 11, 2, 99, 0, 7);
  AppendToken(&list, heap.handle(), TkHostRecord, 11, 2, kOutBase + 1, 4,
              reinterpret_cast<uintptr_t>(host));
  // Even an empty mask must not drop the record, since the token gives up its block here and
  // nothing else would release it.
  SetKindMask(&records, 0);
  EXPECT_EQ(BuildRecords(list.head, &records), 0);
  EXPECT_EQ(records.tail, host) << "linked whatever the mask";
  // The record was made with output position 99 and length 0; both are replaced by the token's
  // values when it is linked.
  EXPECT_EQ(host->outPos, kOutBase + 1);
  EXPECT_EQ(host->outLen, 4u);
  EXPECT_EQ(host->kind, 0x40u);
  // Clearing the value is what hands the block over; otherwise the token list and the record list
  // would both free it.
  EXPECT_EQ(list.tail->value, 0u) << "the token no longer owns it";
  // TearDown frees the list and the records: a double free or a leak shows there.
}

TEST_F(AssemblyTest, FailedRecordsLeaveTheRestDelivered) {
  // Three allocations: the rate, the mark and the header.
  for (uint64_t n = 1; n <= 3; ++n) {
    Load("abc", {{TkRate, 0, 5}, {TkMark, 1, 2}});
    HostRecord* host = testhost::NewHostRecord(heap, 0x40, 11, 2, 99, 0, 7);
    AppendToken(&list, heap.handle(), TkHostRecord, 11, 2, kOutBase + 2, 0,
                reinterpret_cast<uintptr_t>(host));
    AppendToken(&list, heap.handle(), TkBeep, 12, 1, kOutBase + 2, 0, 1);
    ClearRecordList(&records);
    // Armed after the chain and the host record exist, so that the allocations counted are those
    // made by BuildRecords.
    heap.FailNth(n);
    EXPECT_EQ(BuildRecords(list.head, &records), -1) << "failing " << n;
    // Lifted before the next round, whose Load needs the heap again.
    heap.NeverFail();
    size_t count = 0;
    bool linked = false;
    for (HostRecord* r = records.head; r != nullptr; r = r->next) {
      ++count;
      linked |= r == host;
    }
    EXPECT_TRUE(linked) << "failing " << n;
    // Four records would be complete: header, rate, mark and host record. One failed allocation
    // costs exactly one of them.
    EXPECT_EQ(count, 3u) << "failing " << n << ": one of rate, mark, header missing";
    // The third allocation is the header's, so in that round the list starts with the rate record.
    EXPECT_EQ(records.head->kind == 1u, n != 3) << "failing " << n;
  }
}

}  // namespace
}  // namespace zhg
