// Chinese run expander: cuts a run of GB text into words with PronounceWord
// and writes each word, digit run and symbol as one marked unit, the reading
// in the expanded text and the characters' GB codes in the annotation text.
// The usual units, words and the symbols among them, go straight into both
// texts (WriteUsualUnits; for the usual configuration WriteSpanInPlace, one
// loop with the records written straight into their array); the others are
// put together in unit buffers (WriteOtherUnit), which is also the way every
// unit takes when the texts cannot be written in place.
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

#include "expand/expander_support.h"

namespace zhg {
namespace {

// Unit buffers hold any reading PronounceWord accepts (host readings reach
// 250 bytes), so no reading is cut; the GB codes of a word take at most 128.
constexpr uint16_t kUnitSize = sizeof(WordReading::reading);
constexpr uint16_t kMaxCharacters = sizeof(WordReading::matched) / 2;  // 64 bytes matched

bool IsDegreeSign(const char* matched, uint16_t length) {
  auto lead = static_cast<uint8_t>(matched[0]);
  auto trail = static_cast<uint8_t>(matched[1]);
  return length == 2 && lead == 0xA1 && (trail == 0xE3 || trail == 0xE6);  // ° ℃
}

// The two lower-case hex digits of every byte value, byte by byte.
struct HexPairs {
  char digits[256][2];
};

constexpr HexPairs MakeHexPairs() {
  HexPairs pairs{};
  const char* hex = "0123456789abcdef";
  for (int byte = 0; byte < 256; ++byte) {
    pairs.digits[byte][0] = hex[byte >> 4];
    pairs.digits[byte][1] = hex[byte & 0x0F];
  }
  return pairs;
}

constexpr HexPairs kHexPairs = MakeHexPairs();

// The codes of matched[0 .. length - 1] (at most 64 bytes; for an odd length
// matched[length] is its NUL) into codes, a character's two bytes per step:
// for an odd length the last step codes the NUL too, and the closing NUL
// lands on it.
uint16_t HexCodes(const char* matched, uint16_t length, char* codes) {
  for (uint16_t i = 0; i < length; i = static_cast<uint16_t>(i + 2)) {
    std::memcpy(codes + 2 * i, kHexPairs.digits[static_cast<uint8_t>(matched[i])], 2);
    std::memcpy(codes + 2 * i + 2, kHexPairs.digits[static_cast<uint8_t>(matched[i + 1])], 2);
  }
  codes[2 * length] = '\0';
  return static_cast<uint16_t>(2 * length);
}

// Where each character's syllable begins in the reading: character 0 at 0,
// character j right after the j-th digit. False when the reading lacks a
// byte for some character's syllable.
bool SyllableStarts(const char* reading, uint16_t readingLength, uint16_t characters,
                    uint16_t* starts) {
  if (readingLength == 0) return false;
  starts[0] = 0;
  uint16_t found = 1;
  for (uint16_t i = 0; i < readingLength && found < characters; ++i) {
    if (reading[i] < '0' || reading[i] > '9') continue;
    if (i + 1 >= readingLength) return false;
    starts[found++] = static_cast<uint16_t>(i + 1);
  }
  return found == characters;
}

struct Unit {
  uint32_t kind;
  const char* reading;
  uint16_t readingLength;
  uint16_t characters;
  uint16_t starts[kMaxCharacters];
  bool startsKnown;  // computed on the first token inside the unit
  bool startsValid;
};

// Index in the unit's reading of a token s bytes into the unit.
uint16_t IndexInUnit(Unit& unit, uint16_t s) {
  switch (unit.kind) {
    case ReadingWord: {
      if (!unit.startsKnown) {
        unit.startsValid =
            SyllableStarts(unit.reading, unit.readingLength, unit.characters, unit.starts);
        unit.startsKnown = true;
      }
      if (!unit.startsValid) return 0;
      uint16_t character = s / 2;
      if (character >= unit.characters) character = static_cast<uint16_t>(unit.characters - 1);
      return unit.starts[character];
    }
    case ReadingDigits:
      return s / 2 < unit.readingLength ? s / 2 : unit.readingLength;
    default:
      return 0;
  }
}

// The first space, line feed or carriage return in text[from .. length - 1],
// or length: the bytes before it PronounceWordAt may read in place.
// Whether one of the eight bytes at text is below 0x21: such a byte shows
// its high bit in (bytes - 0x21 each) & ~bytes (bytes above it only after
// such a byte, so the answer holds).
bool HasByteBelow21(const char* text) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  uint64_t bytes;
  std::memcpy(&bytes, text, 8);
  return ((bytes - 0x21 * kOnes) & ~bytes & kHighBits) != 0;
}

// The same for text[0 .. n - 1], 2 <= n < 8: its first and last four bytes,
// which overlap, or its first and last two (the bytes left over above 0x21).
bool HasByteBelow21In(const char* text, uint16_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  uint64_t bytes;
  if (n >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, text, 4);
    std::memcpy(&last, text + n - 4, 4);
    bytes = first | uint64_t{last} << 32;
  } else {
    uint16_t first;
    uint16_t last;
    std::memcpy(&first, text, 2);
    std::memcpy(&last, text + n - 2, 2);
    bytes = first | uint64_t{last} << 16 | ~uint64_t{0} << 32;
  }
  return ((bytes - 0x21 * kOnes) & ~bytes & kHighBits) != 0;
}

inline uint16_t NextBlank(const char* text, uint16_t from, uint16_t length) {
  while (from < length) {
    // Eight bytes at once while none is below 0x21; the last few bytes of a
    // text of eight or more as the last eight.
    if (length - from >= 8) {
      if (!HasByteBelow21(text + from)) {
        from = static_cast<uint16_t>(from + 8);
        continue;
      }
    } else if (length >= 8 && !HasByteBelow21(text + length - 8)) {
      return length;
    } else if (length - from >= 2 && !HasByteBelow21In(text + from, length - from)) {
      return length;  // a short text, most often a span between punctuation
    }
    const uint16_t stop = length - from >= 8 ? static_cast<uint16_t>(from + 8) : length;
    for (; from < stop; ++from) {
      const char c = text[from];
      if (c == ' ' || c == '\n' || c == '\r') return from;
    }
  }
  return length;
}

#if defined(__SSE2__) && defined(__GNUC__)
// The blanks among sixteen bytes, one bit each.
inline unsigned BlankMask(__m128i bytes) {
  const __m128i blanks =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                                _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))),
                   _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\r')));
  return static_cast<unsigned>(_mm_movemask_epi8(blanks));
}
#endif

// NextBlank(text, 0, length) for a whole span: sixteen bytes at a time,
// the last sixteen overlapping the ones before (which hold no blank), and a
// span of 8 to 15 bytes as its first and last eight, so that these take no
// byte loop.
inline uint16_t FirstBlank(const char* text, uint16_t length) {
#if defined(__SSE2__) && defined(__GNUC__)
  if (length >= 16) {
    uint16_t from = 0;
    for (;;) {
      if (length - from < 16) from = static_cast<uint16_t>(length - 16);
      const unsigned mask =
          BlankMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + from)));
      if (mask != 0) return static_cast<uint16_t>(from + __builtin_ctz(mask));
      from = static_cast<uint16_t>(from + 16);
      if (from >= length) return length;
    }
  }
  if (length >= 8) {
    // Bit k < 8 stands for byte k, bit k >= 8 for byte length - 16 + k.
    const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text));
    const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(text + length - 8));
    const unsigned mask = BlankMask(_mm_unpacklo_epi64(first, last));
    if (mask == 0) return length;
    const auto k = static_cast<uint16_t>(__builtin_ctz(mask));
    return k < 8 ? k : static_cast<uint16_t>(length - 16 + k);
  }
#endif
  return NextBlank(text, 0, length);
}

constexpr uint16_t kBlock = 16;  // fillers and units are written in blocks of this size
static_assert(kUnitSize % kBlock == 1, "blocks up to any length fit a unit's body");
static_assert(kReadingSlack % kBlock == 0, "the blocks of a reading in the word index stay "
                                           "within the bytes that may be read");

// Fills text[from .. to - 1] with filler, text holding room bytes. A short
// stretch is filled as one 16-byte block where the room allows; the bytes
// past `to` are never sent.
void Fill(char* text, uint16_t from, uint16_t to, uint16_t room) {
  if (to - from <= kBlock && from + kBlock <= room) {
    std::memset(text + from, kFiller, kBlock);
  } else {
    std::memset(text + from, kFiller, to - from);
  }
}

// Writes the open mark, body[0 .. length - 1] and the close mark at into,
// body holding at least kUnitSize bytes (length < kUnitSize). The bytes are
// copied sixteen at a time: whole blocks up to length never pass kUnitSize
// bytes, and into has room for length + kBlock + 1.
inline void WriteMarkedUnit(char* into, const char* body, uint16_t length) {
  into[0] = kUnitOpenMark;
  for (uint16_t i = 0; i < length; i = static_cast<uint16_t>(i + kBlock)) {
    std::memcpy(into + 1 + i, body + i, kBlock);
  }
  into[length + 1] = kUnitCloseMark;
}

// AppendUnit where the storage lacks that room: the unit is put together
// aside and appended.
void AppendMarkedUnitAside(GrowText* text, const char* body, uint16_t length) {
  char unit[kUnitSize + kBlock + 2];
  WriteMarkedUnit(unit, body, length);
  AppendTextBytes(text, unit, static_cast<uint16_t>(length + 2));  // units hold no NUL
}

// Room behind the held bytes that a unit of n body bytes needs to be
// written in place: n + kUnitSlack. Its marks and NUL take 3 bytes, the last
// 16-byte block of its body or of a filler at most 16 more past the unit.
constexpr uint32_t kUnitSlack = 2 * kBlock + 2;

// Where a run writes its units: straight behind the held bytes of both
// texts, while both hold as many and have nothing taken out. The held ends
// are kept apart from the records, so that the bytes written are not taken
// to change them; the records' lengths are behind while the run writes, and
// CloseTexts brings them up.
struct RunTexts {
  char* expanded;    // storage of each text
  char* annotation;
  uint32_t at;       // bytes both hold: where the next unit goes
  uint32_t limit;    // a unit of n body bytes goes in place when at + n <= limit
};

RunTexts OpenTexts(const GrowText* expanded, const GrowText* annotation) {
  RunTexts texts = {expanded->chars, annotation->chars, expanded->length, 0};
  if (expanded->readPos == 0 && annotation->readPos == 0 &&
      expanded->length == annotation->length) {
    uint32_t capacity = expanded->capacity < annotation->capacity ? expanded->capacity
                                                                  : annotation->capacity;
    if (capacity > kUnitSlack) texts.limit = capacity - kUnitSlack;
  }
  return texts;
}

void CloseTexts(GrowText* expanded, GrowText* annotation, const RunTexts& texts) {
  if (texts.limit == 0) return;  // every unit went aside
  // The units written in place end with no NUL of their own.
  texts.expanded[texts.at] = '\0';
  texts.annotation[texts.at] = '\0';
  expanded->length = static_cast<uint16_t>(texts.at);
  annotation->length = static_cast<uint16_t>(texts.at);
}

// Writes reading and notes (n bytes each) as one marked unit each at
// texts.at of both texts, which have room for n + kUnitSlack bytes there;
// texts.at does not move.
inline void WriteUnitsInPlace(const RunTexts& texts, const char* reading, const char* notes,
                              uint16_t n) {
  char* text = texts.expanded + texts.at;
  WriteMarkedUnit(text, reading, n);
  WriteMarkedUnit(texts.annotation + texts.at, notes, n);
}

// Sends body[0 .. n - 1] of both texts as one marked unit each (see
// WriteMarkedUnit). Where both storages have room, the unit is written
// straight behind the held bytes: what the blocks bring past it lies beyond
// the held bytes, in storage no one reads.
void AppendUnit(GrowText* expanded, GrowText* annotation, RunTexts& texts, const char* reading,
                const char* notes, uint16_t n) {
  if (texts.at + n > texts.limit) {
    CloseTexts(expanded, annotation, texts);
    AppendMarkedUnitAside(expanded, reading, n);
    AppendMarkedUnitAside(annotation, notes, n);
    texts = OpenTexts(expanded, annotation);
    return;
  }
  WriteUnitsInPlace(texts, reading, notes, n);
  texts.at += n + 2u;
}

// Fills count bytes at text: a short stretch as one 16-byte block, which
// the room behind a unit written in place allows.
inline void FillStretch(char* text, uint16_t count) {
  if (count <= kBlock) {
    std::memset(text, kFiller, kBlock);
  } else {
    std::memset(text, kFiller, count);
  }
}

// The codes of matched[0 .. length - 1] (length >= 1, the pairs read as
// HexCodes reads them) at codes, two hex digits a byte, with no branch for
// the usual words of one or two characters: the first two pairs are always
// written, a one-character word's twice. So 8 bytes at codes are written
// whatever the length.
inline void WriteCodes(char* codes, const char* matched, uint16_t length) {
  auto pair = [codes, matched](uint16_t i) {
    std::memcpy(codes + 2 * i, kHexPairs.digits[static_cast<uint8_t>(matched[i])], 2);
    std::memcpy(codes + 2 * i + 2, kHexPairs.digits[static_cast<uint8_t>(matched[i + 1])], 2);
  };
  pair(0);
  const uint16_t second = static_cast<uint16_t>((length > 2) << 1);
  std::memcpy(codes + 4, kHexPairs.digits[static_cast<uint8_t>(matched[second])], 2);
  std::memcpy(codes + 6, kHexPairs.digits[static_cast<uint8_t>(matched[second + 1])], 2);
  for (uint16_t i = 4; i < length; i = static_cast<uint16_t>(i + 2)) pair(i);
}

// The notes of a word's unit at notes: its codes, filled up to n bytes
// (n >= 2 * matchedLength), in marks. The notes have room for n + kUnitSlack
// bytes: the codes of a short word end within n + 9, the 16-byte filler
// block within n + 17.
inline void WriteWordNotesAt(char* notes, const char* matched, uint16_t matchedLength,
                             uint16_t n) {
  notes[0] = kUnitOpenMark;
  WriteCodes(notes + 1, matched, matchedLength);
  FillStretch(notes + 1 + 2 * matchedLength, static_cast<uint16_t>(n - 2 * matchedLength));
  notes[n + 1] = kUnitCloseMark;
}

// The usual unit, written in place at text and notes, the places in both
// texts: a word of n bytes (the longer of its reading and its codes, the
// shorter filled), the codes two hex pairs per character straight from the
// matched bytes (see HexCodes). The reading is copied sixteen bytes at a
// time, which a reading in a buffer of kUnitSize bytes or in the word index
// (kReadingSlack) allows. The texts have room for n + kUnitSlack bytes there.
inline void WriteWordUnitAt(char* text, char* notes, const char* reading, uint16_t readingLength,
                            const char* matched, uint16_t matchedLength, uint16_t n) {
  text[0] = kUnitOpenMark;
  std::memcpy(text + 1, reading, kBlock);
  for (uint16_t i = kBlock; i < readingLength; i = static_cast<uint16_t>(i + kBlock)) {
    std::memcpy(text + 1 + i, reading + i, kBlock);
  }
  FillStretch(text + 1 + readingLength, static_cast<uint16_t>(n - readingLength));
  text[n + 1] = kUnitCloseMark;
  WriteWordNotesAt(notes, matched, matchedLength, n);
}

// WriteWordUnitAt for a word of the word index (reading no longer than
// kLongestWordReading, matchedLength <= kLongestWordKey), in stores of a
// fixed size: the reading as its kReadingSlack bytes, then fillers of 32
// bytes behind the reading and the codes, which end within n + 33 bytes of
// the room's n + kUnitSlack.
inline void WriteIndexWordUnitAt(char* text, char* notes, const char* reading,
                                 uint16_t readingLength, const char* matched,
                                 uint16_t matchedLength, uint16_t n) {
  static_assert(kLongestWordReading <= 2 * kBlock && kReadingSlack == 2 * kBlock &&
                    1 + 2 * kBlock <= kUnitSlack,
                "an index word's reading and filler are two blocks each");
  text[0] = kUnitOpenMark;
  std::memcpy(text + 1, reading, 2 * kBlock);
  std::memset(text + 1 + readingLength, kFiller, 2 * kBlock);
  text[n + 1] = kUnitCloseMark;
  notes[0] = kUnitOpenMark;
  WriteCodes(notes + 1, matched, matchedLength);
  std::memset(notes + 1 + 2 * matchedLength, kFiller, 2 * kBlock);
  notes[n + 1] = kUnitCloseMark;
}

// WriteWordUnitAt at texts.at, which does not move.
inline void WriteWordUnit(const RunTexts& texts, const char* reading, uint16_t readingLength,
                          const char* matched, uint16_t matchedLength, uint16_t n) {
  WriteWordUnitAt(texts.expanded + texts.at, texts.annotation + texts.at, reading, readingLength,
                  matched, matchedLength, n);
}

// A symbol's unit, written in place at texts.at (which it does not move):
// its reading of n bytes, in a buffer of kUnitSize bytes (symbols are read
// with the character lexicon), in both texts. The texts have room for
// n + kUnitSlack bytes there.
inline void WriteSymbolUnit(const RunTexts& texts, const char* reading, uint16_t n) {
  WriteUnitsInPlace(texts, reading, reading, n);
}

// A run while its units are written, and the unit at hand.
struct ChineseRun {
  const SpanJob* job;  // the span, the chunk's texts and lists
  uint16_t consumed;  // span bytes before the unit
  uint16_t emitted;   // bytes of each text before the unit
  uint16_t blank;     // the first blank from where it was looked for; again once passed
  TokenRecord* runToken;  // the TkText token the units belong to
  // Source position of span offset x: srcBias + x. Merged TxChinese tokens
  // move it across gaps in the source.
  uint32_t srcBias;
  uint32_t pendingAt;  // chunk offset of the front pending token, UINT32_MAX for none
  RunTexts texts;
  uint16_t unitLength;  // span bytes of the unit
  uint16_t unitBytes;   // body bytes of the unit, 0 for none
  TokenRecord* expansion;  // the unit's TkExpansion token, or null
};

uint32_t FrontAt(const TokenList* pending, uint16_t baseOffset) {
  return pending->head != nullptr ? ChunkOffset(pending->head, baseOffset) : UINT32_MAX;
}

// Where a run's TkExpansion tokens go: behind the output's tail, or kept
// apart as AppendExpansion keeps them; read once for the units written in
// a row.
struct ExpansionSink {
  TokenList* output;
  ExpansionTokens* apart;  // null: behind the output's tail
  TokenPool* pool;
  HostHeap heap;
};

ExpansionSink OpenSink(Lexicon* lexicon, TokenList* output) {
  return {output, lexicon->apart, lexicon->tokenPool, lexicon->heap};
}

// The TkExpansion token of a unit of n body bytes; null when none can be had.
inline TokenRecord* AppendExpansionToken(const ExpansionSink& sink, uint32_t srcPos,
                                         uint16_t srcLen, uint16_t outPos, uint16_t n) {
  if (sink.apart != nullptr) {
    return AppendExpansionApart(sink.apart, sink.output->tail, srcPos, srcLen, outPos, n + 2u);
  }
  return AppendPoolTokenAtTail(sink.output, sink.pool, sink.heap, TkExpansion, srcPos, srcLen,
                               outPos, n + 2u, 0);
}

// The records of the units written in a row, where the records are kept
// apart: they go straight into the array's block, whose count is brought up
// when the row ends (CloseRow), so that the stores of the units are not
// taken to change it. No other record may be added while the row is open.
struct RecordRow {
  ExpansionTokens* apart;
  TokenRecord* next;
  TokenRecord* end;
  uintptr_t behind;  // the output token the records stand behind
  uint32_t missed;   // the array's count when it last could not grow, else UINT32_MAX
};

RecordRow OpenRow(ExpansionTokens* apart, const TokenList* output) {
  return {apart, apart->records + apart->count, apart->records + apart->capacity,
          reinterpret_cast<uintptr_t>(output->tail), UINT32_MAX};
}

void CloseRow(const RecordRow& row) {
  row.apart->count = static_cast<uint32_t>(row.next - row.apart->records);
}

// AppendExpansionApart in the row, whose record is left out when the array
// cannot grow (LastRowRecord tells).
inline void AppendRowRecord(RecordRow& row, uint32_t srcPos, uint16_t srcLen, uint16_t outPos,
                            uint16_t n) {
  TokenRecord* record = row.next;
  if (record == row.end) {
    CloseRow(row);
    record = AddExpansionRecord(row.apart);
    if (record == nullptr) {
      row.missed = row.apart->count;
      return;
    }
    row.end = row.apart->records + row.apart->capacity;
  }
  row.next = record + 1;
  record->kind = TkExpansion;
  record->srcPos = srcPos;
  record->srcLen = srcLen;
  record->outPos = outPos;
  record->outLen = n + 2u;
  record->value = row.behind;
}

// The record of the row's last unit, the row closed; null when it was left
// out.
TokenRecord* LastRowRecord(const RecordRow& row) {
  return row.missed == row.apart->count ? nullptr : row.next - 1;
}

// The body bytes of a word's unit: its reading, filled up to the length of
// the hex codes of its matched bytes, two a byte.
inline uint16_t UnitBodyLength(uint16_t readingLength, uint16_t matchedLength) {
  const auto codesLength = static_cast<uint16_t>(2 * matchedLength);
  return readingLength > codesLength ? readingLength : codesLength;
}

// A word the loops read from the word index themselves, as PronounceWordAt
// would: its bytes matched[0 .. matchedLength - 1] in the text and its
// reading in the index.
struct IndexWord {
  const char* matched;
  const char* reading;
  uint16_t matchedLength;
  uint16_t readingLength;
};

// Describes in word a word of the index, as PronounceWordAt would, for the
// unit's later steps.
void KeepIndexWord(const IndexWord& found, WordReading& word) {
  word.kind = ReadingWord;
  word.readingAt = found.reading;
  word.readingLength = found.readingLength;
  word.matchedAt = found.matched;
  word.matchedLength = found.matchedLength;
}

enum class Stop { RunEnd, OtherUnit, TokensInside };

// Reads the run's words from run.consumed on and writes each usual unit (a
// word of the looked-up run, or a symbol inside it, whose unit fits in
// place) with its TkExpansion token, until the run ends (RunEnd), a unit
// needs more (OtherUnit: read into word, unitLength set, nothing written)
// or pending tokens lie inside a unit written (TokensInside: unitLength,
// unitBytes and expansion set). consumed and emitted are left at the start
// of the unit. Where no unit can be written in place, every word is read
// with PronounceWordAt: the straightforward way, which the other ways of
// reading words must match.
inline Stop WriteUsualUnits(ChineseRun& run, WordReading& word) {
  Lexicon* const lexicon = run.job->lexicon;
  WordPronouncer* const pronouncer = lexicon->wordPronouncer;
  const ExpansionSink sink = OpenSink(lexicon, run.job->output);
  const char* const text = run.job->text;
  const uint16_t length = run.job->length;
  const uint32_t srcBias = run.srcBias;
  RunTexts texts = run.texts;
  // A word that starts a new TkText token makes no usual unit.
  const uint32_t limit = run.runToken->value == TxLookedUp ? texts.limit : 0;
  const bool builtIn = limit != 0 && ReadsWithBuiltInLexicons(pronouncer);
  // Span offset of the front pending token; a unit that reaches past it
  // holds it.
  const uint32_t pendingFrom =
      run.pendingAt > run.job->spanOffset ? run.pendingAt - run.job->spanOffset : 0u;
  uint16_t consumed = run.consumed;
  uint16_t blank = run.blank;
  uint16_t unitOut = static_cast<uint16_t>(run.job->outputOffset + run.emitted);
  uint16_t m = 0;
  Stop stop = Stop::RunEnd;
  // Ends the unit of m span bytes and n body bytes just written at
  // texts.at with its TkExpansion token; false, with the unit kept in run,
  // when pending tokens lie inside it.
  auto EndUnit = [&](uint16_t n) {
    texts.at += n + 2u;
    TokenRecord* expansion = AppendExpansionToken(sink, srcBias + consumed, m, unitOut, n);
    if (uint32_t{consumed} + m > pendingFrom) {
      run.unitBytes = n;
      run.expansion = expansion;
      return false;
    }
    unitOut = static_cast<uint16_t>(unitOut + n + 2);
    consumed = static_cast<uint16_t>(consumed + m);
    return true;
  };
  while (consumed < length) {
    if (blank < consumed) blank = NextBlank(text, consumed, length);
    const char* const at = text + consumed;
    const uint16_t clean = static_cast<uint16_t>(blank - consumed);
    uint16_t n;
    if (builtIn) {
      const char* reading;
      uint16_t readingLength;
      const int16_t found = FindBuiltInWord(at, clean, &reading, &readingLength);
      if (found > 0) {
        // The usual word, its reading straight from the index.
        m = static_cast<uint16_t>(found);
        n = UnitBodyLength(readingLength, m);
        if (texts.at + n > limit) {
          KeepIndexWord({at, reading, m, readingLength}, word);
          stop = Stop::OtherUnit;
          break;
        }
        WriteIndexWordUnitAt(texts.expanded + texts.at, texts.annotation + texts.at, reading,
                             readingLength, at, m, n);
        if (!EndUnit(n)) {
          KeepIndexWord({at, reading, m, readingLength}, word);
          stop = Stop::TokensInside;
          break;
        }
        continue;
      }
      m = found == 0 ? PronounceCharacterAt(pronouncer, at, &word)
                     : PronounceWordAtRest(pronouncer, at, clean, &word);
    } else {
      m = PronounceWordAt(pronouncer, at, clean, &word);
    }
    const uint16_t readingLength = word.readingLength;
    const uint16_t matchedLength = word.matchedLength;
    if (m != 0 && word.kind == ReadingWord) {
      n = UnitBodyLength(readingLength, matchedLength);
      if (texts.at + n > limit) {
        stop = Stop::OtherUnit;
        break;
      }
      WriteWordUnit(texts, word.readingAt, readingLength, word.matchedAt, matchedLength, n);
    } else if (m != 0 && word.kind == ReadingSymbol && consumed != 0 && readingLength != 0 &&
               !IsDegreeSign(word.matchedAt, matchedLength) && texts.at + readingLength <= limit) {
      // A symbol inside the run: its reading is its notes too.
      n = readingLength;
      WriteSymbolUnit(texts, word.readingAt, n);
    } else {
      stop = Stop::OtherUnit;
      break;
    }
    if (!EndUnit(n)) {
      stop = Stop::TokensInside;
      break;
    }
  }
  run.unitLength = m;
  run.consumed = consumed;
  run.emitted = static_cast<uint16_t>(unitOut - run.job->outputOffset);
  run.blank = blank;
  run.texts = texts;
  return stop;
}

constexpr uint16_t kNotWritten = 0xFFFF;

// The unit of the word read into word (m span bytes, m != 0) at text and
// notes, the places in both texts, when it is usual (a word, or a symbol
// inside the run) and its n body bytes fit (a unit goes in place when
// text + n <= limit): n, else kNotWritten.
[[gnu::noinline]] uint16_t WriteReadUnit(char* text, char* notes, const char* limit,
                                         const WordReading& word, bool inside) {
  const uint16_t readingLength = word.readingLength;
  const uint16_t matchedLength = word.matchedLength;
  if (word.kind == ReadingWord) {
    const uint16_t n = UnitBodyLength(readingLength, matchedLength);
    if (text + n > limit) return kNotWritten;
    WriteWordUnitAt(text, notes, word.readingAt, readingLength, word.matchedAt, matchedLength, n);
    return n;
  }
  if (word.kind == ReadingSymbol && inside && readingLength != 0 &&
      !IsDegreeSign(word.matchedAt, matchedLength) && text + readingLength <= limit) {
    // A symbol inside the run: its reading is its notes too.
    WriteMarkedUnit(text, word.readingAt, readingLength);
    WriteMarkedUnit(notes, word.readingAt, readingLength);
    return readingLength;
  }
  return kNotWritten;
}

// WriteUsualUnits where the pronouncer ReadsWithBuiltInLexicons, the
// records are kept apart and both texts take units in place for the run's
// TxLookedUp token, in one loop: the positions are pointers, the records go
// straight into their array, and the words the index does not hold are read
// and written aside. Stops as WriteUsualUnits does, with run and word set
// alike, except that at the run's end only emitted and texts are.
inline Stop WriteSpanInPlace(ChineseRun& run, WordReading& word) {
  const SpanJob& job = *run.job;
  WordPronouncer* const pronouncer = job.lexicon->wordPronouncer;
  const char* const text = job.text;
  const uint16_t length = job.length;
  char* const base = run.texts.expanded;
  const ptrdiff_t notesDelta = run.texts.annotation - base;
  char* const start = base + run.texts.at;
  char* e = start;                             // where the next unit goes
  char* const limit = base + run.texts.limit;  // a unit of n body bytes fits when e + n <= limit
  // The output offset of the unit at e is (the low bits of) its address
  // plus outBias, the source position of the byte at p its address plus
  // srcBias: fewer values for the loop to hold.
  const uintptr_t outBias = job.outputOffset + run.emitted - run.texts.at -
                            reinterpret_cast<uintptr_t>(base);
  const uint32_t srcBias = run.srcBias - static_cast<uint32_t>(reinterpret_cast<uintptr_t>(text));
  const uint32_t pendingFrom = run.pendingAt > job.spanOffset ? run.pendingAt - job.spanOffset : 0u;
  // A unit that ends at or past stopAt ends the loop: the span's end, or a
  // pending token inside it.
  const char* const stopAt = text + (pendingFrom < length ? pendingFrom + 1 : length);
  const char* p = text + run.consumed;
  const char* const end = text + length;
  const char* blank = text + run.blank;
  RecordRow row = OpenRow(job.lexicon->apart, job.output);
  uint16_t m = 0;
  uint16_t n = 0;
  Stop stop = Stop::RunEnd;
  if (p < end) {
    for (;;) {
      if (blank < p) blank = p + NextBlank(p, 0, static_cast<uint16_t>(end - p));
      const uint16_t clean = static_cast<uint16_t>(blank - p);
      const char* reading;
      uint16_t readingLength;
      const int16_t found = FindBuiltInWord(p, clean, &reading, &readingLength);
      if (found > 0) {
        // The usual word, its reading straight from the index.
        m = static_cast<uint16_t>(found);
        n = UnitBodyLength(readingLength, m);
        if (e + n > limit) {
          KeepIndexWord({p, reading, m, readingLength}, word);
          stop = Stop::OtherUnit;
          break;
        }
        WriteIndexWordUnitAt(e, e + notesDelta, reading, readingLength, p, m, n);
      } else {
        const char* matched;
        const int16_t over =
            found < 0 ? FindWordOverBlanks(p, static_cast<uint16_t>(end - p), &reading,
                                           &readingLength, &matched)
                      : 0;
        if (over > 0) {
          // A word of the index whose key lies after a blank or before one:
          // a blank before its key belongs to the unit.
          m = static_cast<uint16_t>(over);
          const auto keyLength = static_cast<uint16_t>(p + m - matched);
          n = UnitBodyLength(readingLength, keyLength);
          if (e + n > limit) {
            KeepIndexWord({matched, reading, keyLength, readingLength}, word);
            stop = Stop::OtherUnit;
            break;
          }
          WriteWordUnitAt(e, e + notesDelta, reading, readingLength, matched, keyLength, n);
        } else {
          // A character the word index does not hold, its reading (8 bytes
          // at most, so that the unit fits) straight from the character
          // index where it is usual: a word, or a symbol inside the run.
          const ReadingKind kind =
              over == 0 ? FindBuiltInCharacter(pronouncer, p, &reading, &readingLength)
                        : ReadingNone;
          if (kind != ReadingNone && e + 8 <= limit &&
              (kind == ReadingWord || (p != text && !IsDegreeSign(p, 2)))) {
            m = 2;
            if (static_cast<uint32_t>(p + m - text) > pendingFrom) {
              // The unit holds pending tokens, which are placed by word.
              KeepIndexWord({p, reading, m, readingLength}, word);
              word.kind = kind;
            }
            if (kind == ReadingWord) {
              n = readingLength > 4 ? readingLength : 4;
              WriteIndexWordUnitAt(e, e + notesDelta, reading, readingLength, p, m, n);
            } else {
              n = readingLength;
              WriteMarkedUnit(e, reading, n);
              WriteMarkedUnit(e + notesDelta, reading, n);
            }
          } else {
            m = over == 0 ? PronounceCharacterAt(pronouncer, p, &word)
                          : PronounceWordAtRest(pronouncer, p, clean, &word);
            n = m == 0 ? kNotWritten
                       : WriteReadUnit(e, e + notesDelta, limit, word, p != text);
            if (n == kNotWritten) {
              stop = Stop::OtherUnit;
              break;
            }
          }
        }
      }
      const auto unitOut = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(e) + outBias);
      const uint32_t srcPos = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) + srcBias;
      AppendRowRecord(row, srcPos, m, unitOut, n);
      e += n + 2u;
      p += m;
      if (p >= stopAt) {
        if (static_cast<uint32_t>(p - text) > pendingFrom) stop = Stop::TokensInside;
        break;
      }
    }
  }
  CloseRow(row);
  run.texts.at = static_cast<uint32_t>(e - base);
  if (stop == Stop::RunEnd) {
    // Only the bytes written are read after the run's end.
    run.emitted = static_cast<uint16_t>(run.emitted + (e - start));
    return stop;
  }
  if (stop == Stop::TokensInside) {
    // The unit holding pending tokens stays in run, described in word (a
    // word of the index found again, as the search finds it alike) with
    // its record, unless the records could not grow.
    p -= m;
    e -= n + 2u;
    const char* reading = nullptr;
    uint16_t readingLength = 0;
    const char* matched = p;
    int16_t found = FindBuiltInWord(p, static_cast<uint16_t>(blank - p), &reading, &readingLength);
    if (found < 0) {
      found = FindWordOverBlanks(p, static_cast<uint16_t>(end - p), &reading, &readingLength,
                                 &matched);
    }
    if (found > 0) {
      const auto keyLength = static_cast<uint16_t>(p + m - matched);
      KeepIndexWord({matched, reading, keyLength, readingLength}, word);
    }
    run.unitBytes = n;
    run.expansion = LastRowRecord(row);
  }
  run.unitLength = m;
  run.consumed = static_cast<uint16_t>(p - text);
  run.emitted = static_cast<uint16_t>(run.emitted + (e - start));
  run.blank = static_cast<uint16_t>(blank - text);
  return stop;
}

// Writes the unit read into word that WriteUsualUnits left: digits, a
// symbol, a word that starts a new TkText token or does not fit in place,
// or line ends only (no unit). Sets unitLength, unitBytes and expansion.
[[gnu::noinline]] void WriteOtherUnit(ChineseRun& run, WordReading& word) {
  Lexicon* const lexicon = run.job->lexicon;
  TokenPool* const pool = lexicon->tokenPool;
  const HostHeap heap = lexicon->heap;
  TokenList* const output = run.job->output;
  const uint16_t consumed = run.consumed;
  uint16_t m = run.unitLength;
  if (m == 0) {
    // Nothing but line ends is left: they form one empty unit, so the tokens
    // among them are placed and the run ends.
    m = static_cast<uint16_t>(run.job->length - consumed);
    run.unitLength = m;
    word.kind = ReadingNone;
  }
  const uint32_t unitSrc = run.srcBias + consumed;
  const uint16_t unitOut = static_cast<uint16_t>(run.job->outputOffset + run.emitted);
  TokenRecord*& runToken = run.runToken;
  char notes[kUnitSize];
  if (word.readingAt != word.reading) {
    // A reading left in the index: the unit is put together in the buffer.
    std::memcpy(word.reading, word.readingAt, kReadingSlack);
    word.reading[word.readingLength] = '\0';
    word.readingAt = word.reading;
  }
  char* reading = word.reading;
  uint16_t readingLength = word.readingLength;
  const uint16_t matchedLength = word.matchedLength;
  uint16_t notesLength = 0;
  switch (word.kind) {
    case ReadingWord:
      notesLength = HexCodes(word.matchedAt, matchedLength, notes);
      if (runToken->value != TxLookedUp) {
        uint16_t longer = readingLength > notesLength ? readingLength : notesLength;
        TokenRecord* added = AppendPoolTokenAtTail(output, pool, heap, TkText, unitSrc, m,
                                                   unitOut, longer + 2u, TxLookedUp);
        if (added != nullptr) runToken = added;
      }
      break;
    case ReadingDigits:
      if (consumed == 0) {
        runToken->value = TxDigits;
        runToken->srcLen = m;
        runToken->outLen = readingLength + 2u;
      } else {
        TokenRecord* added = AppendPoolTokenAtTail(output, pool, heap, TkText, unitSrc, m,
                                                   unitOut, readingLength + 2u, TxDigits);
        if (added != nullptr) runToken = added;
      }
      break;
    case ReadingSymbol:
      if (IsDegreeSign(word.matchedAt, matchedLength)) {
        std::memcpy(notes, "b6c8", 5);  // the code of 度, so the sign spells as a character
        notesLength = 4;
      } else {
        std::memcpy(notes, reading, readingLength + 1u);
        notesLength = readingLength;
      }
      if (run.job->spanOffset != 0 && consumed == 0) {
        uint16_t longer = readingLength > notesLength ? readingLength : notesLength;
        runToken->value = TxSymbols;
        runToken->srcLen = m;
        runToken->outLen = longer + 2u;
      }
      break;
    default:
      readingLength = 0;
      break;
  }
  uint16_t n = readingLength > notesLength ? readingLength : notesLength;
  // Most readings and notes are as long as each other: no filler.
  if (n > readingLength) Fill(reading, readingLength, n, sizeof word.reading);
  if (n > notesLength) Fill(notes, notesLength, n, kUnitSize);
  run.unitBytes = n;
  run.expansion = nullptr;
  if (n != 0) {
    AppendUnit(run.job->expanded, run.job->annotation, run.texts, reading, notes, n);
    run.expansion = AppendExpansionToken(OpenSink(lexicon, output), unitSrc, m, unitOut, n);
  }
}

uint32_t UnitEnd(const ChineseRun& run) {
  return uint32_t{run.job->spanOffset} + run.consumed + run.unitLength;
}

// Places the pending tokens that lie inside the unit, at the place of the
// syllable they fall on; a merged TxChinese token moves the run's source
// anchor and is released.
[[gnu::noinline]] void PlaceTokensInside(ChineseRun& run, const WordReading& word) {
  Lexicon* const lexicon = run.job->lexicon;
  TokenList* const pending = run.job->pending;
  const uint16_t consumed = run.consumed;
  const uint16_t m = run.unitLength;
  const uint16_t n = run.unitBytes;
  const uint16_t unitOut = static_cast<uint16_t>(run.job->outputOffset + run.emitted);
  // The unit is described, and its syllable starts filled, only when a
  // token lands inside it.
  Unit unit;
  bool unitKnown = false;
  const uint32_t unitEnd = UnitEnd(run);
  while (run.pendingAt < unitEnd) {
    TokenRecord* placed = UnlinkFront(pending);
    run.pendingAt = FrontAt(pending, run.job->baseOffset);
    uint16_t inSpan = OffsetInSpan(placed, run.job->baseOffset, run.job->spanOffset);
    if (placed->kind == TkText && placed->value == TxChinese) {
      run.srcBias = placed->srcPos - inSpan;
      if (run.expansion != nullptr) {
        run.expansion->srcLen = run.srcBias + consumed + m - run.expansion->srcPos;
      }
      RecycleToken(lexicon->tokenPool, placed, lexicon->heap);
      continue;
    }
    if (!unitKnown) {
      unit.kind = word.kind;
      unit.reading = word.readingAt;
      unit.readingLength = word.readingLength;
      unit.characters = static_cast<uint16_t>((word.matchedLength + 1) / 2);
      unit.startsKnown = false;
      unit.startsValid = false;
      unitKnown = true;
    }
    uint16_t s = inSpan > consumed ? static_cast<uint16_t>(inSpan - consumed) : 0;
    uint16_t index = IndexInUnit(unit, s);
    PlaceToken(lexicon, run.job->output, placed,
               static_cast<uint16_t>(unitOut + index + (n != 0 ? 1 : 0)));
  }
}

}  // namespace

uint16_t ExpandChineseRun(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                          TokenList* output, uint16_t outputOffset, char* spanText,
                          TokenList* pending, uint16_t baseOffset, uint16_t spanOffset) {
  return ExpandChineseSpan(RunJob(lexicon, expanded, annotation, output, outputOffset, spanText,
                                        pending, baseOffset, spanOffset));
}

uint16_t ExpandChineseSpan(const SpanJob& job) {
  GrowText* const expanded = job.expanded;
  GrowText* const annotation = job.annotation;
  TokenList* const pending = job.pending;
  const uint16_t baseOffset = job.baseOffset;
  TokenRecord* token = job.output->tail;
  token->value = TxLookedUp;
  ChineseRun run;
  run.job = &job;
  run.consumed = 0;
  run.emitted = 0;
  run.blank = FirstBlank(job.text, job.length);
  run.runToken = token;
  run.srcBias = token->srcPos;
  run.pendingAt = FrontAt(pending, baseOffset);
  run.texts = OpenTexts(expanded, annotation);
  WordReading word;
  const bool inOneLoop =
      job.lexicon->apart != nullptr && ReadsWithBuiltInLexicons(job.lexicon->wordPronouncer);
  for (;;) {
    const Stop stop = inOneLoop && run.texts.limit != 0 && run.runToken->value == TxLookedUp
                          ? WriteSpanInPlace(run, word)
                          : WriteUsualUnits(run, word);
    if (stop == Stop::RunEnd) break;
    if (stop == Stop::OtherUnit) WriteOtherUnit(run, word);
    PlaceTokensInside(run, word);
    if (run.unitBytes != 0) run.emitted = static_cast<uint16_t>(run.emitted + run.unitBytes + 2);
    run.consumed = static_cast<uint16_t>(run.consumed + run.unitLength);
    // A unit that ends the span leaves nothing to write (most often the one
    // holding the span's last merged token).
    if (run.consumed >= job.length) break;
  }
  CloseTexts(expanded, annotation, run.texts);
  return run.emitted;
}

}  // namespace zhg
