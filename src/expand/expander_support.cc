/*
 * Moves the tokens of an expanded span from the pending list to their final place and turns host
 * dictionary answers into readings. PlaceTokensAt feeds tokens to PlaceToken, which either links a
 * token into the output or returns it to the lexicon's token pool. AskHostForSpan and PlaceToken
 * share the one lookup callback, which may be null.
 */
#include "expand/expander_support.h"

#include <cstring>

namespace zhg {

void PlaceToken(Lexicon* lexicon, TokenList* output, TokenRecord* token, uint16_t outPos) {
  if (token->kind == TkPronunciationTag) {
    LookupCallback lookup = lexicon->descriptor->lookup;
    if (lookup != nullptr && token->value != 0) {
      // The host takes the tag; its answer is of no interest.
      uint32_t scratchWord = 0;
      uint8_t scratch[kHostAnswerSize];
      lookup(lexicon->callbackContext, reinterpret_cast<const char*>(token->value),
             &scratchWord, scratch);
    }
    RecycleToken(lexicon->tokenPool, token, lexicon->heap);
    return;
  }
  token->outPos = outPos;
  LinkToken(output, token);
}

void PlaceTokensAt(Lexicon* lexicon, TokenList* output, TokenList* pending, uint16_t baseOffset,
                   uint32_t limit, uint16_t outPos) {
  // Stops at the first token at or past limit, even if later ones lie before it, so the pending
  // list must be in offset order.
  while (FrontBefore(pending, baseOffset, limit)) {
    PlaceToken(lexicon, output, UnlinkFront(pending), outPos);
  }
}

bool AskHostForSpan(Lexicon* lexicon, const char* span, uint16_t limit, char* reading,
                    uint16_t* length) {
  LookupCallback lookup = lexicon->descriptor->lookup;
  if (lookup == nullptr) return false;
  uint8_t answer[kHostAnswerSize];
  answer[0] = answer[1] = answer[2] = 0;  // a host that writes nothing gives no prefix
  uint32_t answerLength = 0;
  if (lookup(lexicon->callbackContext, span, &answerLength, answer) != 0) return false;
  uint16_t declared = static_cast<uint16_t>(answerLength);
  if (declared >= limit || answer[0] != 0x11 || answer[1] != 0x2F || answer[2] != 0x3E) {
    return false;
  }
  // The declared length counts six bytes besides the payload, three of them the prefix: 10 gives a
  // payload of 4, read from answer[3] to answer[6]. A length of 6 or less is accepted as an empty
  // reading.
  uint16_t payload = declared > 6 ? declared - 6 : 0;
  const void* nul = std::memchr(answer + 3, 0, payload);
  if (nul != nullptr) payload = static_cast<uint16_t>(static_cast<const uint8_t*>(nul) - (answer + 3));
  std::memcpy(reading, answer + 3, payload);
  reading[payload] = '\0';
  *length = payload;
  return true;
}

void AppendBoth(GrowText* expanded, GrowText* annotation, const char* text,
                const char* annotationBytes) {
  AppendText(expanded, text);
  AppendText(annotation, annotationBytes);
}

uint16_t DecodeByteReading(char* text, uint16_t length) {
  if (length == 0 || text[0] != '#') return length;
  unsigned value = 0;
  // Testing value before each digit keeps it below 2560 however many digits follow. "#65" becomes
  // the single byte 65 ('A'); no NUL is written after it, so callers must use the returned length.
  for (uint16_t i = 1; i < length && text[i] >= '0' && text[i] <= '9' && value < 256; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  // A byte 0 would end the text early; such a reading is empty.
  text[0] = static_cast<char>(value & 0xFF);
  return text[0] == '\0' ? 0 : 1;
}

}  // namespace zhg
