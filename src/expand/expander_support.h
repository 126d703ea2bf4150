// Helpers shared by the expanders (internal to this folder): placing the
// pending tokens of a span, handing pronunciation tags to the host, asking
// the host dictionary about a whole span, appending to both texts.
#ifndef ZHG_EXPAND_EXPANDER_SUPPORT_H
#define ZHG_EXPAND_EXPANDER_SUPPORT_H

#include <cstdint>
#include <cstring>

#include "expand/expanders.h"

namespace zhg {

// Host answers for alphanumeric runs and addresses must be shorter than this.
constexpr uint16_t kSpanAnswerLimit = 64;

// Offset of a pending token in the chunk's scanned text.
inline uint16_t ChunkOffset(const TokenRecord* token, uint16_t baseOffset) {
  return static_cast<uint16_t>(token->outPos - baseOffset);
}

// Offset of a pending token from the start of the span; 0 for a token that
// lies before the span.
inline uint16_t OffsetInSpan(const TokenRecord* token, uint16_t baseOffset, uint16_t spanOffset) {
  uint16_t offset = ChunkOffset(token, baseOffset);
  return offset > spanOffset ? static_cast<uint16_t>(offset - spanOffset) : 0;
}

// Whether the front pending token exists and lies before limit (a chunk offset).
inline bool FrontBefore(const TokenList* pending, uint16_t baseOffset, uint32_t limit) {
  return pending->head != nullptr && ChunkOffset(pending->head, baseOffset) < limit;
}

// Puts a token taken from pending in place: a pronunciation tag is handed to
// the host and released, any other token gets outPos and goes to output.
void PlaceToken(Lexicon* lexicon, TokenList* output, TokenRecord* token, uint16_t outPos);

// Places every pending token before limit at outPos.
void PlaceTokensAt(Lexicon* lexicon, TokenList* output, TokenList* pending, uint16_t baseOffset,
                   uint32_t limit, uint16_t outPos);

// Asks the host dictionary about a whole span. Accepted only with result 0,
// a declared length below limit and the 0x11 '/' '>' prefix; reading then
// receives the payload (cut at a NUL inside it, so both texts stay in step),
// NUL-terminated, and its length is returned through length.
bool AskHostForSpan(Lexicon* lexicon, const char* span, uint16_t limit, char* reading,
                    uint16_t* length);

// Appends text to the expanded text and annotation to the annotation text.
void AppendBoth(GrowText* expanded, GrowText* annotation, const char* text,
                const char* annotationBytes);

// Appends a record of a TkExpansion token to apart that holds in value the
// output token it goes behind; null when it could not be had. The record
// stays where it is only until the next one is added.
inline TokenRecord* AppendExpansionApart(ExpansionTokens* apart, const TokenRecord* behind,
                                         uint32_t srcPos, uint32_t srcLen, uint16_t outPos,
                                         uint32_t outLen) {
  TokenRecord* record = AddExpansionRecord(apart);
  if (record == nullptr) return nullptr;
  record->kind = TkExpansion;
  record->srcPos = srcPos;
  record->srcLen = srcLen;
  record->outPos = outPos;
  record->outLen = outLen;
  record->value = reinterpret_cast<uintptr_t>(behind);
  return record;
}

// The span job of an expander called with its run's arguments one by one;
// spanText is NUL-terminated.
inline SpanJob RunJob(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                      TokenList* output, uint16_t outputOffset, char* spanText,
                      TokenList* pending, uint16_t baseOffset, uint16_t spanOffset) {
  const auto length = static_cast<uint16_t>(std::strlen(spanText));
  return {lexicon,  expanded, annotation,   output,     pending,
          spanText, length,   outputOffset, baseOffset, spanOffset};
}

// Appends a TkExpansion token to output, or a record of it to lexicon->apart
// when the pipeline keeps them apart; null when it could not be allocated.
// A record kept apart stays where it is only until the next one is added.
inline TokenRecord* AppendExpansion(Lexicon* lexicon, TokenList* output, uint32_t srcPos,
                                    uint32_t srcLen, uint16_t outPos, uint32_t outLen) {
  ExpansionTokens* apart = lexicon->apart;
  if (apart == nullptr) {
    if (AppendPoolToken(output, lexicon->tokenPool, lexicon->heap, TkExpansion, srcPos, srcLen,
                        outPos, outLen, 0) != 0) {
      return nullptr;
    }
    return output->tail;
  }
  return AppendExpansionApart(apart, output->tail, srcPos, srcLen, outPos, outLen);
}

// A CharLexicon reading "#n" stands for the single byte n; returns the new
// length of the reading at text (length bytes).
uint16_t DecodeByteReading(char* text, uint16_t length);

}  // namespace zhg

#endif  // ZHG_EXPAND_EXPANDER_SUPPORT_H
