// Every allocation an expander makes (text growth, run tokens, TkExpansion
// tokens) fails once in turn: the count stays the same, nothing leaks, and
// the token lists stay well formed.
#include "expander_fixture.h"

namespace zhg {
namespace {

// Keeps preparation apart from execution, so that the test can count and fail the requests made by
// the expander alone. Prepare only stores the expander, span and offset; Execute runs them.
class ExpanderAllocationTest : public ExpanderTest {
 protected:
  void SetUp() override {
    ExpanderTest::SetUp();
    UseHostDictionary();
    fake::tables().words[Gb("中国")] = "zhong1guo2";
    fake::tables().chars[Gb("人")] = "ren2";
    fake::tables().chars[Gb("、")] = ",";
    fake::tables().bopomofo[Gb("ㄅㄚ")] = "ba";
  }

  // Sets up the tokens of one scenario and chooses its expander and span.
  void Prepare(int which) {
    switch (which) {
      case 0:
        // The span starts at offset 3, so the tokens sit at its bytes 6 (between the two
        // characters of the word), 8 (the comma) and 10 (the last character). The second TkText
        // has source 320 where 308 would follow on, as after a removed control.
        Expanding(TxChinese, 300, 12);
        Pend(TkRate, 3 + 6, 2);
        PendTag(3 + 8, "\x1b\\PRN=q\\");
        Pend(TkText, 3 + 8, TxChinese, 320);
        Pend(TkMark, 3 + 10, 1);
        Use(ExpandChineseRun, Gb("１２中国、人"), 3);
        break;
      case 1:
        Expanding(TxAlphanumeric);
        Pend(TkMark, 2, 1);
        Use(ExpandAlphanumericRun, "AB" + Gb("、"), 0);
        break;
      case 2:
        Expanding(TxEmail);
        Pend(TkMark, 2, 1);
        Use(ExpandAddress, "a@b.c", 0);
        break;
      case 3:
        Expanding(TxBopomofo);
        Pend(TkMark, 6, 1);
        Use(ExpandBopomofo, Gb("ㄅㄚ－ㄅㄚ"), 0);
        break;
      default:
        Expanding(TxVerbatimPlus);
        Pend(TkMark, 2, 1);
        Use(ExpandVerbatim, "abc", 0);
        break;
    }
  }
  void Use(Expander expander, const std::string& span, uint16_t spanOffset) {
    chosen = expander;
    chosenSpan = span;
    chosenOffset = spanOffset;
  }
  uint16_t Execute() { return Run(chosen, chosenSpan, 20, 0, chosenOffset); }

  static void ExpectWellFormed(const TokenList& list) {
    const TokenRecord* last = nullptr;
    for (const TokenRecord* t = list.head; t != nullptr; t = t->next) last = t;
    // For an empty list last stays null, so the tail must be null too.
    EXPECT_EQ(list.tail, last);
  }

  Expander chosen = nullptr;
  std::string chosenSpan;
  uint16_t chosenOffset = 0;
};

TEST_F(ExpanderAllocationTest, EveryFailureInTurn) {
  for (int which = 0; which < 5; ++which) {
    TearDown();
    SetUp();
    Prepare(which);
    // Read after Prepare, so the difference below leaves out what the setup itself requested.
    uint64_t before = heap.requests();
    uint16_t clean = Execute();
    uint64_t requests = heap.requests() - before;
    size_t cleanTokens = Tokens(output).size();
    EXPECT_GT(requests, 0u) << "scenario " << which;
    // The clean run gives the number of requests; each one then fails once on a freshly prepared
    // copy of the same scenario.
    for (uint64_t n = 1; n <= requests; ++n) {
      SCOPED_TRACE("scenario " + std::to_string(which) + ", allocation " + std::to_string(n));
      TearDown();
      SetUp();
      Prepare(which);
      uint64_t failures = heap.failures();
      heap.FailNth(n);
      EXPECT_EQ(Execute(), clean) << "appends that fail are still counted";
      heap.NeverFail();
      // Exactly one failure shows that the nth request was really reached.
      EXPECT_EQ(heap.failures() - failures, 1u);
      ExpectWellFormed(output);
      ExpectWellFormed(pending);
      // A failed token allocation may cost a token, but must not add one.
      EXPECT_LE(Tokens(output).size(), cleanTokens);
    }
  }
}

}  // namespace
}  // namespace zhg
