/*
 * Drives the scanner one call at a time and turns what comes out into short strings that tests
 * compare whole. Each step scans into a fresh text and token list, renders them into a unit and
 * releases both, so a unit owns plain strings and outlives the scanner's memory. Suspensions,
 * failures and the room offered at each read are recorded beside the units. Running repeats steps
 * until the scanner answers 0, and rendering joins the collected units into one line.
 */
#include "scan_harness.h"

#include <cstdio>
#include <stdexcept>

namespace scantest {

namespace {

// A kind not listed shows as "?", so it appears as a mismatch in the compared string.
const char* KindName(uint32_t kind) {
  switch (kind) {
    case zhg::TkHostRecord: return "Host";
    case zhg::TkSwitchPreprocessor: return "Switch";
    case zhg::TkUnitStart: return "Unit";
    case zhg::TkExpansion: return "Exp";
    case zhg::TkVerbatimBlock: return "Block";
    case zhg::TkText: return "Text";
    case zhg::TkQuote: return "Quote";
    case zhg::TkPartOfSpeech: return "Pos";
    case zhg::TkReadingMode: return "Mode";
    case zhg::TkRate: return "Rate";
    case zhg::TkPitch: return "Pitch";
    case zhg::TkVolume: return "Vol";
    case zhg::TkParamS: return "S";
    case zhg::TkSpeaker: return "Spk";
    case zhg::TkWait: return "Wait";
    case zhg::TkReset: return "Reset";
    case zhg::TkParamP: return "P";
    case zhg::TkSpell: return "Spell";
    case zhg::TkPronMode: return "Pron";
    case zhg::TkVoiceCharacter: return "Chr";
    case zhg::TkArt: return "Art";
    case zhg::TkPause: return "Pause";
    case zhg::TkBeep: return "Beep";
    case zhg::TkTone: return "Tone";
    case zhg::TkMark: return "Mark";
    case zhg::TkPronunciationTag: return "Prn";
    default: return "?";
  }
}

void EchoInto(void* context, uint8_t byte) {
  static_cast<std::string*>(context)->push_back(static_cast<char>(byte));
}

}  // namespace

// Makes bytes readable in failure messages: a convertible two-byte character becomes UTF-8,
// printable ASCII stays, and the rest becomes hex, so 0x1B gives \x1B. The backslash is escaped
// too, so literal input can't be mistaken for an escape.
std::string Show(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    if (i + 1 < bytes.size() && b >= 0xA1 && b <= 0xF7 &&
        static_cast<uint8_t>(bytes[i + 1]) >= 0xA1 && static_cast<uint8_t>(bytes[i + 1]) != 0xFF) {
      // If the conversion throws, neither the output nor the index has changed, so the lead byte
      // falls through to hex and the second byte is examined afresh.
      try {
        out += testhost::Utf8(bytes.substr(i, 2));
        ++i;
        continue;
      } catch (const std::exception&) {
        // not a GB2312 character: shown as bytes
      }
    }
    if (b < 0x20 || b > 0x7E || b == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::string RenderToken(const zhg::TokenRecord& t, bool positions) {
  std::string s = KindName(t.kind);
  s += "=";
  // For these kinds and for host records the value is a pointer, so a token must be rendered
  // before its list is released.
  if (t.kind == zhg::TkSwitchPreprocessor || t.kind == zhg::TkPronunciationTag) {
    s += "'" + Show(reinterpret_cast<const char*>(t.value)) + "'";
  } else if (t.kind == zhg::TkHostRecord) {
    s += std::to_string(reinterpret_cast<const HostRecord*>(t.value)->value);
  } else {
    s += std::to_string(t.value);
  }
  if (positions) {
    // Source span, then output span: [6+5>5+5] is 5 bytes from input position 6, written at output
    // position 5.
    s += "[" + std::to_string(t.srcPos) + "+" + std::to_string(t.srcLen) + ">" +
         std::to_string(t.outPos) + "+" + std::to_string(t.outLen) + "]";
  }
  return s;
}

std::string Render(const std::vector<Unit>& units, bool positions) {
  std::string out;
  for (const Unit& u : units) {
    if (!out.empty()) out += " ; ";
    out += std::to_string(u.result) + " '" + Show(u.text) + "'";
    const std::string& t = positions ? u.tokens : u.brief;
    if (!t.empty()) out += " " + t;
  }
  return out;
}

Harness::Harness(uint32_t mode, bool withUnread) {
  descriptor = host.Descriptor(mode, withUnread);
  scanner = zhg::CreateScanner(heap.handle(), &descriptor, host.Context());
  if (scanner == nullptr) throw std::runtime_error("no scanner");
  zhg::ResetScanner(scanner);
  zhg::SetEchoSink(scanner, &EchoInto, &echoed);
}

// The scanner goes before the pool it was given. A test may already have destroyed it, leaving a
// null pointer here, which is accepted.
Harness::~Harness() {
  zhg::DestroyScanner(&scanner);
  if (pooled) zhg::ReleaseTokenPool(&pool);
}

void Harness::UsePool() {
  zhg::InitTokenPool(&pool, heap.handle());
  zhg::SetScannerTokenPool(scanner, &pool);
  pooled = true;
}

int32_t Harness::Step() {
  // A heap failing on demand may refuse the output text too; one more try
  // gets it (tests fail single allocations).
  zhg::GrowText* text = zhg::NewText(heap.handle());
  if (text == nullptr) {
    ++textFailures;
    text = zhg::NewText(heap.handle());
  }
  if (text == nullptr) throw std::runtime_error("no text");
  zhg::TokenList tokens;
  zhg::InitTokenList(&tokens);
  zhg::ScanOutput out{text, &tokens};
  size_t readsBefore = host.reader.rooms.size();
  int32_t result = zhg::Scan(scanner, &out);
  // Result 0 after reads offered 1024 and 1023 bytes appends "0(1024,1023,) ".
  hostTrace += std::to_string(result) + "(";
  for (size_t i = readsBefore; i < host.reader.rooms.size(); ++i) {
    hostTrace += std::to_string(host.reader.rooms[i]) + ",";
  }
  hostTrace += ") ";
  if (result == zhg::kScanSuspended) ++suspensions;
  if (result == zhg::kScanFailed) ++failures;
  if (result >= 0) {
    // The text is read as a null-terminated string from its read position; a text without a buffer
    // counts as empty.
    Unit u{result, text->chars == nullptr ? "" : text->chars + text->readPos, "", ""};
    for (const zhg::TokenRecord* t = tokens.head; t != nullptr; t = t->next) {
      if (!u.tokens.empty()) u.tokens += " ";
      if (!u.brief.empty()) u.brief += " ";
      u.tokens += RenderToken(*t, true);
      u.brief += RenderToken(*t, false);
    }
    units.push_back(u);
  }
  // Tokens are given back whatever the result, by the route that matches their source.
  if (pooled) {
    zhg::RecycleTokenChain(&pool, tokens.head, heap.handle());
  } else {
    zhg::FreeTokenList(&tokens, heap.handle());
  }
  zhg::FreeText(&text);
  return result;
}

// Only 0 ends the loop early; suspended and failed calls are simply followed by another. Units
// accumulate across runs, so clear them first to see just the new ones. Reaching maxCalls is not
// reported.
std::vector<Unit> Harness::Run(int maxCalls) {
  for (int i = 0; i < maxCalls; ++i) {
    if (Step() == 0) break;
  }
  return units;
}

std::string ScanText(const std::string& input, bool positions, bool lineMode) {
  Harness h;
  if (lineMode) zhg::SwitchReadingMode(h.scanner, 4);
  h.host.reader.Data(input);
  return Render(h.Run(), positions);
}

}  // namespace scantest
