/*
 * Checks the expanders that copy a span byte for byte, the byte conversion of the western one, and
 * the choice of expander for a token. Expanding puts the token at the tail of the output list,
 * Pend and PendTag queue tokens by chunk offset, and Run hands it all to the expander. Pending
 * tokens inside the span move to the output list or, for tags, are used up; those at its end stay
 * queued.
 */
#include "expander_fixture.h"

namespace zhg {
namespace {

using VerbatimTest = ExpanderTest;

TEST_F(VerbatimTest, CopiesSpanAndKeepsTokenDistances) {
  UseHostDictionary();
  Expanding(TxVerbatimPlus);
  // Chunk offsets are outPos minus the base 1000; the span starts at 3.
  Pend(TkRate, 1000 + 3 + 2, 5);
  // A tag inside the span goes to the host lookup and its block is freed; it leaves no output
  // token here.
  PendTag(1000 + 3 + 4, "\x1b\\PRN=x\\");
  Pend(TkMark, 1000 + 3 + 5, 7);  // at the span's end: left for the pass
  EXPECT_EQ(Run(ExpandVerbatim, "abcde", 20, 1000, 3), 5);
  EXPECT_EQ(Expanded(), "abcde");
  EXPECT_EQ(Annotation(), "abcde");
  // Chunk offset 1005 less base 1000 and span offset 3 is 2 bytes into the span; added to output
  // offset 20 that gives 22.
  EXPECT_EQ(Placed(), (std::vector<Tok>{{TkRate, 0, 0, 22, 0, 5}}));
  EXPECT_EQ(output.head->value, TxVerbatimPlus) << "value kept, no TkExpansion";
  EXPECT_EQ(host.dictionary.queries, std::vector<std::string>{"\x1b\\PRN=x\\"});
  ASSERT_NE(pending.head, nullptr);
  EXPECT_EQ(pending.head->kind, TkMark);
  EXPECT_EQ(pending.head, pending.tail);
}

// The tag has to leave the queue and its block has to be freed even with no lookup to call;
// TearDown would report the leak.
TEST_F(VerbatimTest, TagsWithoutLookupAreReleasedUncalled) {
  Expanding(TxVerbatimTilde);
  PendTag(1, "\x1b\\PRN=y\\");
  EXPECT_EQ(Run(ExpandVerbatim, "ab"), 2);
  EXPECT_TRUE(host.dictionary.queries.empty());
  EXPECT_TRUE(Placed().empty());
  EXPECT_EQ(pending.head, nullptr);
  EXPECT_EQ(pending.tail, nullptr);
}

// The token is 0 bytes into a span of length 0, which already counts as the end, so it stays
// queued.
TEST_F(VerbatimTest, EmptySpanLeavesTokensForThePass) {
  Expanding(0, 0, 0, 0, TkVerbatimBlock);
  Pend(TkRate, 4);
  EXPECT_EQ(Run(ExpandVerbatim, "", 9, 0, 4), 0);
  EXPECT_EQ(Expanded(), "");
  EXPECT_NE(pending.head, nullptr);
}

TEST_F(VerbatimTest, WesternRegionConvertsToOem) {
  Expanding(TxWesternRegion);
  Pend(TkPitch, 2);
  EXPECT_EQ(Run(ExpandWesternRegion, "a\xE9\x80\x81z"), 5);
  EXPECT_EQ(Expanded(), "a\x82\x80 z");
  EXPECT_EQ(Annotation(), "a\x82\x80 z");
  // One byte in gives one byte out, so the pitch token keeps its distance of 2.
  EXPECT_EQ(Placed(), (std::vector<Tok>{{TkPitch, 0, 0, 2, 0, 0}}));
}

// Bytes below 0x80 map to themselves. 0x81 and 0xA0 both become a space, so the mapping cannot be
// reversed.
TEST(ToOemTest, Table) {
  struct Case {
    uint8_t in, out;
  } cases[] = {{0x00, 0x00}, {0x41, 0x41}, {0x7F, 0x7F}, {0x80, 0x80}, {0x81, 0x20},
               {0x8A, 0x53}, {0x9F, 0x59}, {0xA0, 0x20}, {0xA3, 0x9C}, {0xB0, 0xF8},
               {0xC7, 0x80}, {0xD1, 0xA5}, {0xDF, 0xE1}, {0xE9, 0x82}, {0xFC, 0x81},
               {0xFF, 0x98}};
  for (const Case& c : cases) {
    EXPECT_EQ(ToOem(c.in), c.out) << std::hex << "byte 0x" << int(c.in);
  }
  // Starts at 1 because 0 does map to 0.
  for (int b = 1; b < 256; ++b) {
    EXPECT_NE(ToOem(static_cast<uint8_t>(b)), 0) << "a NUL would cut the region, byte " << b;
  }
}

// The kind is checked along with the subtype: TkRate gets no expander even with the value of
// TxChinese, and TkVerbatimBlock gets ExpandVerbatim for 0 and 1 alike. A null result means there
// is nothing to expand, as for digits or the unknown subtype 99.
TEST(ExpanderForTest, ChoosesByKindAndSubtype) {
  struct Case {
    uint32_t kind;
    uintptr_t value;
    Expander expected;
  } cases[] = {
      {TkText, TxChinese, ExpandChineseRun},      {TkText, TxAlphanumeric, ExpandAlphanumericRun},
      {TkText, TxEmail, ExpandAddress},           {TkText, TxWebAddress, ExpandAddress},
      {TkText, TxWesternRegion, ExpandWesternRegion},
      {TkText, TxVerbatimPlus, ExpandVerbatim},   {TkText, TxVerbatimTilde, ExpandVerbatim},
      {TkText, TxBopomofo, ExpandBopomofo},       {TkText, TxDigits, nullptr},
      {TkText, TxSymbols, nullptr},               {TkText, TxLookedUp, nullptr},
      {TkText, 99, nullptr},                      {TkVerbatimBlock, 0, ExpandVerbatim},
      {TkVerbatimBlock, 1, ExpandVerbatim},       {TkRate, TxChinese, nullptr},
  };
  for (const Case& c : cases) {
    TokenRecord token{};
    token.kind = c.kind;
    token.value = c.value;
    EXPECT_EQ(ExpanderFor(&token), c.expected) << "kind " << c.kind << " value " << c.value;
  }
}

}  // namespace
}  // namespace zhg
