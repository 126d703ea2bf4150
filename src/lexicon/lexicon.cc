// The Lexicon object: creation with its WordPronouncer, the word reading
// used by the Chinese-run expander, and the host dictionary lookup.
#include "lexicon/lexicon.h"

#include <cstring>
#include <mutex>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

#include "lexicon/module_notices.h"

namespace zhg {

// ---- Module notices ---------------------------------------------------------

uint8_t gDescriptionNotice[149] = {
    0x2a, 0xb3, 0x38, 0xe0, 0x5b, 0x99, 0x44, 0xaa, 0x59, 0xfb, 0x67, 0xaf,
    0x6c, 0xd6, 0x17, 0xc4, 0x28, 0xaa, 0x79, 0xae, 0x6a, 0x9c, 0x02, 0xbe,
    0x54, 0xef, 0x22, 0xc2, 0x79, 0xdd, 0x0b, 0xd1, 0x7a, 0xb3, 0x65, 0xeb,
    0x59, 0x86, 0x04, 0xb3, 0x54, 0xef, 0x34, 0x8d, 0x7f, 0x98, 0x15, 0xca,
    0x28, 0xe3, 0x50, 0xcc, 0x1b, 0xc7, 0x5a, 0xe2, 0x11, 0xf5, 0x29, 0x92,
    0x78, 0xcc, 0x49, 0x85, 0x2a, 0xaa, 0x79, 0xf7, 0x40, 0x9a, 0x4b, 0xa2,
    0x54, 0xfd, 0x23, 0x8b, 0x63, 0xdf, 0x00, 0x85, 0x2d, 0xaa, 0x63, 0xe6,
    0x09, 0x80, 0x04, 0xbe, 0x54, 0xbc, 0x23, 0x8b, 0x6a, 0xd1, 0x07, 0xd6,
    0x7a, 0xa5, 0x65, 0xe1, 0x44, 0xd4, 0x1f, 0xb8, 0x54, 0xbc, 0x2f, 0x8d,
    0x7e, 0xcc, 0x53, 0xc1, 0x33, 0xa0, 0x63, 0xe7, 0x46, 0x9a, 0x0a, 0xa2,
    0x48, 0xbc, 0x26, 0x8c, 0x69, 0x98, 0x15, 0xca, 0x2f, 0xb1, 0x37, 0xec,
    0x5c, 0x9d, 0x07, 0xa4, 0x1c, 0xf5, 0x29, 0xc2, 0x61, 0xdd, 0x0b, 0xcc,
    0x39, 0xac, 0x79, 0xfd, 0x07,
};
uint8_t gCopyrightNotice[148] = {
    0x19, 0xac, 0x67, 0xf7, 0x5b, 0x9d, 0x0c, 0xb8, 0x45, 0xbc, 0x6f, 0x81,
    0x24, 0x98, 0x07, 0xcd, 0x3f, 0xe3, 0x67, 0xfe, 0x06, 0x9a, 0x19, 0xbd,
    0x1e, 0xe6, 0x2f, 0x85, 0x2d, 0xd9, 0x06, 0xd1, 0x32, 0xac, 0x65, 0xfd,
    0x07, 0xd4, 0x3f, 0xb8, 0x58, 0xef, 0x67, 0x8f, 0x62, 0xdc, 0x06, 0xc9,
    0x3f, 0xe3, 0x76, 0xe0, 0x4d, 0xd4, 0x02, 0xa4, 0x42, 0xbc, 0x25, 0x97,
    0x64, 0xd4, 0x07, 0x88, 0x33, 0xad, 0x37, 0xe2, 0x4c, 0x8c, 0x02, 0xb3,
    0x5e, 0xf2, 0x67, 0x86, 0x6c, 0xcc, 0x12, 0x85, 0x3b, 0xb1, 0x72, 0xae,
    0x4d, 0x9d, 0x18, 0xa4, 0x43, 0xf5, 0x25, 0x97, 0x79, 0xdd, 0x17, 0x85,
    0x2f, 0xad, 0x73, 0xeb, 0x5b, 0xd4, 0x1f, 0xb8, 0x54, 0xbc, 0x33, 0x87,
    0x7f, 0xd5, 0x00, 0x85, 0x35, 0xa5, 0x37, 0xfa, 0x41, 0x91, 0x4b, 0xbc,
    0x58, 0xff, 0x22, 0x8c, 0x6e, 0xdd, 0x53, 0xd1, 0x32, 0xa2, 0x63, 0xae,
    0x5a, 0x9c, 0x02, 0xa0, 0x42, 0xbc, 0x30, 0x8b, 0x79, 0xd0, 0x53, 0xd1,
    0x32, 0xa6, 0x7a, 0xa0,
};
uint8_t gLicenceNotice[147] = {
    0x0a, 0xa6, 0x65, 0xe3, 0x40, 0x87, 0x18, 0xb9, 0x5e, 0xf2, 0x67, 0x8b,
    0x7e, 0x98, 0x14, 0xd7, 0x3b, 0xad, 0x63, 0xeb, 0x4d, 0xd4, 0x1f, 0xbf,
    0x11, 0xf0, 0x28, 0x83, 0x69, 0x98, 0x07, 0xcd, 0x33, 0xb0, 0x37, 0xe3,
    0x46, 0x90, 0x1e, 0xbc, 0x54, 0xbc, 0x2e, 0x8c, 0x79, 0xd7, 0x53, 0xc4,
    0x7a, 0xb0, 0x67, 0xeb, 0x4c, 0x97, 0x03, 0xf0, 0x59, 0xf3, 0x34, 0x96,
    0x2d, 0xd9, 0x1d, 0xc1, 0x7a, 0xb7, 0x78, 0xae, 0x5c, 0x87, 0x0e, 0xf0,
    0x58, 0xe8, 0x34, 0xc2, 0x62, 0xcd, 0x07, 0xd5, 0x2f, 0xb7, 0x2c, 0xae,
    0x40, 0x80, 0x4b, 0xb3, 0x5e, 0xf1, 0x22, 0x91, 0x2d, 0xcf, 0x1a, 0xd1,
    0x32, 0xe3, 0x79, 0xe1, 0x09, 0x83, 0x0a, 0xa2, 0x43, 0xfd, 0x29, 0x96,
    0x74, 0x98, 0x1c, 0xc3, 0x7a, 0xa2, 0x79, 0xf7, 0x09, 0x9f, 0x02, 0xbe,
    0x55, 0xb0, 0x67, 0x96, 0x62, 0x98, 0x07, 0xcd, 0x3f, 0xe3, 0x72, 0xf6,
    0x5d, 0x91, 0x05, 0xa4, 0x11, 0xec, 0x22, 0x90, 0x60, 0xd1, 0x07, 0xd1,
    0x3f, 0xa7, 0x39,
};

namespace {

constexpr uint8_t kNoticeKey[16] = {0x5A, 0xC3, 0x17, 0x8E, 0x29, 0xF4, 0x6B, 0xD0,
                                    0x31, 0x9C, 0x47, 0xE2, 0x0D, 0xB8, 0x73, 0xA5};

// Serialises the toggling, so that two Open calls may run at once: without it
// two creations could interleave their XOR passes over the same bytes.
std::mutex gNoticeLock;

void UnscrambleText(uint8_t* text, uint16_t length) {
  for (uint16_t i = 0; i < length; ++i) text[i] ^= kNoticeKey[i % 16];
}

void ToggleNotices() {
  std::lock_guard<std::mutex> hold(gNoticeLock);
  UnscrambleText(gCopyrightNotice, sizeof gCopyrightNotice);
  UnscrambleText(gDescriptionNotice, sizeof gDescriptionNotice);
  UnscrambleText(gLicenceNotice, sizeof gLicenceNotice);
}

// ---- Word reading -----------------------------------------------------------

constexpr uint16_t kWordBytes = 64;      // longest word collected from the text
constexpr uint16_t kWordLexiconMax = kLongestWordKey;
constexpr uint8_t kNoReadingMark = 0xAC;  // CharLexicon: the character has no reading
constexpr uint16_t kCopyBlock = 16;       // short words are copied as one block of this size

bool IsFullwidthDigit(const char* p) {
  return static_cast<uint8_t>(p[0]) == 0xA3 && static_cast<uint8_t>(p[1]) >= 0xB0 &&
         static_cast<uint8_t>(p[1]) <= 0xB9;
}

// Copies the non-blank bytes of text into word (at most limit, then a NUL):
// spaces and line feeds are skipped, a carriage return with the byte after
// it. Returns their number. text[0 .. clean - 1] is known to hold no blank
// and no NUL, so those bytes are copied as they are.
inline uint16_t CollectWord(const char* text, char* word, uint16_t limit, uint16_t clean) {
  uint16_t n = clean < limit ? clean : limit;
  std::memcpy(word, text, n);
  const char* p = text + n;
  while (n < limit) {
    const char c = *p;
    if (static_cast<uint8_t>(c) > ' ') {
      // The usual case, no blank and no end, taken two bytes at a time: p[1]
      // lies within the text, and word holds limit + 1 bytes.
      const char d = p[1];
      word[n] = c;
      word[n + 1] = d;
      const int taken = static_cast<uint8_t>(d) > ' ' ? 2 : 1;
      n = static_cast<uint16_t>(n + taken);
      p += taken;
      continue;
    }
    ++p;
    if (c == '\0') break;
    if (c == ' ' || c == '\n') continue;
    if (c == '\r') {
      if (*p != '\0') ++p;
      continue;
    }
    word[n++] = c;
  }
  if (n > limit) n = limit;  // the last pair taken ran one byte past it
  word[n] = '\0';
  return n;
}

// Whether c is none of NUL, space, line feed and carriage return.
bool IsCleanByte(char c) { return c != '\0' && c != ' ' && c != '\n' && c != '\r'; }

// What CollectWord(text, word, limit) would collect when text[0 .. clean - 1]
// holds no blank and no NUL: limit bytes, or the clean bytes when the text
// ends after them; -1 when a blank lies within the limit.
int CleanCount(const char* text, uint16_t clean, uint16_t limit) {
  if (clean >= limit) return limit;
  return text[clean] == '\0' ? clean : -1;
}

// A CharLexicon reading of the form "#n" stands for the single byte n.
void DecodeByteReading(char* reading) {
  if (reading[0] != '#') return;
  unsigned value = 0;
  for (const char* p = reading + 1; *p >= '0' && *p <= '9' && value < 256; ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
  }
  reading[0] = static_cast<char>(value & 0xFF);
  reading[1] = '\0';
}

// Where the reading of the character with the given code is kept.
KeptCharacter* KeptSlot(WordPronouncer* pronouncer, uint16_t code) {
  static_assert((kKeptCharacters & (kKeptCharacters - 1)) == 0, "slots are picked by a mask");
  return &pronouncer->kept[((code * 40503u) >> 9) & (kKeptCharacters - 1)];
}

// Reads one character with CharLexicon into result->reading.
void ReadCharacter(WordPronouncer* pronouncer, const char* word, WordReading* result) {
  char* reading = result->reading;
  uint8_t spill[sizeof(LexiconWork::expansion) + 2];  // filler past the span goes here
  LexiconWork work;
  work.text = reinterpret_cast<uint8_t*>(reading);
  work.parallelText = spill;
  reading[0] = word[0];
  reading[1] = word[1];
  int16_t start = 1;
  int16_t end = 2;
  if (!pronouncer->lookupChar(&work, &start, &end) ||
      static_cast<uint8_t>(reading[0]) == kNoReadingMark) {
    result->kind = ReadingNone;
    reading[0] = '\0';
    return;
  }
  int16_t last = end;  // 1-based end of the rewritten span
  if (last > static_cast<int16_t>(sizeof(LexiconWork::expansion))) {
    last = sizeof(LexiconWork::expansion);
  }
  while (last > 0 && reading[last - 1] == '~') --last;
  reading[last] = '\0';
  DecodeByteReading(reading);
  uint8_t lead = static_cast<uint8_t>(word[0]);
  result->kind = (lead >= 0xA1 && lead <= 0xA3) ? ReadingSymbol : ReadingWord;
}

// ReadCharacter for word[0 .. 1], also setting result->readingLength. The
// built-in lexicon's readings are kept by the pronouncer: the same few
// characters, punctuation mostly, come again and again.
void ReadSingleCharacter(WordPronouncer* pronouncer, const char* word, WordReading* result) {
  const auto code = static_cast<uint16_t>(static_cast<uint8_t>(word[0]) << 8 |
                                          static_cast<uint8_t>(word[1]));
  if (pronouncer->lookupChar != LookupCharSpan || code == 0) {
    ReadCharacter(pronouncer, word, result);
    result->readingLength = static_cast<uint16_t>(std::strlen(result->reading));
    return;
  }
  KeptCharacter* kept = KeptSlot(pronouncer, code);
  if (kept->code != code) {
    ReadCharacter(pronouncer, word, result);
    const size_t length = std::strlen(result->reading);
    result->readingLength = static_cast<uint16_t>(length);
    if (length >= sizeof kept->reading) return;
    kept->code = code;
    kept->kind = static_cast<uint8_t>(result->kind);
    kept->length = static_cast<uint8_t>(length);
    std::memcpy(kept->reading, result->reading, sizeof kept->reading);
    return;
  }
  result->kind = kept->kind;
  result->readingLength = kept->length;
  std::memcpy(result->reading, kept->reading, sizeof kept->reading);
}

// Text bytes that the matched pairs cover, blanks between them included; never
// runs past the text's NUL.
uint16_t ConsumedCount(const char* text, const char* matched, uint16_t length) {
  uint16_t pos = 0;
  for (uint16_t pair = 0; pair < length; pair += 2) {
    while (text[pos] != '\0' && text[pos] != matched[pair]) ++pos;
    if (text[pos] == '\0') break;
    ++pos;
    if (text[pos] != '\0') ++pos;
  }
  return pos;
}

}  // namespace

// ---- Creation -----------------------------------------------------------------

WordPronouncer* CreateWordPronouncer(HostHeap heap, const InputDescriptor* descriptor,
                                     uintptr_t callbackContext) {
  auto* pronouncer = static_cast<WordPronouncer*>(HostAlloc(heap, sizeof(WordPronouncer)));
  if (pronouncer == nullptr) return nullptr;
  pronouncer->heap = heap;
  pronouncer->descriptor = descriptor;
  pronouncer->callbackContext = callbackContext;
  pronouncer->lookupChar = LookupCharSpan;
  pronouncer->lookupWord = LookupWord;
  std::memset(pronouncer->kept, 0, sizeof pronouncer->kept);
  return pronouncer;
}

void DestroyWordPronouncer(WordPronouncer** pronouncer) {
  if (pronouncer == nullptr || *pronouncer == nullptr) return;
  HostFree((*pronouncer)->heap, *pronouncer);
  *pronouncer = nullptr;
}

// A Lexicon without its WordPronouncer could read no Chinese text at all, so
// creation fails as a whole and Open reports the failure.
Lexicon* CreateLexicon(HostHeap heap, const InputDescriptor* descriptor,
                       uintptr_t callbackContext) {
  auto* lexicon = static_cast<Lexicon*>(HostAlloc(heap, sizeof(Lexicon)));
  if (lexicon == nullptr) return nullptr;
  lexicon->wordPronouncer = CreateWordPronouncer(heap, descriptor, callbackContext);
  if (lexicon->wordPronouncer == nullptr) {
    HostFree(heap, lexicon);
    return nullptr;
  }
  lexicon->heap = heap;
  lexicon->descriptor = descriptor;
  lexicon->callbackContext = callbackContext;
  lexicon->lookupChar = LookupCharSpan;
  lexicon->lookupBopomofo = LookupBopomofoSpan;
  lexicon->lookupDescription = LookupDescriptionSpan;
  lexicon->tokenPool = nullptr;
  lexicon->apart = nullptr;
  ToggleNotices();
  return lexicon;
}

void DestroyLexicon(Lexicon** lexicon) {
  if (lexicon == nullptr || *lexicon == nullptr) return;
  DestroyWordPronouncer(&(*lexicon)->wordPronouncer);
  HostFree((*lexicon)->heap, *lexicon);
  *lexicon = nullptr;
}

// ---- Host dictionary -----------------------------------------------------------

bool HostLookup(WordPronouncer* pronouncer, char* word, uint16_t length, char* answerOut,
                uint16_t capacity) {
  LookupCallback lookup = pronouncer->descriptor->lookup;
  if (lookup == nullptr) return false;
  uint8_t answer[kHostAnswerSize];
  answer[0] = answer[1] = answer[2] = 0;  // a host that writes nothing gives no prefix
  uint32_t answerLength = 0;
  char kept = word[length];
  word[length] = '\0';
  uint32_t status = lookup(pronouncer->callbackContext, word, &answerLength, answer);
  word[length] = kept;
  uint16_t declared = static_cast<uint16_t>(answerLength);
  // The declared length must also stay inside the answer buffer, whatever the
  // caller's capacity.
  if (status != 0 || declared >= capacity || declared > kHostAnswerSize || answer[0] != 0x11 ||
      answer[1] != 0x2F || answer[2] != 0x3E) {
    return false;
  }
  uint16_t payload = declared > 6 ? declared - 6 : 0;
  std::memcpy(answerOut, answer + 3, payload);
  answerOut[payload] = '\0';
  return true;
}

// ---- Word reading --------------------------------------------------------------

namespace {

// PronounceWordAt on every path.
uint16_t PronounceAnyWord(WordPronouncer* pronouncer, const char* text, uint16_t clean,
                          WordReading* result) {
  result->kind = ReadingNone;
  result->matched[0] = '\0';
  result->matchedAt = result->matched;
  result->reading[0] = '\0';
  char collected[kWordBytes + 1];
  const char* word = collected;
  // Without a host dictionary only a digit run looks past the longest
  // WordLexicon key, so most words need no more bytes than that. A host
  // dictionary is always handed a collected word.
  const bool host = pronouncer->descriptor->lookup != nullptr;
  int inPlace = host || clean == 0 ? -1 : CleanCount(text, clean, kWordLexiconMax);
  if (inPlace == kWordLexiconMax && IsFullwidthDigit(text)) {
    inPlace = CleanCount(text, clean, kWordBytes);
  }
  uint16_t n;
  if (inPlace > 0) {
    word = text;
    n = static_cast<uint16_t>(inPlace);
  } else {
    n = CollectWord(text, collected, host ? kWordBytes : kWordLexiconMax, clean);
    if (!host && n == kWordLexiconMax && IsFullwidthDigit(collected)) {
      n = CollectWord(text, collected, kWordBytes, clean);
    }
  }
  if (n == 0) {
    result->matchedLength = 0;
    result->readingLength = 0;
    result->readingAt = result->reading;
    uint16_t spaces = 0;
    while (text[spaces] == ' ') ++spaces;
    return spaces;
  }

  uint16_t matchedLength = 0;
  int readingLength = -1;  // -1: measured at the end
  bool found = false;
  if (host) {
    for (int length = n; length >= 1 && !found; length -= 2) {
      if (HostLookup(pronouncer, collected, static_cast<uint16_t>(length), result->reading,
                     sizeof result->reading)) {
        result->kind = ReadingWord;
        matchedLength = static_cast<uint16_t>(length);
        found = true;
      }
    }
  }

  if (!found && n >= 2 && IsFullwidthDigit(word)) {
    uint16_t digits = 0;
    while (2 * digits + 1 < n && IsFullwidthDigit(word + 2 * digits)) {
      result->reading[digits] = static_cast<char>(static_cast<uint8_t>(word[2 * digits + 1]) + 0x80);
      ++digits;
    }
    result->reading[digits] = '\0';
    readingLength = digits;  // digit readings are '0' .. '9'
    result->kind = ReadingDigits;
    matchedLength = 2 * digits;
    found = true;
  }

  if (!found) {
    result->kind = ReadingWord;
    if (n > kWordLexiconMax) collected[kWordLexiconMax] = '\0';  // only a host's word is longer
    WordLookupWork work;
    work.keyText = reinterpret_cast<const uint8_t*>(word);
    work.outputBuffer = reinterpret_cast<uint8_t*>(result->reading);
    int first = n < kWordLexiconMax ? n : kWordLexiconMax;
    if (pronouncer->lookupWord == LookupWord && first % 2 == 0) {
      // The built-in lexicon finds the longest of these lengths in one walk,
      // and its reading is copied as one block (kReadingSlack bytes).
      const uint8_t* reading;
      int16_t length;
      matchedLength = static_cast<uint16_t>(FindLongestWord(
          reinterpret_cast<const uint8_t*>(word), static_cast<int16_t>(first), &reading, &length));
      found = matchedLength > 0;
      if (found) {
        std::memcpy(result->reading, reading, kReadingSlack);
        result->reading[length] = '\0';
        readingLength = length;  // built-in readings hold only the pinyin alphabet, never a NUL
      }
    } else if (pronouncer->lookupWord == LookupWord) {
      matchedLength = static_cast<uint16_t>(LookupLongestWord(&work, static_cast<int16_t>(first)));
      found = matchedLength > 0;
      if (found) readingLength = work.outputLength;
    } else {
      for (int length = first; length >= 1 && !found; length -= 2) {
        if (pronouncer->lookupWord(&work, static_cast<int16_t>(length - 1))) {
          matchedLength = static_cast<uint16_t>(length);
          found = true;
        }
      }
    }
  }

  if (!found) {
    ReadSingleCharacter(pronouncer, word, result);
    readingLength = result->readingLength;
    matchedLength = 2;
  }

  // A short word is copied as one block where the bytes it reads are known
  // to be there.
  if (matchedLength <= kCopyBlock && (word == collected || clean >= kCopyBlock)) {
    std::memcpy(result->matched, word, kCopyBlock);
  } else {
    std::memcpy(result->matched, word, matchedLength);
  }
  result->matched[matchedLength] = '\0';
  // The word's bytes hold no NUL; only a lone last byte is matched with the
  // NUL after it.
  result->matchedLength = matchedLength < n ? matchedLength : n;
  result->readingLength = static_cast<uint16_t>(
      readingLength >= 0 ? readingLength : std::strlen(result->reading));
  result->readingAt = result->reading;
  if (inPlace > 0) {
    // The matched pairs are the text's own bytes: they cover whole pairs,
    // up to the end of the text.
    const uint16_t pairs = static_cast<uint16_t>((matchedLength + 1) & ~1u);
    return pairs < n ? pairs : n;
  }
  return ConsumedCount(text, result->matched, matchedLength);
}

}  // namespace

uint16_t PronounceWord(WordPronouncer* pronouncer, const char* text, WordReading* result) {
  return PronounceAnyWord(pronouncer, text, 0, result);
}

uint16_t PronounceWordAt(WordPronouncer* pronouncer, const char* text, uint16_t clean,
                         WordReading* result) {
  if (ReadsWithBuiltInLexicons(pronouncer)) {
    return PronounceBuiltInWordAt(pronouncer, text, clean, result);
  }
  return PronounceAnyWord(pronouncer, text, clean, result);
}

uint16_t PronounceCharacterAt(WordPronouncer* pronouncer, const char* text, WordReading* result) {
  ReadSingleCharacter(pronouncer, text, result);
  result->readingAt = result->reading;
  result->matchedAt = text;
  result->matchedLength = 2;
  return 2;
}

namespace {

// CollectWord(text, word, kWordLexiconMax, clean) for
// 2 <= clean < kWordLexiconMax where text[clean] is a space or line feed: the
// clean bytes before it are copied in two overlapping blocks (a copy of
// variable length costs more at these sizes), the bytes after it collected
// one by one, so that none past the NUL is read, further spaces and line
// feeds skipped. -1, with word undefined, where a carriage return or another
// byte below ' ' comes first (CollectWord takes those).
int CollectAfterBlank(const char* text, uint16_t clean, char* word) {
  if (text[clean] != ' ' && text[clean] != '\n') return -1;
  // text[0 .. clean + 1] are in the text; what the blocks put past clean is
  // written over or lies past the NUL.
  if (clean >= 8) {
    std::memcpy(word, text, 8);
    std::memcpy(word + clean - 8, text + clean - 8, 8);
  } else {
    std::memcpy(word, text, 4);
    const uint16_t last = clean >= 4 ? static_cast<uint16_t>(clean - 4) : 0;
    std::memcpy(word + last, text + last, 4);
  }
  const char* from = text + 1;  // word[n] is from[n] up to the next blank
  uint16_t n = clean;
  while (n < kWordLexiconMax) {
    const auto c = static_cast<uint8_t>(from[n]);
    if (c > ' ') {
      // Two bytes a step, a character mostly; the second is in the text as
      // the first is no NUL. One byte too many may be taken at the end.
      word[n] = static_cast<char>(c);
      const auto d = static_cast<uint8_t>(from[n + 1]);
      if (d > ' ') {
        word[n + 1] = static_cast<char>(d);
        n = static_cast<uint16_t>(n + 2);
      } else {
        ++n;
      }
    } else if (c == ' ' || c == '\n') {
      ++from;
    } else if (c == '\0') {
      break;
    } else {
      return -1;
    }
  }
  if (n > kWordLexiconMax) n = kWordLexiconMax;
  word[n] = '\0';
  return n;
}

// PronounceWordAtRest for a word of 2 or more clean bytes that starts with no
// fullwidth digit and has a blank within the longest key
// (2 <= clean < kWordLexiconMax, text[clean] no NUL, a blank mostly): the
// word is collected across the blank. Where the longest match ends before
// the blank it is read like a clean word, in place.
uint16_t PronounceAcrossBlank(WordPronouncer* pronouncer, const char* text, uint16_t clean,
                              WordReading* result) {
  char collected[kWordLexiconMax + 2];  // CollectAfterBlank may store one byte past the key
  const int collectedLength = CollectAfterBlank(text, clean, collected);
  const uint16_t m = collectedLength >= 0 ? static_cast<uint16_t>(collectedLength)
                                          : CollectWord(text, collected, kWordLexiconMax, clean);
  if (m % 2 != 0) return PronounceAnyWord(pronouncer, text, clean, result);
  const uint8_t* reading;
  int16_t readingLength;
  const int16_t matched = FindLongestWord(reinterpret_cast<const uint8_t*>(collected),
                                          static_cast<int16_t>(m), &reading, &readingLength);
  if (matched == 0) return PronounceCharacterAt(pronouncer, text, result);
  result->kind = ReadingWord;
  result->readingAt = reinterpret_cast<const char*>(reading);
  result->readingLength = static_cast<uint16_t>(readingLength);
  result->matchedLength = static_cast<uint16_t>(matched);
  if (matched <= clean) {
    result->matchedAt = text;
    return static_cast<uint16_t>(matched);
  }
  // The match reaches past the blank: its bytes are the collected ones.
  std::memcpy(result->matched, collected, kWordLexiconMax + 1);
  result->matched[matched] = '\0';
  result->matchedAt = result->matched;
  return ConsumedCount(text, result->matched, static_cast<uint16_t>(matched));
}

// Bits of the bytes text[0 .. 15] of a text whose first rest bytes hold no
// NUL (none past them is read): in *blanks the spaces and line feeds, which
// a word is read across; in *others the other bytes below '!' (carriage
// returns, control bytes) and the places from rest on (its NUL and past it).
[[gnu::always_inline]] inline void ClassifyBlanks(const char* text, uint32_t rest, uint32_t* blanks,
                                                  uint32_t* others) {
  const uint32_t known = rest < 16 ? rest : 16;
#if defined(__SSE2__) && defined(__GNUC__)
  // The known bytes and NULs after them, from loads within them that
  // overlap where fewer than 16 are known; x86 stores the first byte lowest.
  __m128i bytes;
  if (known >= 8) {
    const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + known - 8));
    const __m128i unknown = _mm_cvtsi32_si128(static_cast<int>(8 * (16 - known)));  // bits
    bytes = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(text)),
                               _mm_srl_epi64(last, unknown));
  } else {
    uint64_t low = 0;
    if (known >= 4) {
      uint32_t first;
      uint32_t last;
      std::memcpy(&first, text, 4);
      std::memcpy(&last, text + known - 4, 4);
      low = first | (uint64_t{last} >> (8 * (8 - known))) << 32;
    } else {
      for (uint32_t i = 0; i < known; ++i) low |= uint64_t{static_cast<uint8_t>(text[i])} << 8 * i;
    }
    bytes = _mm_set_epi64x(0, static_cast<long long>(low));
  }
  const __m128i blank = _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n')));
  const __m128i belowBang = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(' ')), bytes);
  *blanks = static_cast<uint32_t>(_mm_movemask_epi8(blank));
  *others = static_cast<uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(blank, belowBang)));
#else
  uint32_t blank = 0;
  uint32_t other = 0xFFFFu & ~((1u << known) - 1);
  for (uint32_t i = 0; i < known; ++i) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c == ' ' || c == '\n') {
      blank |= 1u << i;
    } else if (c <= ' ') {
      other |= 1u << i;
    }
  }
  *blanks = blank;
  *others = other;
#endif
}

// The place of the lowest set bit of bits (bits != 0).
uint32_t LowestSetBit(uint32_t bits) {
#if defined(__GNUC__)
  return static_cast<uint32_t>(__builtin_ctz(bits));
#else
  uint32_t place = 0;
  for (; (bits & 1) == 0; bits >>= 1) ++place;
  return place;
#endif
}

// The number of set bits, without the library call a builtin may make.
uint32_t CountSetBits(uint32_t bits) {
  bits -= (bits >> 1) & 0x55555555u;
  bits = (bits & 0x33333333u) + ((bits >> 2) & 0x33333333u);
  bits = (bits + (bits >> 4)) & 0x0F0F0F0Fu;
  return (bits * 0x01010101u) >> 24;
}

}  // namespace

int16_t FindWordOverBlanks(const char* text, uint16_t rest, const char** reading,
                           uint16_t* readingLength, const char** matched) {
  // The key starts at the text or after one blank, and its walk starts
  // there while the bytes are classified: nothing it reads depends on them.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text);
  const uint32_t lead = bytes[0] == ' ' || bytes[0] == '\n' ? 1 : 0;
  if (rest < lead + 2) return -1;
  const uint8_t* const key = bytes + lead;
  const KeyIndex& index = WordLexiconIndex;
  uint64_t last = index.record[CodeAt(index, key)];
  uint32_t blanks;
  uint32_t others;
  ClassifyBlanks(text, rest, &blanks, &others);
  // The bytes collected are those before the first other byte that are no
  // blanks: the first kLongestWordKey of them, or all where the text ends
  // first.
  uint32_t stop = LowestSetBit(others | 1u << 16);
  uint32_t kept = ~blanks & ((1u << stop) - 1);
  uint32_t count = CountSetBits(kept);
  if (count < kLongestWordKey && stop == 16) {
    // Sixteen bytes, blanks among them: the next sixteen too.
    uint32_t moreBlanks;
    uint32_t moreOthers;
    ClassifyBlanks(text + 16, rest - 16u, &moreBlanks, &moreOthers);
    blanks |= moreBlanks << 16;
    stop = 16 + LowestSetBit(moreOthers | 1u << 16);
    kept = ~blanks & static_cast<uint32_t>((uint64_t{1} << stop) - 1);
    count = CountSetBits(kept);
  }
  uint32_t length = kLongestWordKey;
  if (count < kLongestWordKey) {
    if (stop != rest || count % 2 != 0 || count == 0) return -1;
    length = count;
  }
  if (((kept >> lead) & 3) != 3) return -1;  // more blanks first, or one inside the character
  if ((static_cast<uint32_t>(key[0]) << 8 | key[1]) - 0xA3B0u < 10u) return -1;
  // The pairs of the kept bytes that lie together from the key on are
  // walked where they lie; the walk goes on past them with the pairs of the
  // bytes collected, where the node it reached has children.
  const uint32_t together = LowestSetBit(~(kept >> lead));
  const uint32_t pairs = (together < length ? together : length) / 2;
  uint32_t depth = 1;
  for (; depth < pairs; ++depth) {
    uint64_t node;
    if (!FindChild(index, RecordBase(last), key + 2 * depth, &node)) break;
    last = node;
  }
  if (depth == pairs && 2 * pairs < length && RecordBase(last) != kLeafBase) {
    kept &= ~((1u << (lead + 2 * pairs)) - 1);
    for (uint32_t left = length / 2 - pairs; left > 0; --left) {
      const uint32_t first = LowestSetBit(kept);
      kept &= kept - 1;
      const uint32_t second = LowestSetBit(kept);
      kept &= kept - 1;
      uint64_t node;
      if (!FindChildOfLabel(index, RecordBase(last),
                            bytes[first] | static_cast<uint32_t>(bytes[second]) << 8, &node)) {
        break;
      }
      last = node;
    }
  }
  const uint32_t keyLength = 2 * RecordPairs(last);
  if (keyLength == 0) return lead == 0 ? 0 : -1;
  if (keyLength > together) return -1;  // the key's bytes do not lie together
  const uint32_t at = RecordReading(last);
  *reading = reinterpret_cast<const char*>(index.readings + at + 1);
  *readingLength = index.readings[at];
  *matched = text + lead;
  return static_cast<int16_t>(lead + keyLength);
}

uint16_t PronounceWordAtRest(WordPronouncer* pronouncer, const char* text, uint16_t clean,
                             WordReading* result) {
  if (!ReadsWithBuiltInLexicons(pronouncer)) return PronounceAnyWord(pronouncer, text, clean, result);
  if (clean == 0 && (text[0] == ' ' || text[0] == '\n')) {
    // Spaces and line feeds before a word are skipped as the word is
    // collected and counted in what it consumes, so the word reads as the
    // one where they end.
    uint16_t skipped = 1;
    while (text[skipped] == ' ' || text[skipped] == '\n') ++skipped;
    const char* word = text + skipped;
    uint16_t after = 0;
    while (after < kWordLexiconMax &&
           (static_cast<uint8_t>(word[after]) > ' ' || IsCleanByte(word[after]))) {
      ++after;
    }
    if (after >= 2) {
      const uint16_t n = after < kWordLexiconMax && word[after] != '\0' && !IsFullwidthDigit(word)
                             ? PronounceAcrossBlank(pronouncer, word, after, result)
                             : PronounceBuiltInWordAt(pronouncer, word, after, result);
      return static_cast<uint16_t>(skipped + n);
    }
  } else if (clean >= 2 && !IsFullwidthDigit(text) && CleanCount(text, clean, kWordLexiconMax) < 0) {
    return PronounceAcrossBlank(pronouncer, text, clean, result);
  }
  return PronounceAnyWord(pronouncer, text, clean, result);
}

}  // namespace zhg
