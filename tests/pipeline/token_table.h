// Token lists for the pipeline tests, built from compact tables.
#ifndef ZHG_TESTS_PIPELINE_TOKEN_TABLE_H
#define ZHG_TESTS_PIPELINE_TOKEN_TABLE_H

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/text_tokens.h"

namespace zhg {
namespace testing_tables {

// One token: kind, offset in the text, value; srcPos defaults to
// kSrcBase + offset.
struct Row {
  uint32_t kind;
  uint32_t offset;
  uintptr_t value = 0;
  uint32_t srcPos = UINT32_MAX;
  uint32_t srcLen = 0;
};

constexpr uint32_t kOutBase = 300;   // outPos of offset 0
constexpr uint32_t kSrcBase = 5000;  // srcPos of offset 0

// A list headed by a TkUnitStart at offset 0 covering textLength bytes.
inline TokenList MakeList(HostHeap heap, const std::vector<Row>& rows, uint32_t textLength) {
  TokenList list;
  InitTokenList(&list);
  AppendToken(&list, heap, TkUnitStart, kSrcBase, textLength, kOutBase, textLength, 0);
  for (const Row& r : rows) {
    uint32_t src = r.srcPos == UINT32_MAX ? kSrcBase + r.offset : r.srcPos;
    AppendToken(&list, heap, r.kind, src, r.srcLen, kOutBase + r.offset, 0, r.value);
  }
  return list;
}

inline uint32_t Offset(const TokenRecord* t, uint32_t base = kOutBase) {
  return static_cast<uint16_t>(t->outPos - base);
}

// "kind@offset=value ..." for messages and comparisons.
inline std::string Describe(const TokenRecord* t, uint32_t base = kOutBase) {
  std::ostringstream out;
  for (; t != nullptr; t = t->next) {
    out << t->kind << '@' << Offset(t, base);
    if (t->kind != TkSwitchPreprocessor && t->kind != TkHostRecord && t->value != 0) {
      out << '=' << t->value;
    }
    if (t->next != nullptr) out << ' ';
  }
  return out.str();
}

// Whether the list's links and tail agree.
inline bool WellFormed(const TokenList& list) {
  if (list.head == nullptr) return list.tail == nullptr;
  const TokenRecord* t = list.head;
  for (int steps = 0; steps < 1000000; ++steps) {
    if (t->next == nullptr) return t == list.tail;
    t = t->next;
  }
  return false;
}

}  // namespace testing_tables
}  // namespace zhg

#endif  // ZHG_TESTS_PIPELINE_TOKEN_TABLE_H
