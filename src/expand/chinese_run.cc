// Chinese run expander: cuts a run of GB text into words with PronounceWord
// and writes each word, digit run and symbol as one marked unit, the reading
// in the expanded text and the characters' GB codes in the annotation text.
#include <cstdint>
#include <cstring>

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
uint16_t NextBlank(const char* text, uint16_t from, uint16_t length) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  while (from < length) {
    // Eight bytes at once while none is below 0x21: a byte below it shows
    // its high bit in (bytes - 0x21 each) & ~bytes (bytes above it only after
    // such a byte, so the stretch is then looked at byte by byte).
    if (length - from >= 8) {
      uint64_t bytes;
      std::memcpy(&bytes, text + from, 8);
      if (((bytes - 0x21 * kOnes) & ~bytes & kHighBits) == 0) {
        from = static_cast<uint16_t>(from + 8);
        continue;
      }
    }
    const uint16_t stop = length - from >= 8 ? static_cast<uint16_t>(from + 8) : length;
    for (; from < stop; ++from) {
      const char c = text[from];
      if (c == ' ' || c == '\n' || c == '\r') return from;
    }
  }
  return length;
}

constexpr uint16_t kBlock = 16;  // fillers and units are written in blocks of this size
static_assert(kUnitSize % kBlock == 1, "blocks up to any length fit a unit's body");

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

// AppendMarkedUnit where the storage lacks that room: the unit is put
// together aside and appended.
void AppendMarkedUnitAside(GrowText* text, const char* body, uint16_t length) {
  char unit[kUnitSize + kBlock + 2];
  WriteMarkedUnit(unit, body, length);
  AppendTextBytes(text, unit, static_cast<uint16_t>(length + 2));  // units hold no NUL
}

// The held end of a text while a run writes units behind it: kept apart
// from the record, so that the bytes written are not taken to change it.
// The record's length is behind while the run writes; CloseEnd brings it up.
struct TextEnd {
  char* chars;
  uint32_t length;
  uint32_t capacity;  // 0 while something is taken out: every unit goes aside
};

TextEnd OpenEnd(const GrowText* text) {
  return {text->chars, text->length, text->readPos != 0 ? 0u : uint32_t{text->capacity}};
}

void CloseEnd(GrowText* text, const TextEnd& end) {
  text->length = static_cast<uint16_t>(end.length);
}

// Sends body[0 .. length - 1] as one marked unit (see WriteMarkedUnit).
// Where the storage has room for the last block too and nothing was taken
// out, it is written straight behind the held bytes: what the blocks bring
// past the unit lies beyond the NUL, in storage no one reads.
inline void AppendMarkedUnit(GrowText* text, TextEnd& end, const char* body, uint16_t length) {
  if (end.length + length + kBlock + 1u > end.capacity) {
    CloseEnd(text, end);
    AppendMarkedUnitAside(text, body, length);
    end = OpenEnd(text);
    return;
  }
  char* into = end.chars + end.length;
  WriteMarkedUnit(into, body, length);
  into[length + 2] = '\0';
  end.length += length + 2u;
}

}  // namespace

uint16_t ExpandChineseRun(Lexicon* lexicon, GrowText* expanded, GrowText* annotation,
                          TokenList* output, uint16_t outputOffset, char* spanText,
                          TokenList* pending, uint16_t baseOffset, uint16_t spanOffset) {
  TokenRecord* token = output->tail;
  token->value = TxLookedUp;
  // Held in locals: the bytes written into the texts might otherwise be
  // taken to change them.
  TokenPool* const pool = lexicon->tokenPool;
  const HostHeap heap = lexicon->heap;
  // Chunk offset of the front pending token, past any unit end without one.
  auto frontAt = [pending, baseOffset]() -> uint32_t {
    return pending->head != nullptr ? ChunkOffset(pending->head, baseOffset) : UINT32_MAX;
  };
  uint32_t pendingAt = frontAt();
  TextEnd expandedEnd = OpenEnd(expanded);
  TextEnd annotationEnd = OpenEnd(annotation);
  uint16_t length = static_cast<uint16_t>(std::strlen(spanText));
  uint16_t emitted = 0;
  uint16_t consumed = 0;
  TokenRecord* runToken = token;
  // Source position of span offset x: anchorSrc + x - anchorOffset. Merged
  // TxChinese tokens move the anchor across gaps in the source.
  uint32_t anchorSrc = token->srcPos;
  uint16_t anchorOffset = 0;
  WordReading word;
  char notes[kUnitSize];

  uint16_t blank = NextBlank(spanText, 0, length);

  while (consumed < length) {
    if (blank < consumed) blank = NextBlank(spanText, consumed, length);
    uint16_t m = PronounceWordAt(lexicon->wordPronouncer, spanText + consumed,
                                 static_cast<uint16_t>(blank - consumed), &word);
    if (m == 0) {
      // Nothing but line ends is left: they form one empty unit, so the tokens
      // among them are placed and the run ends.
      m = static_cast<uint16_t>(length - consumed);
      word.kind = ReadingNone;
    }
    uint32_t unitSrc = anchorSrc + consumed - anchorOffset;
    uint16_t unitOut = static_cast<uint16_t>(outputOffset + emitted);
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
        if (spanOffset != 0 && consumed == 0) {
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

    TokenRecord* expansion = nullptr;
    if (n != 0) {
      AppendMarkedUnit(expanded, expandedEnd, word.reading, n);
      AppendMarkedUnit(annotation, annotationEnd, notes, n);
      expansion = AppendExpansion(lexicon, output, unitSrc, m, unitOut, n + 2u);
    }

    // The unit is described, and its syllable starts filled, only when a
    // token lands inside it.
    Unit unit;
    bool unitKnown = false;
    uint32_t unitEnd = uint32_t{spanOffset} + consumed + m;
    while (pendingAt < unitEnd) {
      TokenRecord* placed = UnlinkFront(pending);
      pendingAt = frontAt();
      uint16_t inSpan = OffsetInSpan(placed, baseOffset, spanOffset);
      if (placed->kind == TkText && placed->value == TxChinese) {
        anchorSrc = placed->srcPos;
        anchorOffset = inSpan;
        if (expansion != nullptr) {
          expansion->srcLen = anchorSrc + consumed + m - anchorOffset - expansion->srcPos;
        }
        RecycleToken(lexicon->tokenPool, placed, lexicon->heap);
        continue;
      }
      if (!unitKnown) {
        unit.kind = word.kind;
        unit.reading = reading;
        unit.readingLength = readingLength;
        unit.characters = static_cast<uint16_t>((matchedLength + 1) / 2);
        unit.startsKnown = false;
        unit.startsValid = false;
        unitKnown = true;
      }
      uint16_t s = inSpan > consumed ? static_cast<uint16_t>(inSpan - consumed) : 0;
      uint16_t index = IndexInUnit(unit, s);
      PlaceToken(lexicon, output, placed,
                 static_cast<uint16_t>(unitOut + index + (n != 0 ? 1 : 0)));
    }
    if (n != 0) emitted = static_cast<uint16_t>(emitted + n + 2);
    consumed = static_cast<uint16_t>(consumed + m);
  }
  CloseEnd(expanded, expandedEnd);
  CloseEnd(annotation, annotationEnd);
  return emitted;
}

}  // namespace zhg
