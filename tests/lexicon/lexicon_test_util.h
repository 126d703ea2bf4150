// Runs span and word lookups on readable inputs for the lexicon tests.
#ifndef ZHG_TESTS_LEXICON_TEST_UTIL_H
#define ZHG_TESTS_LEXICON_TEST_UTIL_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "lexicon/lexicon_lookup.h"

namespace lexicon_test {

constexpr uint8_t kTextFill = 'X';      // text beyond the span before the lookup
constexpr uint8_t kParallelFill = '.';  // parallel text before the lookup
constexpr int kRoom = 200;

using SpanFunction = std::function<bool(zhg::LexiconWork*, int16_t*, int16_t*)>;

struct SpanResult {
  bool found;
  int16_t start;
  int16_t end;
  std::string text;      // whole buffer after the lookup
  std::string parallel;  // whole parallel buffer after the lookup
};

// Places prefix + key + filler in a text, looks up the key's span and
// returns both buffers; positions are 1-based as the lookups take them.
inline SpanResult RunSpan(const SpanFunction& lookup, const std::string& key,
                          const std::string& prefix = "") {
  uint8_t text[kRoom];
  uint8_t parallel[kRoom];
  std::memset(text, kTextFill, sizeof text);
  std::memset(parallel, kParallelFill, sizeof parallel);
  std::memcpy(text, prefix.data(), prefix.size());
  std::memcpy(text + prefix.size(), key.data(), key.size());
  zhg::LexiconWork work;
  work.text = text;
  work.parallelText = parallel;
  SpanResult result;
  result.start = static_cast<int16_t>(prefix.size() + 1);
  result.end = static_cast<int16_t>(prefix.size() + key.size());
  result.found = lookup(&work, &result.start, &result.end);
  result.text.assign(reinterpret_cast<char*>(text), sizeof text);
  result.parallel.assign(reinterpret_cast<char*>(parallel), sizeof parallel);
  return result;
}

// The span text as rewritten: bytes start..end (1-based) of the text.
inline std::string Rewritten(const SpanResult& result) {
  return result.text.substr(result.start - 1, result.end - result.start + 1);
}

// Checks the rewrite of key (at 1-based position `first`) into output:
// output from the span start, "~" in the text up to the old end when the
// output is shorter, "~" in the parallel text past the old end when it is
// longer, nothing else touched. Returns an empty string or the fault.
inline std::string CheckRewrite(const SpanResult& r, size_t first, size_t keyLength,
                                const std::string& output) {
  if (!r.found) return "not found";
  const size_t s = first - 1;
  const size_t oldEnd = s + keyLength - 1;
  const size_t newEnd = output.size() > keyLength ? s + output.size() - 1 : oldEnd;
  if (r.start != static_cast<int16_t>(first)) return "start moved to " + std::to_string(r.start);
  if (r.end != static_cast<int16_t>(newEnd + 1)) {
    return "end " + std::to_string(r.end) + ", expected " + std::to_string(newEnd + 1);
  }
  if (r.text.compare(s, output.size(), output) != 0) {
    return "text holds " + r.text.substr(s, newEnd - s + 1);
  }
  for (size_t i = s + output.size(); i <= newEnd; ++i) {
    if (r.text[i] != '~') return "no filler in the text at " + std::to_string(i);
  }
  for (size_t i = newEnd + 1; i < r.text.size(); ++i) {
    if (r.text[i] != static_cast<char>(kTextFill)) {
      return "text written past the span at " + std::to_string(i);
    }
  }
  for (size_t i = 0; i < r.parallel.size(); ++i) {
    char expected = i > oldEnd && i <= newEnd ? '~' : static_cast<char>(kParallelFill);
    if (r.parallel[i] != expected) return "parallel text wrong at " + std::to_string(i);
  }
  return "";
}

struct WordResult {
  bool found;
  std::string output;  // up to the NUL
  size_t written;      // bytes of the buffer that changed, NUL included
};

inline WordResult RunWord(bool (*lookup)(zhg::WordLookupWork*, int16_t), const std::string& key,
                          int last) {
  uint8_t keyText[64] = {};
  std::memcpy(keyText, key.data(), std::min(key.size(), sizeof keyText));
  uint8_t buffer[kRoom];
  std::memset(buffer, 0xEE, sizeof buffer);
  zhg::WordLookupWork work;
  work.keyText = keyText;
  work.outputBuffer = buffer;
  WordResult result;
  result.found = lookup(&work, static_cast<int16_t>(last));
  result.written = 0;
  for (size_t i = 0; i < sizeof buffer; ++i) {
    if (buffer[i] != 0xEE) result.written = i + 1;
  }
  result.output = result.found ? std::string(reinterpret_cast<char*>(buffer)) : std::string();
  return result;
}

// Hex dump of bytes for failure messages.
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace lexicon_test

#endif  // ZHG_TESTS_LEXICON_TEST_UTIL_H
