/*
 * Answers the lexicon lookups from tables that a test fills. The span lookups share one routine
 * that rewrites the text in place and differ in table and longest span; the word lookup copies its
 * reading to a separate buffer. All of them use one static set of tables, so it has to be reset
 * between tests.
 */
#include "fake_lexicon.h"

#include <algorithm>
#include <cstring>

namespace fake {
namespace {

bool Rewrite(const std::map<std::string, std::string>& table, int maxSpan,
             zhg::LexiconWork* work, int16_t* start, int16_t* end) {
  int s = *start - 1;
  int e = *end - 1;
  // Start and end count from 1 and are both included, so d is the length less one, and a maxSpan
  // of 2 admits one or two bytes.
  int d = e - s;
  if (d < 0 || d >= maxSpan) return false;
  for (int i = s; i <= e; ++i) {
    if (work->text[i] < 33 || work->text[i] == 255) return false;
  }
  auto it = table.find(std::string(reinterpret_cast<const char*>(work->text + s), d + 1));
  if (it == table.end()) return false;
  const std::string& out = it->second;
  int n = static_cast<int>(out.size());
  std::memcpy(work->text + s, out.data(), n);
  int lastWritten = s + n - 1;
  int oldEnd = e;
  // For a span from 1 to 2, "du4" fills text[0] to text[2], puts '~' in parallelText[2] and moves
  // end to 3; "," leaves '~' in text[1] and end at 2.
  int r = std::max({s, lastWritten, oldEnd});
  for (int i = lastWritten + 1; i <= r; ++i) work->text[i] = '~';
  for (int i = oldEnd + 1; i <= r; ++i) work->parallelText[i] = '~';
  *end = static_cast<int16_t>(r + 1);
  return true;
}

}  // namespace

Tables& tables() {
  static Tables t;
  return t;
}

void Reset() { tables() = Tables{}; }

bool CharSpan(zhg::LexiconWork* work, int16_t* start, int16_t* end) {
  return Rewrite(tables().chars, 2, work, start, end);
}
bool BopomofoSpan(zhg::LexiconWork* work, int16_t* start, int16_t* end) {
  return Rewrite(tables().bopomofo, 6, work, start, end);
}
bool DescriptionSpan(zhg::LexiconWork* work, int16_t* start, int16_t* end) {
  // Logged before the lookup, so keys that are refused or unknown are recorded too.
  tables().descriptionKeys.emplace_back(reinterpret_cast<const char*>(work->text + *start - 1),
                                        *end - *start + 1);
  return Rewrite(tables().descriptions, 11, work, start, end);
}

bool Word(zhg::WordLookupWork* work, int16_t last) {
  tables().wordLasts.push_back(last);
  for (int i = 0; i <= last; ++i) {
    if (work->keyText[i] < 33 || work->keyText[i] == 255) return false;
  }
  auto it = tables().words.find(std::string(reinterpret_cast<const char*>(work->keyText), last + 1));
  if (it == tables().words.end()) return false;
  std::memcpy(work->outputBuffer, it->second.c_str(), it->second.size() + 1);
  return true;
}

void Wire(zhg::Lexicon* lexicon, zhg::WordPronouncer* pronouncer, HostHeap heap,
          const InputDescriptor* descriptor, uintptr_t context) {
  *pronouncer = zhg::WordPronouncer{heap, descriptor, context, CharSpan, Word, {}};
  *lexicon = zhg::Lexicon{heap,     descriptor,   context,        pronouncer,
                          CharSpan, BopomofoSpan, DescriptionSpan, nullptr, nullptr};
}

}  // namespace fake
