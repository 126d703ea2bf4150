// The scanner engine: pieces and pauses of the host's input, the buffer and
// its bounds, host records, reading-mode switches, resets, allocation
// failures, and the invariance of the result under any cutting of the input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "scan_harness.h"

namespace {

using scantest::Harness;
using scantest::Render;
using scantest::Unit;
using testhost::Gb;

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string Texts(const std::vector<Unit>& units) {
  std::string out;
  for (const Unit& u : units) out += u.text;
  return out;
}

TEST(Input, PauseInsideAWordContinuesTheSameMatch) {
  Harness h;
  h.host.reader.Data("hel").Pause().Data("lo world");
  EXPECT_EQ(h.Step(), zhg::kScanSuspended);
  EXPECT_TRUE(h.units.empty());
  EXPECT_EQ(Render(h.Run()), "0 'helloworld' Unit=3[0+11>0+10] Text=17[0+5>0+5] Text=17[6+5>5+5]");
  EXPECT_EQ(h.suspensions, 1);
}

TEST(Input, OnlyTheLowSevenBitsOfTheResultCount) {
  Harness h;
  h.host.reader.Data("ab").Pause(0x171).Data("c").End(0x170).Data("never");
  EXPECT_EQ(Render(h.Run(), false), "0 'abc' Unit=3 Text=17");
  EXPECT_EQ(h.suspensions, 1);
  // Any other answer ends the input as well.
  Harness other;
  other.host.reader.Data("ab").End(0x42).Data("never");
  EXPECT_EQ(Render(other.Run(), false), "0 'ab' Unit=3 Text=17");
}

TEST(Input, TrailingCtrlZIsDroppedFromEveryPiece) {
  Harness h;
  h.host.reader.Data("ab\x1A\x1A").Data("cd\x1A");
  EXPECT_EQ(Render(h.Run(), false), "0 'abcd' Unit=3 Text=17");
  // Inside a piece it is a stray byte.
  Harness inner;
  inner.host.reader.Data("a\x1A" "b");
  EXPECT_EQ(Render(inner.Run(), false), "0 'ab' Unit=3 Text=17 Text=17");
  // A piece of nothing but Ctrl-Z delivers nothing: the input has ended.
  Harness only;
  only.host.reader.Data("ab").Data("\x1A\x1A").Data("cd");
  EXPECT_EQ(Render(only.Run(), false), "0 'ab' Unit=3 Text=17");
  only.units.clear();
  EXPECT_EQ(Render(only.Run(), false), "0 'cd' Unit=3 Text=17");
}

TEST(Input, ModeDecidesTheCallbackShape) {
  Harness zero(0);
  zero.host.reader.Data("a b");
  zero.Run();
  EXPECT_GT(zero.host.reader.calls, 0);
  EXPECT_EQ(zero.host.reader.recordPointerCalls, 0);
  Harness one(1);
  one.host.reader.Data("a b");
  one.Run();
  EXPECT_GT(one.host.reader.calls, 0);
  EXPECT_EQ(one.host.reader.recordPointerCalls, one.host.reader.calls);
}

// A host that claims more bytes than it was offered is held to the offer.
uint32_t Overclaiming(uintptr_t ctx, uint32_t* slot, uint8_t* dest) {
  int* calls = reinterpret_cast<int*>(ctx);
  if ((*calls)++ > 0) return 0x70;
  for (uint32_t i = 0; i < *slot; ++i) dest[i] = i % 3 == 2 ? ' ' : 'w';
  *slot = 0xFFFF;
  return 0;
}

TEST(Input, ACountAboveTheRoomIsCut) {
  testhost::TestHeap heap;
  int calls = 0;
  InputDescriptor d{};
  d.mode = 0;
  d.read.mode0 = &Overclaiming;
  zhg::Scanner* s = zhg::CreateScanner(heap.handle(), &d, reinterpret_cast<uintptr_t>(&calls));
  ASSERT_NE(s, nullptr);
  zhg::ResetScanner(s);
  zhg::GrowText* text = zhg::NewText(heap.handle());
  zhg::TokenList tokens;
  zhg::InitTokenList(&tokens);
  zhg::ScanOutput out{text, &tokens};
  EXPECT_EQ(zhg::Scan(s, &out), 0);
  // 1024 bytes were offered: 342 words of "ww" (the last one a single w).
  EXPECT_EQ(zhg::TextRemaining(text), 683);
  zhg::FreeTokenList(&tokens, heap.handle());
  zhg::FreeText(&text);
  zhg::DestroyScanner(&s);
  EXPECT_EQ(heap.LiveBlocks(), 0u);
}

TEST(Buffer, ALongMatchDoublesTheBufferAndKeepsItsBytes) {
  Harness h;
  std::string run = Repeat(Gb("中"), 1500);
  h.host.reader.Data(run);
  EXPECT_EQ(Render(h.Run(), false), "0 '" + scantest::Show(run) + "' Unit=3 Text=16");
  // 1024 bytes, then the rest of the 2048-byte buffer, then (doubled) the
  // next pieces.
  EXPECT_EQ(h.host.reader.rooms, (std::vector<uint32_t>{1024, 1023, 1024, 1024}));
}

// One match holds at most 8191 bytes; a longer one is cut where its rule
// last matched, and scanning goes on behind the cut without losing a byte.
TEST(Buffer, AMatchBeyondTheLargestBufferIsCut) {
  Harness h;
  std::string run = Repeat(Gb("中"), 4500);
  h.host.reader.Data(run);
  std::vector<Unit> units = h.Run();
  EXPECT_EQ(Texts(units), run);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].tokens,
            "Unit=3[0+9000>0+9000] Text=16[0+8190>0+8190] Text=16[8190+810>8190+810]");
  // A run of line feeds after a tag opener is echoed 8191 bytes at a time
  // (the match is cut there), until what is left of it fits one match with
  // the tag behind it. The work stays linear.
  Harness tag;
  tag.host.reader.Data("\x1B\\" + std::string(50000, '\n') + "rate=3\\x");
  EXPECT_EQ(Render(tag.Run(), false), "0 'x' Unit=3 Rate=3 Text=17");
  EXPECT_EQ(tag.echoed, std::string(6 * 8191, '\n'));
}

TEST(Buffer, AUnitEndsBeforeItsTextPasses12288Bytes) {
  // Chinese without punctuation: matches of 8190 bytes, and the second one
  // would take the unit past its bound.
  Harness gb;
  std::string run = Repeat(Gb("中"), 10000);
  gb.host.reader.Data(run);
  std::vector<Unit> units = gb.Run();
  EXPECT_EQ(Texts(units), run);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].result, 1);
  EXPECT_EQ(units[0].tokens, "Unit=0[0+8190>0+8190] Text=16[0+8190>0+8190]");
  EXPECT_EQ(units[1].tokens,
            "Unit=3[8190+11810>8190+11810] Text=16[8190+8190>8190+8190] "
            "Text=16[16380+3620>16380+3620]");

  // Words: the unit takes words up to 12288 bytes of text, never a part.
  Harness words;
  words.host.reader.Data(Repeat("ab ", 7000));
  units = words.Run();
  EXPECT_EQ(Texts(units), Repeat("ab", 7000));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].text.size(), 12288u);
  EXPECT_EQ(units[0].result, 1);

  // A verbatim region goes on in the next unit, which starts as its part.
  for (const char* kind : {"+", "~"}) {
    Harness region;
    region.host.reader.Data(std::string("\x1B/") + kind + std::string(30000, 'v') + "\x1B/" + kind);
    units = region.Run();
    EXPECT_EQ(Texts(units), std::string(30000, 'v'));
    ASSERT_EQ(units.size(), 4u);
    std::string subtype = kind[0] == '+' ? "33" : "48";
    for (const Unit& u : units) {
      EXPECT_LE(u.text.size(), 12288u);
      EXPECT_EQ(u.brief, (u.result == 0 ? "Unit=3 Text=" : "Unit=0 Text=") + subtype);
    }
  }
  // So does a block.
  Harness block;
  block.host.reader.Data("\x1B[te]" + std::string(20000, 'b') + "\x1B[\\te]");
  units = block.Run();
  EXPECT_EQ(Texts(units), std::string(20000, 'b'));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].brief, "Unit=0 Block=1");
  EXPECT_EQ(units[1].brief, "Unit=3 Block=1 Block=0");
}

TEST(HostRecords, PlacedByInputPosition) {
  Harness h(1);
  HostRecord* inWord = testhost::NewHostRecord(h.heap, 1, 100, 1, 1, 0, 7);
  HostRecord* atWord = testhost::NewHostRecord(h.heap, 1, 200, 1, 4, 0, 8);
  h.host.reader.Data("abc def", {inWord, atWord});
  // Inside copied text a record keeps its offset; at the start of a match
  // it goes before the match's tokens. Tokens after a record follow its
  // coordinates; the unit measures in them as well.
  EXPECT_EQ(Render(h.Run()),
            "0 'abcdef' Unit=3[0+203>0+6] Text=17[0+3>0+3] Host=7[100+1>1+0] "
            "Host=8[200+1>3+0] Text=17[103+3>3+3]");
}

TEST(HostRecords, InsideControlsAndSkippedBytes) {
  Harness h(1);
  h.host.reader.Data("ab R5 cd", {testhost::NewHostRecord(h.heap, 1, 2, 1, 2, 0, 1),
                                      testhost::NewHostRecord(h.heap, 1, 4, 1, 4, 0, 2)});
  // In a match without text a record takes the current output position,
  // before the control tokens that start there.
  EXPECT_EQ(Render(h.Run()),
            "0 'abcd' Unit=3[0+9>0+4] Text=17[0+2>0+2] Host=1[2+1>2+0] Host=2[4+1>2+0] "
            "Rate=5[3+3>2+0] Text=17[7+2>2+2]");
}

TEST(HostRecords, LateAndLeftOverRecordsAreNotLost) {
  // A record delivered after its position was consumed stands at the
  // current match.
  Harness late(1);
  late.host.reader.Data("ab ").Data("cd", {testhost::NewHostRecord(late.heap, 1, 0, 1, 0, 0, 5)});
  EXPECT_EQ(Render(late.Run()),
            "0 'abcd' Unit=3[0+5>0+4] Text=17[0+2>0+2] Host=5[0+1>2+0] Text=17[3+2>2+2]");
  // Records at or beyond the end of the input go out with the last unit.
  Harness end(1);
  end.host.reader.Data("ab", {testhost::NewHostRecord(end.heap, 1, 2, 0, 2, 0, 6),
                              testhost::NewHostRecord(end.heap, 1, 9, 0, 9, 0, 7)});
  EXPECT_EQ(Render(end.Run()),
            "0 'ab' Unit=3[0+2>0+2] Text=17[0+2>0+2] Host=6[2+0>2+0] Host=7[9+0>2+0]");
  // Records of a later delivery queue behind those still waiting.
  Harness queued(1);
  queued.host.reader.Data("ab ", {testhost::NewHostRecord(queued.heap, 1, 4, 0, 4, 0, 1)})
      .Data("cd", {testhost::NewHostRecord(queued.heap, 1, 3, 0, 3, 0, 2)});
  EXPECT_EQ(Render(queued.Run()),
            "0 'abcd' Unit=3[0+5>0+4] Text=17[0+2>0+2] Text=17[3+2>2+2] Host=1[4+0>3+0] "
            "Host=2[3+0>2+0]");
  // So do the records of input given back at a preprocessor switch.
  Harness given(1);
  given.host.reader.Data("a%p rest", {testhost::NewHostRecord(given.heap, 1, 6, 0, 6, 0, 3)});
  EXPECT_EQ(Render(given.Run(), false), "0 'a' Unit=3 Text=17 Host=3 Switch='p'");
}

TEST(ReadingMode, SwitchSelectsTheLineConditions) {
  // Line mode switched on while the scanner waits inside a Western region.
  Harness h;
  h.host.reader.Data("\x1B/x").Pause().Data("y\nz");
  EXPECT_EQ(h.Step(), zhg::kScanSuspended);
  zhg::SwitchReadingMode(h.scanner, 4);
  EXPECT_EQ(Render(h.Run(), false), "2 'xy' Unit=2 Text=32 ; 0 'z' Unit=3 Text=32");
  // And off again (the region is still open): a line feed is skipped.
  zhg::SwitchReadingMode(h.scanner, 1);
  h.units.clear();
  h.host.reader.Data("a\nb");
  EXPECT_EQ(Render(h.Run(), false), "0 'ab' Unit=3 Text=32");
  // Mode 2 in text mode 0 changes nothing.
  Harness off;
  zhg::SwitchReadingMode(off.scanner, 2);
  off.host.reader.Data("a\nb");
  EXPECT_EQ(Render(off.Run(), false), "0 'ab' Unit=3 Text=17 Text=17");
}

// Switched while the scanner waits after a sentence end, the mode applies
// from the next unit on; the waiting sentence ends as it would have.
TEST(ReadingMode, SwitchAfterASentenceEndWaitsForTheText) {
  Harness h;
  h.host.reader.Data("end. ").Pause().Data("Next\nmore");
  EXPECT_EQ(h.Step(), zhg::kScanSuspended);
  zhg::SwitchReadingMode(h.scanner, 4);
  EXPECT_EQ(Render(h.Run()),
            "1 'end.' Unit=0[0+5>0+4] Text=17[0+4>0+4] ; 2 'Next' Unit=2[5+5>4+4] "
            "Text=17[5+4>4+4] ; 0 'more' Unit=3[10+4>8+4] Text=17[10+4>8+4]");
}

TEST(Reset, DropsTheUnitAndStartsPositionsAgain) {
  Harness h(1);
  h.host.reader.Data("abc def", {testhost::NewHostRecord(h.heap, 1, 0, 1, 6, 0, 1)}).Pause();
  EXPECT_EQ(h.Step(), zhg::kScanSuspended);
  zhg::ResetScanner(h.scanner);
  h.host.reader.Data("xy");
  EXPECT_EQ(Render(h.Run()), "0 'xy' Unit=3[0+2>0+2] Text=17[0+2>0+2]");
}

TEST(Reset, KeepsTheStartCondition) {
  // Reset in line mode: textMode is 0, the condition stays that of line mode.
  Harness line;
  zhg::SwitchReadingMode(line.scanner, 4);
  line.host.reader.Data("a").Pause();
  EXPECT_EQ(line.Step(), zhg::kScanSuspended);
  zhg::ResetScanner(line.scanner);
  line.host.reader.Data("b\nc");
  EXPECT_EQ(Render(line.Run(), false), "2 'b' Unit=2 Text=17 ; 0 'c' Unit=3 Text=17");
  // Reset after a sentence end: the next text starts a unit, it does not
  // end an empty one.
  Harness after;
  after.host.reader.Data("end. ").Pause();
  EXPECT_EQ(after.Step(), zhg::kScanSuspended);
  zhg::ResetScanner(after.scanner);
  after.host.reader.Data("Next");
  EXPECT_EQ(Render(after.Run()), "0 'Next' Unit=3[0+4>0+4] Text=17[0+4>0+4]");
  // Nor do a region or a reading mode opened there.
  const std::vector<std::pair<std::string, std::string>> opened = {
      {"\x1B/+ab\x1B/+", "0 'ab' Unit=3 Text=33"},
      {"\x1BM3x\ny", "2 'x' Unit=2 Mode=4 Text=17 ; 0 'y' Unit=3 Text=17"},
  };
  for (const auto& c : opened) {
    Harness h;
    h.host.reader.Data("end. ").Pause();
    EXPECT_EQ(h.Step(), zhg::kScanSuspended);
    zhg::ResetScanner(h.scanner);
    h.host.reader.Data(c.first);
    EXPECT_EQ(Render(h.Run(), false), c.second) << scantest::Show(c.first);
  }
}

TEST(Lifecycle, CreateRejectsBadDescriptions) {
  testhost::TestHeap heap;
  testhost::TestHost host;
  InputDescriptor good = host.Descriptor(0);
  InputDescriptor mode2 = good;
  mode2.mode = 2;
  InputDescriptor noRead = good;
  noRead.read.mode0 = nullptr;
  EXPECT_EQ(zhg::CreateScanner(heap.handle(), nullptr, 0), nullptr);
  EXPECT_EQ(zhg::CreateScanner(heap.handle(), &mode2, 0), nullptr);
  EXPECT_EQ(zhg::CreateScanner(heap.handle(), &noRead, 0), nullptr);
  EXPECT_EQ(zhg::CreateScanner(nullptr, &good, 0), nullptr);
  heap.FailNth(1);
  EXPECT_EQ(zhg::CreateScanner(heap.handle(), &good, 0), nullptr);
  EXPECT_EQ(heap.LiveBlocks(), 0u);
  zhg::Scanner* none = nullptr;
  zhg::DestroyScanner(&none);
  zhg::DestroyScanner(nullptr);
}

TEST(Lifecycle, DestroyReleasesWhatAnInterruptedScanHolds) {
  Harness h(1);
  h.host.reader
      .Data("ab \x1B\\PRN=x\\ cd. e\x1B/f", {testhost::NewHostRecord(h.heap, 1, 0, 0, 30, 0, 1)})
      .Pause();
  EXPECT_EQ(h.Step(), 1);
  EXPECT_EQ(h.Step(), zhg::kScanSuspended);
  zhg::DestroyScanner(&h.scanner);
  EXPECT_EQ(h.scanner, nullptr);
  EXPECT_EQ(h.heap.LiveBlocks(), 0u);
  EXPECT_TRUE(h.heap.errors().empty());
}

// Input with every kind of rule, scanned in input mode 1 with host records.
std::string MixedInput() {
  return Gb("中文 测试，你好。") + " Hello world. Mail (a@b.c). ftp://x.y/z! 3.14 ... " +
         "\x1BR5 \x1B\\ rate = 7 \\\x1B\\SPELL=ON\\" + Gb("九・一八 ㄅˇ ") +
         "\x1B/Western text. More\x1B/\x1B/+verb\x1B" "atim\x1B/+\x1B[te]blk\x1B[\\te]\n\n" +
         Gb("あ") + "\x81" + std::string("\0", 1) + "end.\n \nNext \x1B\\\n\nX\\" +
         "\x1B\\PRN=ni3\\\x1BM3 line\nmode\n\x1BM2" + Repeat(Gb("长"), 1100) + ". tail";
}

std::vector<HostRecord*> MixedRecords(testhost::TestHeap& heap) {
  std::vector<HostRecord*> records;
  for (uint32_t at : {0u, 3u, 17u, 40u, 41u, 90u, 150u, 151u, 400u, 2500u}) {
    records.push_back(testhost::NewHostRecord(heap, 1, at * 2, 1, at, 0, at));
  }
  return records;
}

std::string ScanMixed(Harness& h) { return Render(h.Run()); }

// Every single allocation failing in turn: the failing call returns
// kScanFailed (or the harness's own request fails), the next call carries
// on, the units come out the same, and nothing leaks. Without host records
// most matches are handled inside the automaton, with them in RunAction.
TEST(Memory, EveryAllocationMayFail) {
  for (bool withRecords : {true, false}) {
    auto feed = [withRecords](Harness& h) {
      if (withRecords) {
        h.host.reader.Data(MixedInput(), MixedRecords(h.heap));
      } else {
        h.host.reader.Data(MixedInput());
      }
    };
    std::string expected;
    uint64_t requests = 0;
    {
      Harness h(1);
      feed(h);
      uint64_t before = h.heap.requests();
      expected = ScanMixed(h);
      requests = h.heap.requests() - before;
      EXPECT_EQ(h.failures, 0);
    }
    ASSERT_GT(requests, 50u);
    for (uint64_t k = 1; k <= requests; ++k) {
      Harness h(1);
      feed(h);
      h.heap.FailNth(k);
      EXPECT_EQ(ScanMixed(h), expected) << "allocation " << k << " failed, records " << withRecords;
      EXPECT_EQ(h.heap.failures(), 1u) << k;
      // The failure is reported once: the scanner never tries an allocation
      // again within the call that saw it fail.
      EXPECT_EQ(h.failures + h.textFailures, 1) << k << ", records " << withRecords;
      zhg::DestroyScanner(&h.scanner);
      EXPECT_EQ(h.heap.LiveBlocks(), 0u) << k;
      EXPECT_TRUE(h.heap.errors().empty()) << k;
    }
  }
}

// The input cut anywhere, or delivered in small pieces with pauses between
// them, gives exactly what the whole input gives.
TEST(Chunking, ResultDoesNotDependOnThePieces) {
  const std::vector<std::string> inputs = {
      MixedInput(),
      "abc \x1B%pp rest",
      Repeat(Gb("中"), 1500) + ". a\x1B\\" + std::string(3000, '\n') + "\\b",
      "\x1B/a. b\x1B/\x1B[te]x\x1B[\\te]c\x1B/+d\x1B/+",
  };
  std::mt19937 random(12345);
  for (const std::string& input : inputs) {
    Harness whole;
    whole.host.reader.Data(input);
    std::string expected = Render(whole.Run());
    for (size_t cut = 1; cut < input.size(); cut += input.size() > 400 ? 7 : 1) {
      Harness h;
      h.host.reader.Data(input.substr(0, cut)).Data(input.substr(cut));
      EXPECT_EQ(Render(h.Run()), expected) << "cut at " << cut << " of '" << scantest::Show(input.substr(0, 60)) << "'";
    }
    for (int round = 0; round < 20; ++round) {
      Harness h;
      int pauses = 0;
      for (size_t at = 0; at < input.size();) {
        size_t n = 1 + random() % 40;
        h.host.reader.Data(input.substr(at, n)).Pause();
        ++pauses;
        at += n;
      }
      EXPECT_EQ(Render(h.Run()), expected) << "round " << round;
      // Every pause is met once, unless a switch ended the scan early.
      if (input.find('%') == std::string::npos) {
        EXPECT_EQ(h.suspensions, pauses) << "round " << round;
      }
    }
    Harness bytes;
    bytes.host.reader.MaxPiece(1).Data(input);
    EXPECT_EQ(Render(bytes.Run()), expected);
  }
}

// In input mode 1 with every record delivered at the start, the places of
// the records do not depend on the pieces either.
TEST(Chunking, HostRecordsLandAlikeForAnyPieces) {
  std::string expected;
  {
    Harness whole(1);
    whole.host.reader.Data(MixedInput(), MixedRecords(whole.heap));
    expected = Render(whole.Run());
  }
  EXPECT_NE(expected.find("Host=2500"), std::string::npos);
  std::mt19937 random(777);
  for (int round = 0; round < 20; ++round) {
    Harness h(1);
    std::string input = MixedInput();
    bool first = true;
    for (size_t at = 0; at < input.size();) {
      size_t n = 1 + random() % 300;
      if (first) {
        h.host.reader.Data(input.substr(at, n), MixedRecords(h.heap));
      } else {
        h.host.reader.Data(input.substr(at, n));
      }
      if (random() % 2 == 0) h.host.reader.Pause();
      first = false;
      at += n;
    }
    EXPECT_EQ(Render(h.Run()), expected) << "round " << round;
  }
}

}  // namespace
