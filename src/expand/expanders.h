// Expanders: turn one text-bearing token's span of scanned text into the
// expanded text and the parallel annotation text.
#ifndef ZHG_EXPAND_EXPANDERS_H
#define ZHG_EXPAND_EXPANDERS_H

#include <cstdint>

#include "lexicon/lexicon.h"
#include "pipeline/text_tokens.h"

namespace zhg {

constexpr char kUnitOpenMark = 0x10;
constexpr char kUnitCloseMark = 0x11;
constexpr char kFiller = '~';

// The nine-argument contract shared by every expander. output's tail is the
// token being expanded; pending holds the tokens not yet placed. Returns the
// bytes appended to each of the two texts.
typedef uint16_t (*Expander)(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                             TokenList* output, uint16_t outputOffset, char* spanText,
                             TokenList* pending, uint16_t baseOffset, uint16_t spanOffset);

uint16_t ExpandVerbatim(Lexicon*, GrowText*, GrowText*, TokenList*, uint16_t, char*,
                        TokenList*, uint16_t, uint16_t);
uint16_t ExpandWesternRegion(Lexicon*, GrowText*, GrowText*, TokenList*, uint16_t, char*,
                             TokenList*, uint16_t, uint16_t);
uint16_t ExpandChineseRun(Lexicon*, GrowText*, GrowText*, TokenList*, uint16_t, char*,
                          TokenList*, uint16_t, uint16_t);
uint16_t ExpandAlphanumericRun(Lexicon*, GrowText*, GrowText*, TokenList*, uint16_t, char*,
                               TokenList*, uint16_t, uint16_t);
// One span handed over by the expansion pass, whose spans know their
// lengths: the chunk's texts and lists as in the nine-argument contract,
// and the span text[0 .. length - 1] (text[length] is writable).
struct SpanJob {
  Lexicon* lexicon;
  GrowText* expanded;
  GrowText* annotation;
  TokenList* output;  // its tail is the token being expanded
  TokenList* pending;
  char* text;
  uint16_t length;
  uint16_t outputOffset;
  uint16_t baseOffset;
  uint16_t spanOffset;
};

// ExpandChineseRun for a span job whose text is NUL-terminated at its
// length and holds no other NUL.
uint16_t ExpandChineseSpan(const SpanJob& job);
// ExpandAlphanumericRun for a span job, its text NUL-terminated or not.
uint16_t ExpandAlphanumericSpan(const SpanJob& job);
uint16_t ExpandAddress(Lexicon*, GrowText*, GrowText*, TokenList*, uint16_t, char*,
                       TokenList*, uint16_t, uint16_t);
uint16_t ExpandBopomofo(Lexicon*, GrowText*, GrowText*, TokenList*, uint16_t, char*,
                        TokenList*, uint16_t, uint16_t);

// The expander for a token (kind 6 by subtype, kind 5 always verbatim), or
// null when its text gets no expansion.
Expander ExpanderFor(const TokenRecord* token);

// Windows-1252 byte to its code page 437 form.
uint8_t ToOem(uint8_t byte);

}  // namespace zhg

#endif  // ZHG_EXPAND_EXPANDERS_H
