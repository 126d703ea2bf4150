// Fixture for the expander tests: a lexicon wired to the fake lookups, the
// two texts, the output list whose tail is the token being expanded, and the
// pending list; every block comes from a checking heap.
#ifndef ZHG_TESTS_EXPAND_EXPANDER_FIXTURE_H
#define ZHG_TESTS_EXPAND_EXPANDER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "expand/expanders.h"
#include "fake_lexicon.h"
#include "test_host.h"

namespace zhg {

// The fields of a token that the expanders set, for comparisons.
struct Tok {
  uint32_t kind;
  uint32_t srcPos;
  uint32_t srcLen;
  uint32_t outPos;
  uint32_t outLen;
  uintptr_t value;
  bool operator==(const Tok& o) const {
    return kind == o.kind && srcPos == o.srcPos && srcLen == o.srcLen && outPos == o.outPos &&
           outLen == o.outLen && value == o.value;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{kind " << t.kind << " src " << t.srcPos << "+" << t.srcLen << " out " << t.outPos
            << "+" << t.outLen << " value " << t.value << "}";
}

// Shows control bytes of a text as \xNN.
inline std::string Visible(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

class ExpanderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Reset();
    host.dictionary = testhost::HostDictionary();
    descriptor = host.Descriptor(0, true, false);
    fake::Wire(&lexicon, &pronouncer, heap.handle(), &descriptor, host.Context());
    expanded = NewText(heap.handle());
    annotation = NewText(heap.handle());
    InitTokenList(&output);
    InitTokenList(&pending);
  }
  void TearDown() override {
    FreeTokenList(&output, heap.handle());
    FreeTokenList(&pending, heap.handle());
    FreeText(&expanded);
    FreeText(&annotation);
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "leaked blocks";
    EXPECT_TRUE(heap.errors().empty()) << heap.errors().front();
  }

  void UseHostDictionary() { descriptor.lookup = &testhost::TestHost::Lookup; }

  // The token being expanded: the tail of the output list.
  TokenRecord* Expanding(uintptr_t value, uint32_t srcPos = 500, uint32_t srcLen = 9,
                         uint32_t outLen = 77, uint32_t kind = TkText) {
    EXPECT_EQ(AppendToken(&output, heap.handle(), kind, srcPos, srcLen, 0, outLen, value), 0);
    return output.tail;
  }
  // A pending token at chunk offset (base offset included by the caller).
  TokenRecord* Pend(uint32_t kind, uint32_t chunkOffset, uintptr_t value = 0,
                    uint32_t srcPos = 0) {
    EXPECT_EQ(AppendToken(&pending, heap.handle(), kind, srcPos, 0, chunkOffset, 0, value), 0);
    return pending.tail;
  }
  TokenRecord* PendTag(uint32_t chunkOffset, const std::string& text) {
    auto* block = static_cast<char*>(HostAlloc(heap.handle(), text.size() + 1));
    std::memcpy(block, text.c_str(), text.size() + 1);
    return Pend(TkPronunciationTag, chunkOffset, reinterpret_cast<uintptr_t>(block));
  }

  uint16_t Run(Expander expander, const std::string& span, uint16_t outputOffset = 0,
               uint16_t baseOffset = 0, uint16_t spanOffset = 0) {
    spanCopy.assign(span.begin(), span.end());
    spanCopy.push_back('\0');
    return expander(&lexicon, expanded, annotation, &output, outputOffset, spanCopy.data(),
                    &pending, baseOffset, spanOffset);
  }

  static std::string TextOf(const GrowText* text) {
    return text->chars == nullptr ? std::string() : std::string(text->chars + text->readPos);
  }
  std::string Expanded() const { return TextOf(expanded); }
  std::string Annotation() const { return TextOf(annotation); }

  static std::vector<Tok> Tokens(const TokenList& list) {
    std::vector<Tok> out;
    for (const TokenRecord* t = list.head; t != nullptr; t = t->next) {
      out.push_back({t->kind, t->srcPos, t->srcLen, t->outPos, t->outLen, t->value});
    }
    return out;
  }
  // Output tokens after the expanded one.
  std::vector<Tok> Placed() const {
    std::vector<Tok> all = Tokens(output);
    return std::vector<Tok>(all.begin() + 1, all.end());
  }

  testhost::TestHeap heap;
  testhost::TestHost host;
  InputDescriptor descriptor{};
  WordPronouncer pronouncer{};
  Lexicon lexicon{};
  GrowText* expanded = nullptr;
  GrowText* annotation = nullptr;
  TokenList output{};
  TokenList pending{};
  std::vector<char> spanCopy;
};

inline std::string Gb(const std::string& utf8) { return testhost::Gb(utf8); }
inline std::string Marked(const std::string& s) { return "\x10" + s + "\x11"; }

}  // namespace zhg

#endif  // ZHG_TESTS_EXPAND_EXPANDER_FIXTURE_H
