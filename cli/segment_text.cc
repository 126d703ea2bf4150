/*
 * Splits segment text into runs of plain bytes and control tags, converts the runs to UTF-8, and
 * turns tags and output records into printable names. PieceReader::Next classifies a piece by its
 * first byte and a few after it, then moves past it. The reader carries its open-unit and Western
 * state from call to call, so pieces have to be read in order. The western flag of a text piece
 * tells TextDecoder::Append which character table applies; TagSymbol gives the form of the other
 * pieces. DescribeRecord works on its own and keeps no state.
 */
#include "segment_text.h"

#include <cstdio>
#include <cstring>

namespace zhgpp {

namespace {

constexpr uint8_t kUnitOpen = 0x10;
// Besides closing a unit, 0x11 begins in-line tags and the verbatim tilde, so its meaning depends
// on its neighbours and on whether a unit is open.
constexpr uint8_t kUnitClose = 0x11;
constexpr uint8_t kSpellMark = 0x0F;
constexpr uint8_t kClassOpen = 0x1E;
constexpr uint8_t kClassClose = 0x1F;
// Code page 437 writes the section sign at 0x15; the module's Western
// conversion puts it there.
constexpr uint8_t kOemSection = 0x15;

// Code points of code page 437, bytes 0x80 to 0xFF, 16 to a row.
const uint16_t kOemHigh[128] = {
    /* 80 */ 0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
             0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    /* 90 */ 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
             0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    /* A0 */ 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
             0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    /* B0 */ 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
             0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    /* C0 */ 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
             0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    /* D0 */ 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
             0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    /* E0 */ 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
             0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    /* F0 */ 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
             0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Writes at most three bytes, enough for the 16-bit code points of the table above: 0x2592 becomes
// E2 96 92.
void AppendCodePoint(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsLetterPair(uint8_t a, uint8_t b, const char* pair) {
  return a == static_cast<uint8_t>(pair[0]) && b == static_cast<uint8_t>(pair[1]);
}

}  // namespace

// Returns false at the end and leaves *piece alone. Otherwise the piece has at least one byte, so
// a loop over Next ends. At gives 0 past the end, which matches no tag byte, so a tag cut short
// falls through to a simpler reading.
bool PieceReader::Next(Piece* piece) {
  if (pos_ >= length_) return false;
  size_t i = pos_;
  uint8_t b = text_[i];
  piece->begin = i;
  piece->length = 1;
  piece->name[0] = '\0';
  piece->western = false;
  auto setName = [piece](const char* name) {
    std::snprintf(piece->name, sizeof piece->name, "%s", name);
  };
  // A blank is held back from this shortcut because it may begin an in-line tag.
  if (b > ' ' && b != 0x7F) {
    ReadText(piece);
  } else if (b == kUnitOpen) {
    piece->kind = PieceKind::kUnitOpen;
    // While a unit is open, 0x11 '/' '~' reads as the close followed by the text "/~"; outside one
    // the same three bytes are a single verbatim tilde.
    inUnit_ = true;
  } else if (b == kUnitClose && !inUnit_ && At(i + 1) == '/' && At(i + 2) == '~') {
    piece->kind = PieceKind::kVerbatimTilde;
    piece->length = 3;
  } else if (b == kUnitClose && inUnit_) {
    piece->kind = PieceKind::kUnitClose;
    inUnit_ = false;
  } else if (b == ' ' && At(i + 1) == kUnitClose && At(i + 2) == '"' && At(i + 3) == ' ') {
    // The blanks on both sides belong to the tag. When the bytes after a blank and 0x11 fit none
    // of these forms, the blank becomes text and the next call reads the 0x11.
    piece->kind = PieceKind::kQuote;
    piece->length = 4;
  } else if (b == ' ' && At(i + 1) == kUnitClose && (At(i + 2) == '@' || At(i + 2) == 'P') &&
             At(i + 3) > ' ' && At(i + 3) < 0x7F && At(i + 4) == ' ') {
    piece->kind = At(i + 2) == '@' ? PieceKind::kPartOfSpeech : PieceKind::kParamP;
    piece->length = 5;
    piece->name[0] = static_cast<char>(At(i + 3));
    piece->name[1] = '\0';
  } else if (b == ' ' && At(i + 1) == kSpellMark && At(i + 2) == 'S' && At(i + 3) == ' ') {
    piece->kind = PieceKind::kSpell;
    piece->length = 4;
    western_ = false;
  } else if (b == kSpellMark && At(i + 1) == 'S') {
    piece->kind = PieceKind::kSpell;
    piece->length = 2;
    western_ = false;
  } else if (b == kClassOpen) {
    uint8_t c = At(i + 1), d = At(i + 2);
    piece->kind = PieceKind::kClassOpen;
    // "/+" has to be tried before "/", or its plus sign would be left behind as text.
    if (IsLetterPair(c, d, "ad") || IsLetterPair(c, d, "ur") || IsLetterPair(c, d, "te") ||
        IsLetterPair(c, d, "/+")) {
      piece->length = 3;
      piece->name[0] = static_cast<char>(c);
      piece->name[1] = static_cast<char>(d);
      piece->name[2] = '\0';
    } else if (c == '/' || c == 'L' || c == 'D' || c == 'P') {
      piece->length = 2;
      piece->name[0] = static_cast<char>(c);
      piece->name[1] = '\0';
    } else {
      // With unknown letters only the 0x1E is taken; what follows it is read as the next piece.
      piece->kind = PieceKind::kControl;
    }
    // Only "/" starts a Western region. Any other 0x1E ends one, even with unknown letters.
    western_ = piece->kind == PieceKind::kClassOpen && std::strcmp(piece->name, "/") == 0;
  } else if (b == kClassClose) {
    uint8_t c = At(i + 1), d = At(i + 2);
    piece->kind = PieceKind::kClassClose;
    if (IsLetterPair(c, d, "ad")) {
      setName("ad");
    } else if (IsLetterPair(c, d, "ur")) {
      setName("ur");
    } else if (IsLetterPair(c, d, "te")) {
      setName("te");
    }
    // 1 for a bare 0x1F, 3 when a name follows.
    piece->length = 1 + std::strlen(piece->name);
    western_ = false;
  } else if ((b < 0x20 || b == 0x7F) && !(western_ && b == kOemSection)) {
    piece->kind = PieceKind::kControl;
  } else {
    // Reached by a blank that begins no tag and by 0x15 in a Western region.
    ReadText(piece);
  }
  pos_ = i + piece->length;
  return true;
}

// Next has already accepted the byte at pos_, so the scan starts one further on.
void PieceReader::ReadText(Piece* piece) {
  piece->kind = PieceKind::kText;
  piece->western = western_;
  size_t j = pos_ + 1;
  for (;;) {
    while (j < length_ && text_[j] > ' ' && text_[j] != 0x7F) ++j;
    if (j == length_) break;
    uint8_t c = text_[j];
    if (c == ' ') {
      // The blank is left for Next to judge. If it begins no tag after all, it comes back as text
      // of its own, so one stretch of text can arrive in several pieces.
      if (At(j + 1) == kUnitClose || At(j + 1) == kSpellMark) break;  // an in-line tag begins
    } else if (!(western_ && c == kOemSection)) {
      break;
    }
    ++j;
  }
  piece->length = j - pos_;
}

// If the open fails, GB2312 codes count as undecodable; ASCII and Western text still convert.
TextDecoder::TextDecoder() : fromGb_(iconv_open("UTF-8", "GB2312")) {}

TextDecoder::~TextDecoder() {
  if (fromGb_ != reinterpret_cast<iconv_t>(-1)) iconv_close(fromGb_);
}

// Append passes leads 0xA1 to 0xF7 and trails 0xA1 to 0xFE, which keeps the index inside the
// cache. The entry holds the first UTF-8 byte lowest: B0 A1 has index 15 * 94 = 1410 and, as E5 95
// 8A, the entry 0x038A95E5.
uint32_t TextDecoder::Lookup(uint8_t lead, uint8_t trail) {
  uint32_t& entry = cache_[(lead - 0xA1) * 94 + (trail - 0xA1)];
  if (entry == 0) {
    // Stored before the attempt, so a code that fails is not tried again. 0xFF cannot be mistaken
    // for a length, which is 1 to 3.
    entry = 0xFF000000u;  // no character
    if (fromGb_ != reinterpret_cast<iconv_t>(-1)) {
      char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
      char out[8];
      char* inPtr = in;
      char* outPtr = out;
      size_t inLeft = 2, outLeft = sizeof out;
      // Puts the converter back in its initial state, so that an earlier failure cannot affect
      // this code.
      iconv(fromGb_, nullptr, nullptr, nullptr, nullptr);
      if (iconv(fromGb_, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) &&
          inLeft == 0) {
        size_t n = sizeof out - outLeft;
        if (n >= 1 && n <= 3) {
          uint32_t packed = 0;
          // Without the cast to uint8_t a negative char would spread its sign bits over the length
          // byte.
          for (size_t k = 0; k < n; ++k) packed |= static_cast<uint32_t>(static_cast<uint8_t>(out[k])) << (8 * k);
          entry = static_cast<uint32_t>(n) << 24 | packed;
        }
      }
    }
  }
  return entry;
}

void TextDecoder::AppendUndecodable(uint8_t byte, Undecodable mode, std::string* out) {
  if (mode == Undecodable::kReplacement) {
    if (byte < 0x80) {
      out->push_back(static_cast<char>(byte));
    } else {
      out->append("\xEF\xBF\xBD");
    }
    return;
  }
  // "⟨xNN⟩" by hand: control bytes come once a segment in some texts, and a
  // formatted print costs as much as the rest of the line.
  static const char kHex[] = "0123456789ABCDEF";
  // The final NUL is not appended: 0x1E gives the nine bytes of "⟨x1E⟩".
  const char symbol[10] = {'\xE2', '\x9F', '\xA8', 'x', kHex[byte >> 4], kHex[byte & 0xF], '\xE2', '\x9F', '\xA9', '\0'};
  out->append(symbol, 9);
}

// Keeps nothing between calls, so a two-byte character must not be divided between two of them.
void TextDecoder::Append(const uint8_t* bytes, size_t n, bool western, Undecodable mode,
                         std::string* out) {
  size_t i = 0;
  while (i < n) {
    uint8_t b = bytes[i];
    if (b >= 0x20 && b < 0x7F) {
      size_t j = i + 1;
      while (j < n && bytes[j] >= 0x20 && bytes[j] < 0x7F) ++j;
      out->append(reinterpret_cast<const char*>(bytes + i), j - i);
      i = j;
      continue;
    }
    if (western && b == kOemSection) {
      AppendCodePoint(0x00A7, out);
    } else if (western && b >= 0x80) {
      // Every byte from 0x80 up has an entry, so in Western text only control bytes are
      // undecodable.
      AppendCodePoint(kOemHigh[b - 0x80], out);
    } else if (!western && b >= 0xA1 && b <= 0xF7 && i + 1 < n && bytes[i + 1] >= 0xA1 &&
               bytes[i + 1] <= 0xFE) {
      uint32_t entry = Lookup(b, bytes[i + 1]);
      if ((entry >> 24) != 0xFF) {
        for (uint32_t k = 0; k < (entry >> 24); ++k) out->push_back(static_cast<char>(entry >> (8 * k)));
        i += 2;
        continue;
      }
      // Only the lead is given up; the trail byte is looked at again and may begin a character
      // itself.
      AppendUndecodable(b, mode, out);
    } else {
      AppendUndecodable(b, mode, out);
    }
    ++i;
  }
}

// Blanks that are part of a tag stay outside the brackets. text is needed just for control bytes,
// whose value the piece does not hold.
std::string TagSymbol(const uint8_t* text, const Piece& piece) {
  switch (piece.kind) {
    case PieceKind::kUnitOpen:
      return "\xE2\x80\xB9";  // ‹
    case PieceKind::kUnitClose:
      return "\xE2\x80\xBA";  // ›
    case PieceKind::kClassOpen:
      return std::string("\xE2\x9F\xA8+") + piece.name + "\xE2\x9F\xA9";
    case PieceKind::kClassClose:
      return std::string("\xE2\x9F\xA8-") + piece.name + "\xE2\x9F\xA9";
    case PieceKind::kSpell:
      return piece.length == 4 ? " \xE2\x9F\xA8S\xE2\x9F\xA9 " : "\xE2\x9F\xA8S\xE2\x9F\xA9";
    case PieceKind::kQuote:
      return " \xE2\x9F\xA8\"\xE2\x9F\xA9 ";
    case PieceKind::kPartOfSpeech:
      return std::string(" \xE2\x9F\xA8@") + piece.name + "\xE2\x9F\xA9 ";
    case PieceKind::kParamP:
      return std::string(" \xE2\x9F\xA8P") + piece.name + "\xE2\x9F\xA9 ";
    case PieceKind::kVerbatimTilde:
      return "\xE2\x9F\xA8~\xE2\x9F\xA9";
    case PieceKind::kControl: {
      std::string symbol;
      TextDecoder::AppendUndecodable(text[piece.begin], Undecodable::kSymbolic, &symbol);
      return symbol;
    }
    case PieceKind::kText:
      break;
  }
  return std::string();
}

// The strings in the result are literals, so it may outlive the record. A kind not listed below
// stays "host" without fields.
RecordDescription DescribeRecord(const OutputRecord& record) {
  RecordDescription d = {"host", {}, 0};
  auto number = [&d](const char* key, uint64_t value) {
    // There is no bounds check: the fullest case, a header with a beep or tone and a speaker,
    // fills exactly the four fields.
    d.fields[d.fieldCount++] = RecordField{key, nullptr, value};
  };
  auto text = [&d](const char* key, const char* value) {
    d.fields[d.fieldCount++] = RecordField{key, value, 0};
  };
  uint32_t v = record.value;
  switch (record.kind) {
    case 1: {
      d.kindName = "header";
      // The value 0x05013210 gives end 0x10, detail '2', speaker 1 and number 5: a beep 2 with
      // male speaker 5.
      uint8_t end = v & 0xFF, detail = (v >> 8) & 0xFF, speaker = (v >> 16) & 0xFF,
              speakerNumber = v >> 24;
      switch (end) {
        case 0x01: text("end", "unit"); break;
        case 0x02: text("end", "switch"); break;
        case 0x10:
          text("end", "beep");
          number("beep", static_cast<uint8_t>(detail - '0'));
          break;
        case 0x20:
          text("end", "tone");
          // Digits and then letters from 'a': '7' gives 7 and 'c' gives 12.
          number("tone", detail >= 'a' ? detail - 'a' + 10u : static_cast<uint8_t>(detail - '0'));
          break;
        case 0x40: text("end", "art"); break;
        case 0x80: text("end", "reset"); break;
        default: number("end", end); break;
      }
      // For other speaker values the speaker number is left out as well.
      if (speaker == 1 || speaker == 2) {
        text("speaker", speaker == 1 ? "male" : "female");
        number("speakerNumber", speakerNumber);
      }
      break;
    }
    case 2:
      d.kindName = "expansion";
      number("n", static_cast<uint16_t>((v & 0xFFFF) - '0'));
      break;
    case 8:
      d.kindName = "mark";
      number("mark", v);
      break;
    case 16: {
      d.kindName = "param";
      // The low half selects the parameter, the high half is its level. Volume is a plain number,
      // but pitch, rate and paramS are digit characters: 0x00350002 is pitch 5.
      uint32_t what = v & 0xFFFF, level = v >> 16;
      static const char* const kVoices[9] = {"NORMAL", "CALM",    "MONOTONE", "WHISPER", "NOPROSODY",
                                             "COMPUTER", "EXCITED", "SINGING", "LOUD"};
      switch (what) {
        case 1: number("volume", level); break;
        case 2: number("pitch", level - '0'); break;
        case 4: number("rate", level - '0'); break;
        case 8: number("paramS", level - '0'); break;
        case 16:
          if (level < 9) {
            text("voice", kVoices[level]);
          } else {
            // A level outside the table is shown as a number, so readers of this field must check
            // whether text is null.
            number("voice", level);
          }
          break;
        default:
          number("param", what);
          number("level", level);
          break;
      }
      break;
    }
    case 32:
      d.kindName = "pause";
      // Taken whole as a number, unlike the wait below, which is a digit character in the low 16
      // bits.
      number("pause", v);
      break;
    case 128:
      d.kindName = "wait";
      number("wait", static_cast<uint16_t>((v & 0xFFFF) - '0'));
      break;
    default:
      break;
  }
  return d;
}

}  // namespace zhgpp
