// Bopomofo expander: syllables of one to three zhuyin letters, each closed by
// a tone mark, become their pinyin with a tone digit, all in one marked unit.
#include <cstring>

#include "expand/expander_support.h"

namespace zhg {
namespace {

constexpr uint16_t kMaxLetters = 3;  // a fourth letter makes the syllable invalid
// The letters (up to 4 pairs) and the rewrite of the lookup, which writes its
// whole output from the first letter on, then the tone digit and a NUL.
constexpr uint16_t kSyllableBufferSize = sizeof(LexiconWork::expansion) + 2;

struct ToneMark {
  uint8_t lead;
  uint8_t trail;
  char digit;
};

constexpr ToneMark kToneMarks[] = {
    {0xA3, 0xAD, '1'}, {0xA3, 0xAF, '2'}, {0xA1, 0xA6, '3'}, {0xA3, 0xDC, '4'},
    {0xA1, 0xE3, '5'}, {0xA8, 0xEB, '1'}, {0xA8, 0xEC, '2'}, {0xA8, 0xED, '3'},
    {0xA8, 0xEE, '4'}, {0xA8, 0xEA, '5'},
};

// The tone digit of the mark at p, or 0 when p holds no tone mark.
char ToneOf(const char* p) {
  for (const ToneMark& mark : kToneMarks) {
    if (static_cast<uint8_t>(p[0]) == mark.lead && static_cast<uint8_t>(p[1]) == mark.trail) {
      return mark.digit;
    }
  }
  return 0;
}

}  // namespace

uint16_t ExpandBopomofo(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                        TokenList* output, uint16_t outputOffset, char* spanText,
                        TokenList* pending, uint16_t baseOffset, uint16_t spanOffset) {
  TokenRecord* token = output->tail;
  token->value = TxLookedUp;
  uint16_t length = static_cast<uint16_t>(std::strlen(spanText));
  uint16_t emitted = 0;
  TokenRecord* expansion = nullptr;
  uint16_t readOffset = 0;
  while (readOffset < length) {
    char syllable[kSyllableBufferSize];
    uint16_t letterBytes = 0;
    uint16_t letters = 0;
    while (readOffset < length && letters <= kMaxLetters && ToneOf(spanText + readOffset) == 0) {
      uint16_t bytes = readOffset + 1 < length ? 2 : 1;
      std::memcpy(syllable + letterBytes, spanText + readOffset, bytes);
      letterBytes = static_cast<uint16_t>(letterBytes + bytes);
      ++letters;
      readOffset = static_cast<uint16_t>(readOffset + bytes);
    }
    // Tokens up to the end of the letters belong to this syllable; one at its
    // tone mark goes with the next.
    uint32_t tokenLimit = uint32_t{spanOffset} + readOffset;
    uint16_t written = 0;
    if (letters <= kMaxLetters) {
      char digit = '5';  // the span's end closes a syllable with the neutral tone
      if (readOffset < length) {
        digit = ToneOf(spanText + readOffset);
        readOffset = static_cast<uint16_t>(readOffset + 2);
      }
      LexiconWork work;
      uint8_t spill[kSyllableBufferSize];
      work.text = reinterpret_cast<uint8_t*>(syllable);
      work.parallelText = spill;
      int16_t start = 1;
      int16_t end = static_cast<int16_t>(letterBytes);
      if (letterBytes > 0 && lexicon->lookupBopomofo(&work, &start, &end)) {
        uint16_t m = static_cast<uint16_t>(end);
        if (m > sizeof(LexiconWork::expansion)) m = sizeof(LexiconWork::expansion);
        while (m > 0 && syllable[m - 1] == kFiller) --m;
        syllable[m] = digit;
        syllable[m + 1] = '\0';
        written = static_cast<uint16_t>(m + 1);
        if (emitted == 0) {
          const char mark[2] = {kUnitOpenMark, '\0'};
          AppendBoth(expanded, annotation, mark, mark);
          emitted = 1;
          expansion = AppendExpansion(lexicon, output, token->srcPos, token->srcLen,
                                      outputOffset, 0);
        }
        char filler[kSyllableBufferSize];
        std::memset(filler, kFiller, written);
        filler[written] = '\0';
        AppendBoth(expanded, annotation, syllable, filler);
        emitted = static_cast<uint16_t>(emitted + written);
      }
    }
    PlaceTokensAt(lexicon, output, pending, baseOffset, tokenLimit,
                  static_cast<uint16_t>(outputOffset + emitted - written));
  }
  if (emitted == 0) return 0;
  const char mark[2] = {kUnitCloseMark, '\0'};
  AppendBoth(expanded, annotation, mark, mark);
  ++emitted;
  if (expansion != nullptr) expansion->outLen = emitted;
  return emitted;
}

}  // namespace zhg
