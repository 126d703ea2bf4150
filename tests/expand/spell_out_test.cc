/*
 * Checks SpellOutCharacters, which rewrites the syllables inside a spelling stretch into longer
 * descriptions and moves the tokens behind them. Texts lays text and annotation into one block and
 * appends the unit head, Add appends further tokens, and Spell runs the pass. Descriptions come
 * from the fake lexicon's table, and its key log shows which syllables were asked for. Texts has
 * to come before Add, which counts from the base it sets.
 */
#include "lexicon/lexicon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "expander_fixture.h"
#include "fake_lexicon.h"
#include "test_host.h"

namespace zhg {
namespace {

class SpellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    descriptor = host.Descriptor(0, true, false);
    fake::Wire(&lexicon, &pronouncer, heap.handle(), &descriptor, 0);
    InitTokenList(&tokens);
    // A key is the character's four code digits from the annotation followed by its reading: b0a1
    // and a1 give b0a1a1. The zhuang4 key has 11 bytes, the longest the fake accepts.
    auto& d = fake::tables().descriptions;
    d["b0a1a1"] = "a1ha4de5a1";
    d["b9feha4"] = "ha2ha4de5ha4";
    d["b6c8du4"] = "du4shu4de5du4";
    d["d7b2zhuang4"] = "zhuang4ji1de5zhuang4";
  }
  void TearDown() override {
    // The annotation lies in the same block, so this one call frees both texts.
    HostFree(heap.handle(), expanded);
    FreeTokenList(&tokens, heap.handle());
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    EXPECT_TRUE(heap.errors().empty());
  }

  // Lays both texts into one block, the annotation after the text's NUL, and
  // starts the token list with the unit head at base.
  void Texts(const std::string& text, const std::string& notes, uint32_t base = 100) {
    ASSERT_EQ(text.size(), notes.size()) << Visible(text) << " / " << Visible(notes);
    // Room for both texts and a NUL behind each.
    auto* block = static_cast<char*>(HostAlloc(heap.handle(), 2 * text.size() + 2));
    std::memcpy(block, text.c_str(), text.size() + 1);
    std::memcpy(block + text.size() + 1, notes.c_str(), notes.size() + 1);
    expanded = block;
    annotation = block + text.size() + 1;
    this->base = base;
    Add(TkUnitStart, 0, 0, static_cast<uint32_t>(text.size()));
  }
  // A token at position pos of the texts.
  TokenRecord* Add(uint32_t kind, uint32_t pos, uintptr_t value = 0, uint32_t outLen = 0) {
    // Positions in the list are absolute, so a pass that forgot to subtract the head's outPos
    // would miss the text by 100.
    EXPECT_EQ(AppendToken(&tokens, heap.handle(), kind, 0, 0, base + pos, outLen, value), 0);
    return tokens.tail;
  }
  // Both pointers go in by address because growing the text can move the block.
  int Spell(uint16_t start = 0) {
    return SpellOutCharacters(&lexicon, &expanded, &annotation, start, &tokens);
  }
  std::string Text() const { return expanded; }
  std::string Notes() const { return annotation; }
  // Positions of the tokens after the head.
  std::vector<uint32_t> Positions() const {
    std::vector<uint32_t> out;
    for (const TokenRecord* t = tokens.head->next; t != nullptr; t = t->next) {
      out.push_back(t->outPos - base);
    }
    return out;
  }
  // What has to hold after success and failure alike: equal lengths, the annotation directly
  // behind the text's NUL, and a head whose outLen follows the growth while its outPos stays.
  void ExpectConsistent() {
    size_t n = std::strlen(expanded);
    EXPECT_EQ(annotation, expanded + n + 1) << "annotation right after the text";
    EXPECT_EQ(std::strlen(annotation), n);
    EXPECT_EQ(tokens.head->outLen, n);
    EXPECT_EQ(tokens.head->outPos, base);
  }

  testhost::TestHeap heap;
  testhost::TestHost host;
  InputDescriptor descriptor{};
  WordPronouncer pronouncer{};
  Lexicon lexicon{};
  TokenList tokens{};
  // Owns the block; annotation only points into it.
  char* expanded = nullptr;
  char* annotation = nullptr;
  uint32_t base = 0;
};

// 啊哈 read a1ha4: the reading is padded to the eight code digits.
const std::string kAhaText = Marked("a1ha4~~~");
// Four hex digits for each character, b0a1 and then b9fe, so the codes fill eight bytes while the
// reading takes five.
const std::string kAhaNotes = Marked("b0a1b9fe");
// 啊 alone: a1 padded to its code, and the unit after spelling.
const std::string kA = Marked("a1~~");
const std::string kANotes = Marked("b0a1");
// 15 bytes against the 6 of kA: the syllable's 2 bytes become 11 with the comma, which is the
// shift of 9 in the tests below. The padding stays.
const std::string kASpelled = Marked("a1ha4de5a1,~~");

TEST_F(SpellTest, SyllablesBecomeDescriptions) {
  Texts(kAhaText, kAhaNotes);
  Add(TkSpell, 0, 1);
  Add(TkText, 0, TxLookedUp);
  Add(TkExpansion, 0, 0, 10);
  Add(TkRate, 3, 5);   // right behind a1: stays before the next character
  Add(TkMark, 10, 1);  // behind the unit
  EXPECT_EQ(Spell(), 1);
  EXPECT_EQ(fake::tables().descriptionKeys, (std::vector<std::string>{"b0a1a1", "b9feha4"}));
  EXPECT_EQ(Visible(Text()), Visible(Marked("a1ha4de5a1,ha2ha4de5ha4,~~~")));
  EXPECT_EQ(Notes(), Marked(std::string(27, '~')));
  // The first syllable adds 9 bytes and the second 10, for 3 bytes turning into 13. The rate token
  // moves by the first growth only, the mark by both.
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 0, 0, 3 + 9, 10 + 9 + 10}));
  ExpectConsistent();
}

// A failure midway returns 0 but keeps the finished syllable, and text, annotation and tokens
// still agree. The code b9fe is still there for the syllable not yet rewritten.
TEST_F(SpellTest, AfterTheFirstSyllable) {
  // The state after a1 became a1ha4de5a1,: eleven filler bytes, shift by 9.
  Texts(kAhaText, kAhaNotes);
  Add(TkSpell, 0, 1);
  Add(TkMark, 10, 1);
  heap.FailNth(2);  // the second enlargement fails
  EXPECT_EQ(Spell(), 0);
  EXPECT_EQ(Visible(Text()), Visible(Marked("a1ha4de5a1,ha4~~~")));
  EXPECT_EQ(Visible(Notes()), Visible("\x10" + std::string(13, '~') + "b9fe\x11"));
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 19}));
  ExpectConsistent();
}

// With no growth possible at all, the texts and positions stay exactly as they were.
TEST_F(SpellTest, FirstEnlargementFailing) {
  Texts(kAhaText, kAhaNotes);
  Add(TkSpell, 0, 1);
  Add(TkMark, 10, 1);
  heap.FailNth(1);
  EXPECT_EQ(Spell(), 0);
  EXPECT_EQ(Text(), kAhaText);
  EXPECT_EQ(Notes(), kAhaNotes);
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 10}));
  ExpectConsistent();
}

TEST_F(SpellTest, GrowthPastTheTextLimitStops) {
  // 6 bytes of unit and 65521 of filler behind it make 65527; the first growth would give 65536.
  Texts(kA + std::string(65521, '~'), kANotes + std::string(65521, '~'));
  Add(TkSpell, 0, 1);
  EXPECT_EQ(Spell(), 0) << "65527 bytes and 9 more pass 65534";
  EXPECT_EQ(Text().substr(0, 6), kA);
  ExpectConsistent();
}

// The key cef7xi1 is not in the table, so the description is built from the reading itself: xi1,
// de5, xi1 and a comma.
TEST_F(SpellTest, FallbackAndApostrophe) {
  // 西安 read xi1'an1: only the syllable before the apostrophe is rewritten.
  Texts(Marked("xi1'an1~"), Marked("cef7b0b2"));
  Add(TkSpell, 0, 1);
  EXPECT_EQ(Spell(), 1);
  EXPECT_EQ(fake::tables().descriptionKeys, (std::vector<std::string>{"cef7xi1"}));
  EXPECT_EQ(Text(), Marked("xi1de5xi1,'an1~"));
  // The code has four digits but xi1 only three bytes, so the last digit lies under the
  // apostrophe. It turns to filler as well, while b0b2 moves along unchanged.
  EXPECT_EQ(Notes(), Marked(std::string(10, '~') + "~b0b2"));
  ExpectConsistent();
}

// A code takes four bytes and zhuang4 seven, so the second code has to survive the rewriting of
// the first syllable. Two identical keys in the log prove that it did.
TEST_F(SpellTest, CodesBehindLongSyllablesStayReadable) {
  // 撞撞 read zhuang4zhuang4: the second code lies under the first syllable.
  Texts(Marked("zhuang4zhuang4"), Marked("d7b2d7b2~~~~~~"));
  Add(TkSpell, 0, 1);
  EXPECT_EQ(Spell(), 1);
  EXPECT_EQ(fake::tables().descriptionKeys,
            (std::vector<std::string>{"d7b2zhuang4", "d7b2zhuang4"}));
  EXPECT_EQ(Text(), Marked("zhuang4ji1de5zhuang4,zhuang4ji1de5zhuang4,"));
  EXPECT_EQ(Notes(), Marked(std::string(42, '~')));
  ExpectConsistent();
}

TEST_F(SpellTest, FillerCodesGiveTheFallback) {
  // A bopomofo unit carries filler in place of codes.
  Texts(Marked("zhong1"), Marked("~~~~~~"));
  Add(TkSpell, 0, 1);
  Add(TkText, 0, TxLookedUp);
  EXPECT_EQ(Spell(), 1);
  EXPECT_EQ(fake::tables().descriptionKeys, (std::vector<std::string>{"~~~~zhong1"}));
  EXPECT_EQ(Text(), Marked("zhong1de5zhong1,"));
  ExpectConsistent();
}

// The subtype of the text token decides: the table does hold b6c8du4, yet du4 under TxSymbols is
// left alone. Units without a text token, as in most tests here, are spelled.
TEST_F(SpellTest, OnlyLookedUpTextInsideStretches) {
  // a1 (looked up) | du4 for ° (symbols) | 12 (digits) | a1 (looked up)
  Texts(kA + Marked("du4~") + Marked("12") + kA,
        kANotes + Marked("b6c8") + Marked("~~") + kANotes);
  Add(TkSpell, 0, 1);
  Add(TkText, 0, TxLookedUp);
  Add(TkText, 6, TxSymbols);
  Add(TkText, 12, TxDigits);
  Add(TkText, 16, TxLookedUp);
  EXPECT_EQ(Spell(), 1);
  EXPECT_EQ(Text(), kASpelled + Marked("du4~") + Marked("12") + kASpelled);
  // The last token stands at the start of the second spelled unit, so only the first growth moves
  // it.
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 0, 6 + 9, 12 + 9, 16 + 9}));
  ExpectConsistent();
}

// Value 1 opens a stretch and 0 closes it; one that is never closed runs to the end of the text.
TEST_F(SpellTest, StretchBounds) {
  const std::string text = kA + kA;
  const std::string notes = kANotes + kANotes;
  const std::string once = kASpelled;
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> spells;  // (position, value)
    std::string expected;
  } cases[] = {
      {"no spelling", {}, text},
      {"end without a start", {{6, 0}}, text},
      {"start and end", {{0, 1}, {6, 0}}, once + kA},
      {"start in the second unit", {{6, 1}}, kA + once},
      {"a repeated start keeps the stretch", {{0, 1}, {6, 1}}, once + once},
      {"start past the text", {{5000, 1}}, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh list and block. TearDown goes first, since SetUp would reset the
    // list without freeing its tokens.
    TearDown();
    SetUp();
    Texts(text, notes);
    for (auto& s : c.spells) Add(TkSpell, s.first, s.second);
    EXPECT_EQ(Spell(), 1);
    EXPECT_EQ(Text(), c.expected);
    ExpectConsistent();
  }
}

// The end at 3 lies between a1 and ha4, so only a1 is spelled. The end token moves by 9 and stays
// in front of ha4.
TEST_F(SpellTest, StretchEndingInsideAUnit) {
  Texts(kAhaText, kAhaNotes);
  Add(TkSpell, 0, 1);
  Add(TkSpell, 3, 0);
  EXPECT_EQ(Spell(), 1);
  EXPECT_EQ(Text(), Marked("a1ha4de5a1,ha4~~~"));
  EXPECT_EQ(Positions(), (std::vector<uint32_t>{0, 12}));
  ExpectConsistent();
}

// The stretch opened at 0 is still in force when the pass starts at 6, the second unit; the first
// is skipped.
TEST_F(SpellTest, StartPosition) {
  Texts(kA + kA, kANotes + kANotes);
  Add(TkSpell, 0, 1);
  EXPECT_EQ(Spell(6), 1);
  EXPECT_EQ(Text(), kA + kASpelled);
}

// One run has no tone digit and the other is 71 bytes long; neither reaches the lookup, so a1
// gives the only key.
TEST_F(SpellTest, LetterRunsThatAreNoSyllables) {
  std::string longRun(70, 'q');
  Texts(Marked("abc") + Marked(longRun + "1") + kA,
        Marked("~~~") + Marked(std::string(71, '~')) + kANotes);
  Add(TkSpell, 0, 1);
  EXPECT_EQ(Spell(), 1);
  EXPECT_EQ(Text(), Marked("abc") + Marked(longRun + "1") + kASpelled);
  EXPECT_EQ(fake::tables().descriptionKeys.size(), 1u);
  ExpectConsistent();
}

}  // namespace
}  // namespace zhg
