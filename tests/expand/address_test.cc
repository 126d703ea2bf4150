/*
 * Drives ExpandAddress over email and web addresses and checks what it leaves in the expanded
 * text, the annotation text and the two token lists. The token being expanded has to be the tail
 * of the output list before the expander runs: its source range is repeated in the TkExpansion
 * token, and pending tokens move in behind that. Without a usable host answer the address is
 * copied as it stands; with one, the answer takes its place.
 */
#include "expander_fixture.h"

namespace zhg {
namespace {

using AddressTest = ExpanderTest;

const std::string kAddress = "someone@example.org1";  // 20 bytes

TEST_F(AddressTest, CopiedWithoutHostAnswer) {
  Expanding(TxEmail, 40, 20);
  // The chunk offset is the base offset 100, the span offset 5 and byte 7 of the address. With the
  // output offset of 30 the token therefore lands at 37.
  Pend(TkMark, 100 + 5 + 7, 3);
  EXPECT_EQ(Run(ExpandAddress, kAddress, 30, 100, 5), 20);
  EXPECT_EQ(Expanded(), kAddress);
  EXPECT_EQ(Annotation(), std::string(20, '~'));
  EXPECT_EQ(Placed(), (std::vector<Tok>{{TkExpansion, 40, 20, 30, 20, 0}, {TkMark, 0, 0, 37, 0, 3}}));
  EXPECT_EQ(output.head->value, TxEmail);
  EXPECT_EQ(output.head->outLen, 77u) << "outLen unchanged";
}

TEST_F(AddressTest, HostReadingReplacesAddress) {
  UseHostDictionary();
  host.dictionary.Add(kAddress, "twelve bytes");
  Expanding(TxWebAddress, 40, 20);
  // Bytes 7 and 15 of the address have no counterpart in the answer, so both tokens go to its
  // first byte, 30, in the order they were pended.
  Pend(TkMark, 7);
  Pend(TkRate, 15);
  EXPECT_EQ(Run(ExpandAddress, kAddress, 30), 12);
  EXPECT_EQ(Expanded(), "twelve bytes");
  EXPECT_EQ(Annotation(), std::string(12, '~'));
  EXPECT_EQ(output.head->value, TxLookedUp);
  EXPECT_EQ(Placed(), (std::vector<Tok>{{TkExpansion, 40, 20, 30, 12, 0},
                                        {TkMark, 0, 0, 30, 0, 0},
                                        {TkRate, 0, 0, 30, 0, 0}}));
}

TEST_F(AddressTest, HostAnswersFailingTheTestsAreIgnored) {
  // The three bytes on either side of the payload count towards the limit: 3 + 57 + 3 is 63 and
  // passes, one byte more and the address itself comes out. A declared size is judged by its low
  // 16 bits, so 0x10009 passes as 9, which is 3 + 3 + 3 for abc.
  struct Case {
    const char* name;
    std::string answer;
    uint32_t result;
    int32_t declared;
    std::string expected;
  } cases[] = {
      {"63 bytes", "\x11/>" + std::string(57, 'r') + "\x11<>", 0, -1, std::string(57, 'r')},
      {"64 bytes", "\x11/>" + std::string(58, 'r') + "\x11<>", 0, -1, kAddress},
      {"declared 1025", "\x11/>abc\x11<>", 0, 1025, kAddress},
      {"high bits ignored", "\x11/>abc\x11<>", 0, 0x10009, "abc"},
      {"nonzero result", "\x11/>abc\x11<>", 1, -1, kAddress},
      {"wrong prefix", "\x11/<abc\x11<>", 0, -1, kAddress},
      {"NUL inside payload", std::string("\x11/>ab\0cd\x11<>", 10), 0, -1, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the last case's texts and tokens, checks the heap and empties the dictionary. SetUp
    // alone would overwrite the text pointers and leak their blocks.
    TearDown();
    SetUp();
    UseHostDictionary();
    host.dictionary.AddRaw(kAddress, c.answer, c.result, c.declared);
    Expanding(TxEmail);
    uint16_t n = Run(ExpandAddress, kAddress);
    EXPECT_EQ(Expanded(), c.expected);
    EXPECT_EQ(n, c.expected.size());
    EXPECT_EQ(Annotation().size(), Expanded().size());
  }
}

TEST_F(AddressTest, SixByteAnswerAppendsNothing) {
  UseHostDictionary();
  // An empty reading still counts as an answer: the token becomes TxLookedUp although 0 comes
  // back, so 0 alone doesn't mean that the host had nothing.
  host.dictionary.Add(kAddress, "");
  Expanding(TxEmail);
  Pend(TkMark, 3);
  EXPECT_EQ(Run(ExpandAddress, kAddress), 0);
  EXPECT_EQ(Expanded(), "");
  EXPECT_EQ(output.head->value, TxLookedUp);
  EXPECT_NE(pending.head, nullptr) << "the pass places the tokens";
}

TEST_F(AddressTest, SpanLimitIs63Bytes) {
  Expanding(TxEmail);
  EXPECT_EQ(Run(ExpandAddress, std::string(63, 'a')), 63);
  TearDown();
  SetUp();
  UseHostDictionary();
  Expanding(TxWebAddress, 40, 64);
  Pend(TkMark, 2 + 10);
  PendTag(2 + 20, "\x1b\\PRN=a\\");
  // A span of 64 bytes is refused, yet its pending tokens are used up: the mark moves to the
  // output offset 30, not to 30 + 10, and no TkExpansion is appended.
  EXPECT_EQ(Run(ExpandAddress, std::string(64, 'a'), 30, 0, 2), 0);
  EXPECT_EQ(Expanded(), "");
  EXPECT_TRUE(host.dictionary.queries.size() == 1 && host.dictionary.queries[0][0] == '\x1b')
      << "only the tag reaches the host";
  EXPECT_EQ(output.head->value, TxWebAddress);
  EXPECT_EQ(Placed(), (std::vector<Tok>{{TkMark, 0, 0, 30, 0, 0}}));
  EXPECT_EQ(pending.head, nullptr);
}

// An address goes straight behind the held bytes where both texts have
// room, else through the appends; either way each text holds what it held,
// then the address (or its fillers) and its NUL, for every length an
// address can have, with a token inside placed at its own byte.
TEST_F(AddressTest, EveryLengthInPlaceOrAppended) {
  const char* const ways[] = {"new texts", "room behind", "bytes taken out"};
  for (uint16_t n = 1; n < 64; ++n) {
    for (const char* way : ways) {
      SCOPED_TRACE(std::to_string(n) + " bytes, " + way);
      TearDown();
      SetUp();
      std::string prefix;
      // Appending 300 bytes and clearing them leaves storage with room but nothing held. Comparing
      // the pointers works because way is copied out of ways.
      if (way != ways[0]) {
        ASSERT_EQ(AppendText(expanded, std::string(300, 's').c_str()), 1);
        ASSERT_EQ(AppendText(annotation, std::string(300, 's').c_str()), 1);
        ClearText(expanded);
        ClearText(annotation);
        prefix = "pre";
        ASSERT_EQ(AppendText(expanded, prefix.c_str()), 1);
        ASSERT_EQ(AppendText(annotation, prefix.c_str()), 1);
      }
      if (way == ways[2]) {
        char taken[1];
        ASSERT_EQ(TakeText(expanded, taken, 1), 1);
        ASSERT_EQ(TakeText(annotation, taken, 1), 1);
        prefix.erase(0, 1);
      }
      std::string address;
      // Gives bytes from '!' to 'z', so neither a NUL nor the filler '~' can occur. As 7 and 90
      // share no factor, the bytes of one address all differ, and a lost or moved byte shows in
      // the comparison.
      for (uint16_t i = 0; i < n; ++i) address += static_cast<char>('!' + (i * 7 + n) % 90);
      Expanding(TxWebAddress, 40, n);
      Pend(TkMark, n - 1u, 5);
      EXPECT_EQ(Run(ExpandAddress, address, 30), n);
      EXPECT_EQ(Expanded(), prefix + address);
      EXPECT_EQ(Annotation(), prefix + std::string(n, '~'));
      EXPECT_EQ(TextRemaining(expanded), prefix.size() + n);
      EXPECT_EQ(TextRemaining(annotation), prefix.size() + n);
      EXPECT_EQ(Placed(), (std::vector<Tok>{{TkExpansion, 40, n, 30, n, 0},
                                            {TkMark, 0, 0, 30u + n - 1u, 0, 5}}));
    }
  }
}

}  // namespace
}  // namespace zhg
