// Character spell-out pass: inside spelled-reading stretches of looked-up
// text every syllable becomes the description of its character ("a1" of 啊
// becomes "a1ha4de5a1,"), read from CharDescriptionLexicon with the
// character's GB code that the annotation text carries.
#include <cstring>

#include "lexicon/lexicon.h"

namespace zhg {
namespace {

constexpr char kOpenMark = 0x10;
constexpr char kCloseMark = 0x11;
constexpr char kFillerByte = '~';
constexpr uint16_t kWorkSize = 132;
// A key is four code digits and the syllable; the work text must also hold the
// fallback (syllable, "de5", syllable, ","), so syllables stay within 60 bytes.
constexpr uint16_t kMaxSyllable = 60;
// The codes of one Chinese-run unit: 64 matched bytes as hexadecimal digits.
constexpr uint16_t kMaxUnitCodes = 128;
constexpr uint32_t kTextLimit = 65534;  // 16-bit positions

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

struct SpellPass {
  Lexicon* lexicon;
  char** expandedText;    // start of the block
  char** annotationText;  // directly after the expanded text's NUL
  TokenRecord* head;
  TokenRecord* regionToken;  // token at which the open stretch began
  uint32_t textLength;
  uint32_t cursor;
  uint32_t stretchEnd;
  uint32_t codePos;  // may run past the text on hostile input; reads are checked
  bool alive;
};

uint32_t PositionOf(const SpellPass& pass, const TokenRecord* token) {
  uint32_t pos = static_cast<uint16_t>(token->outPos - pass.head->outPos);
  return pos < pass.textLength ? pos : pass.textLength;
}

// Moves past the next opening marker (or to the stretch end): the work on the
// current unit is over.
void SkipToNextUnit(SpellPass& pass) {
  const char* text = *pass.expandedText;
  while (pass.cursor < pass.stretchEnd) {
    if (text[pass.cursor++] == kOpenMark) break;
  }
  pass.codePos = pass.cursor;
}

// Finds the code of the character whose syllable starts at the cursor: four
// code digits per tone digit already passed in the unit.
void Resynchronise(SpellPass& pass) {
  const char* text = *pass.expandedText;
  if (text[pass.cursor] == kOpenMark) {
    ++pass.cursor;
    pass.codePos = pass.cursor;
    return;
  }
  uint32_t digits = 0;
  uint32_t mark = 0;
  for (uint32_t i = pass.cursor; i > 0; --i) {
    if (text[i] == kOpenMark) {
      mark = i;
      break;
    }
    if (IsDigit(text[i])) ++digits;
  }
  pass.codePos = mark + 4 * digits + 1;
}

// Bytes of the syllable at the cursor, tone digit included; 0 when the letters
// are not ended by a digit inside the stretch or run too long to be a syllable.
uint32_t SyllableLength(const SpellPass& pass) {
  const char* text = *pass.expandedText;
  uint32_t i = pass.cursor;
  while (i < pass.stretchEnd && IsLower(text[i]) && i - pass.cursor < kMaxSyllable) ++i;
  if (i >= pass.stretchEnd || !IsDigit(text[i])) return 0;
  return i + 1 - pass.cursor;
}

// Builds the replacement for the syllable of length syllable ending at the
// cursor into work; returns its length, the closing comma included.
uint32_t BuildReplacement(SpellPass& pass, uint32_t syllable, uint8_t* work) {
  const char* text = *pass.expandedText;
  const char* annotation = *pass.annotationText;
  for (uint32_t i = 0; i < 4; ++i) {
    uint32_t at = pass.codePos + i;
    work[i] = at < pass.textLength ? static_cast<uint8_t>(annotation[at]) : kFillerByte;
  }
  const char* source = text + pass.cursor - syllable;
  std::memcpy(work + 4, source, syllable);
  uint8_t spill[kWorkSize];
  LexiconWork lookup;
  lookup.text = work;
  lookup.parallelText = spill;
  int16_t start = 1;
  int16_t end = static_cast<int16_t>(syllable + 4);
  uint32_t length;
  if (pass.lexicon->lookupDescription(&lookup, &start, &end)) {
    length = static_cast<uint32_t>(end);
    if (length > sizeof(LexiconWork::expansion)) length = sizeof(LexiconWork::expansion);
  } else {
    std::memcpy(work, source, syllable);
    std::memcpy(work + syllable, "de5", 3);
    std::memcpy(work + syllable + 3, source, syllable);
    length = 2 * syllable + 3;
  }
  work[length] = ',';
  return length + 1;
}

// Replaces the syllable ending at the cursor by work (length bytes). The
// annotation gets filler under the replacement; the codes of the unit's later
// characters travel so that they stay at codePos + growth, also when they lay
// before the cursor (after syllables longer than four bytes).
void Rewrite(SpellPass& pass, uint32_t syllable, const uint8_t* work, uint32_t length) {
  uint32_t growth = length - syllable;
  uint32_t total = pass.textLength;
  if (total + growth > kTextLimit) {
    pass.alive = false;
    return;
  }
  const char* annotation = *pass.annotationText;
  char codes[kMaxUnitCodes];
  uint32_t codeCount = 0;
  while (codeCount < kMaxUnitCodes && pass.codePos + codeCount < total &&
         IsHexDigit(annotation[pass.codePos + codeCount])) {
    codes[codeCount] = annotation[pass.codePos + codeCount];
    ++codeCount;
  }

  auto* block = static_cast<char*>(
      HostRealloc(pass.lexicon->heap, *pass.expandedText, 2 * (total + growth) + 2));
  if (block == nullptr) {
    pass.alive = false;
    return;
  }
  // The code just read is used up, and the later codes leave the place where
  // the shift below would not carry them.
  char* oldAnnotation = block + total + 1;
  for (uint32_t i = pass.codePos - 4; i < pass.codePos && i < total; ++i) {
    oldAnnotation[i] = kFillerByte;
  }
  for (uint32_t i = pass.codePos; i < pass.codePos + codeCount && i < pass.cursor; ++i) {
    oldAnnotation[i] = kFillerByte;
  }
  char* newAnnotation = block + total + growth + 1;
  std::memmove(newAnnotation, oldAnnotation, total + 1);
  std::memmove(block + pass.cursor + growth, block + pass.cursor, total - pass.cursor + 1);
  std::memmove(newAnnotation + pass.cursor + growth, newAnnotation + pass.cursor,
               total - pass.cursor + 1);
  uint32_t from = pass.cursor - syllable;
  std::memcpy(block + from, work, length);
  std::memset(newAnnotation + from, kFillerByte, length);
  std::memcpy(newAnnotation + pass.codePos + growth, codes, codeCount);
  *pass.expandedText = block;
  *pass.annotationText = newAnnotation;

  uint32_t after = pass.head->outPos + pass.cursor;
  for (TokenRecord* t = pass.regionToken->next; t != nullptr; t = t->next) {
    // A token right behind the syllable belongs before the next character, so it
    // moves behind the description too.
    if (t->outPos >= after) t->outPos += growth;
  }
  pass.head->outLen += growth;
  pass.stretchEnd += growth;
  pass.cursor += growth;
  pass.codePos += growth;
  pass.textLength += growth;
}

void RewriteStep(SpellPass& pass) {
  const char* text = *pass.expandedText;
  uint32_t syllable = IsLower(text[pass.cursor]) ? SyllableLength(pass) : 0;
  if (syllable == 0) {
    SkipToNextUnit(pass);
    return;
  }
  pass.cursor += syllable;
  uint8_t work[kWorkSize];
  uint32_t length = BuildReplacement(pass, syllable, work);
  pass.codePos += 4;
  Rewrite(pass, syllable, work, length);
  text = *pass.expandedText;
  if (text[pass.cursor] == kCloseMark || text[pass.cursor] == kFillerByte) SkipToNextUnit(pass);
}

void RewriteStretch(SpellPass& pass) {
  if (pass.cursor >= pass.stretchEnd) return;
  Resynchronise(pass);
  while (pass.alive && pass.cursor < pass.stretchEnd) RewriteStep(pass);
}

}  // namespace

int SpellOutCharacters(Lexicon* lexicon, char** expandedText, char** annotationText,
                       uint16_t start, TokenList* tokens) {
  if (tokens->head == nullptr || *expandedText == nullptr) return 1;
  // Only a switch to spelled reading opens a stretch; most chunks have none.
  const TokenRecord* t = tokens->head;
  while (t != nullptr && !(t->kind == TkSpell && t->value == 1)) t = t->next;
  if (t == nullptr) return 1;
  SpellPass pass{};
  pass.lexicon = lexicon;
  pass.expandedText = expandedText;
  pass.annotationText = annotationText;
  pass.head = tokens->head;
  pass.textLength = static_cast<uint32_t>(std::strlen(*expandedText));
  pass.cursor = start;
  pass.stretchEnd = start;
  pass.alive = true;
  bool spellOn = false;
  bool inLookedUp = true;
  bool open = false;
  uint32_t lastSubtype = 0;

  // A stretch opens where spelled reading and looked-up text meet; a second
  // opening while one is open changes nothing, and an end with no open stretch
  // rewrites nothing.
  auto openStretch = [&](TokenRecord* token) {
    if (open) return;
    open = true;
    uint32_t pos = PositionOf(pass, token);
    pass.cursor = pos > start ? pos : start;
    pass.regionToken = token;
  };
  auto closeStretch = [&](TokenRecord* token) {
    if (!open) return;
    open = false;
    pass.stretchEnd = PositionOf(pass, token);
  };

  for (TokenRecord* t = pass.head; t != nullptr; t = t->next) {
    if (t->kind == TkSpell) {
      spellOn = t->value == 1;
      if (inLookedUp) {
        if (spellOn) {
          openStretch(t);
        } else {
          closeStretch(t);
        }
      }
    } else if (t->kind == TkText && t->value != lastSubtype) {
      inLookedUp = t->value == TxLookedUp;
      lastSubtype = static_cast<uint32_t>(t->value);
      if (spellOn) {
        if (inLookedUp) {
          openStretch(t);
        } else {
          closeStretch(t);
        }
      }
    }
    RewriteStretch(pass);
    if (!pass.alive) return 0;
  }
  if (open) {
    pass.stretchEnd = pass.textLength;
    RewriteStretch(pass);
  }
  return pass.alive ? 1 : 0;
}

}  // namespace zhg
