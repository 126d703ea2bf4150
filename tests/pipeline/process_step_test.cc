// The guard of the segment copy: a selected segment too long for the text
// buffers is shortened, and what it loses goes back to the pending list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "expand/expanders.h"
#include "pipeline/process_step.h"
#include "test_host.h"

namespace {

using zhg::TokenRecord;

TEST(ForcedCutTest, PrefersTheLastUnitMarkWithinTheTarget) {
  struct Case {
    const char* name;
    std::string text;
    uint16_t expected;
  };
  std::string ascii(2000, 'a');
  std::string marked = ascii;
  marked[700] = zhg::kUnitOpenMark;
  marked[1010] = zhg::kUnitOpenMark;
  marked[1100] = zhg::kUnitOpenMark;  // beyond the target of 1024
  std::string markAtTarget = ascii;
  markAtTarget[1024] = zhg::kUnitOpenMark;
  std::string gb = "a";  // GB characters from offset 1: 1024 would split one
  for (int i = 0; i < 1000; ++i) gb += "\xba\xba";
  std::string leadingMarkOnly = ascii;
  leadingMarkOnly[0] = zhg::kUnitOpenMark;
  const Case cases[] = {
      {"plain", ascii, 1024},
      {"marks", marked, 1010},
      {"mark at the target", markAtTarget, 1024},
      {"double-byte", gb, 1023},
      {"mark only at the start", leadingMarkOnly, 1024},
      {"short", ascii.substr(0, 1500), 1024},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(zhg::ForcedCut(c.text.c_str(), static_cast<uint16_t>(c.text.size())), c.expected)
        << c.name;
  }
}

class ShortenTest : public testing::Test {
 protected:
  testhost::TestHeap heap;
  PreprocessorInstance instance{};

  void SetUp() override { instance.heap = heap.handle(); }
  void TearDown() override {
    zhg::FreeTokenList(&instance.tokens, heap.handle());
    EXPECT_EQ(heap.LiveBlocks(), 0u);
  }

  TokenRecord* Token(uint32_t kind, uint32_t outPos, uint32_t outLen = 0) {
    TokenRecord* t = zhg::NewToken(heap.handle());
    t->kind = kind;
    t->outPos = outPos;
    t->outLen = outLen;
    return t;
  }
  static TokenRecord* Link(std::vector<TokenRecord*> tokens) {
    for (size_t i = 0; i + 1 < tokens.size(); ++i) tokens[i]->next = tokens[i + 1];
    return tokens.front();
  }
  static std::vector<std::pair<uint32_t, uint32_t>> Shape(const TokenRecord* t) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (; t != nullptr; t = t->next) out.emplace_back(t->kind, t->outPos);
    return out;
  }
};

// The selection cut at 1500 inside a list that goes on: the head moves back
// to the forced cut at 1024 and the segment's tokens from there on follow
// it, before the state tokens the selection put after the head.
TEST_F(ShortenTest, TokensBeyondTheCutGoBackBeforeTheStateTokens) {
  TokenRecord* head = Token(zhg::TkUnitStart, 1600, 400);
  TokenRecord* state = Token(zhg::TkText, 1600);
  TokenRecord* rest = Token(zhg::TkRate, 1800);
  Link({head, state, rest});
  instance.tokens = {head, rest};
  TokenRecord* chain = Link({Token(zhg::TkUnitStart, 100, 1500), Token(zhg::TkText, 100),
                             Token(zhg::TkPitch, 500), Token(zhg::TkVolume, 1124),
                             Token(zhg::TkMark, 1300)});
  ASSERT_EQ(zhg::ShortenSegment(&instance, &chain, 1500, 1024), 0);
  using Shape = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(this->Shape(chain), (Shape{{zhg::TkUnitStart, 100}, {zhg::TkText, 100},
                                       {zhg::TkPitch, 500}}));
  EXPECT_EQ(chain->outLen, 1024u);
  EXPECT_EQ(this->Shape(instance.tokens.head),
            (Shape{{zhg::TkUnitStart, 1124}, {zhg::TkVolume, 1124}, {zhg::TkMark, 1300},
                   {zhg::TkText, 1600}, {zhg::TkRate, 1800}}));
  EXPECT_EQ(head->outLen, 876u);
  EXPECT_EQ(instance.tokens.tail, rest);
  zhg::FreeTokenChain(chain, heap.handle());
}

// The selection took the whole list: the rest gets a new head.
TEST_F(ShortenTest, AWholeListSegmentLeavesANewHeadForTheRest) {
  TokenRecord* chain = Link({Token(zhg::TkUnitStart, 0, 1400), Token(zhg::TkRate, 1200)});
  ASSERT_EQ(zhg::ShortenSegment(&instance, &chain, 1400, 1000), 0);
  ASSERT_NE(instance.tokens.head, nullptr);
  EXPECT_EQ(instance.tokens.head->kind, zhg::TkUnitStart);
  EXPECT_EQ(instance.tokens.head->outPos, 1000u);
  EXPECT_EQ(instance.tokens.head->outLen, 400u);
  ASSERT_NE(instance.tokens.head->next, nullptr);
  EXPECT_EQ(instance.tokens.head->next->kind, zhg::TkRate);
  EXPECT_EQ(instance.tokens.tail, instance.tokens.head->next);
  EXPECT_EQ(chain->next, nullptr);
  zhg::FreeTokenChain(chain, heap.handle());
}

TEST_F(ShortenTest, WithoutMemoryTheWholeSegmentStaysPending) {
  TokenRecord* first = Token(zhg::TkUnitStart, 0, 1400);
  TokenRecord* rate = Token(zhg::TkRate, 1200);
  TokenRecord* chain = Link({first, rate});
  heap.FailNth(1);
  EXPECT_EQ(zhg::ShortenSegment(&instance, &chain, 1400, 1000), -1);
  EXPECT_EQ(chain, nullptr);
  EXPECT_EQ(instance.tokens.head, first);
  EXPECT_EQ(instance.tokens.tail, rate);
  EXPECT_EQ(first->next, rate);
  EXPECT_EQ(first->outLen, 1400u);
}

}  // namespace
