// The scanner alone over fuzzed bytes. Each input is scanned three times:
// delivered whole; in fuzzed pieces with "nothing ready" pauses between
// them; and whole again with allocations failing now and then. The three
// must give the same units (text, tokens, result), echo the same bytes and
// give back the same rest of the input after a preprocessor switch; every
// unit stays within its bounds and nothing is left on the heap.
// Input: a flag byte, a piece seed, record bytes (mode 1), then the text.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "scanner/scanner.h"
#include "test_host.h"

namespace {

constexpr uint32_t kUnitTextLimit = 12288;

// Delivers the input in planned pieces; a pause answers 0x71 once.
struct Reader {
  std::string data;
  size_t pos = 0;
  std::vector<uint32_t> pieces;  // empty: as much as the room allows
  std::vector<bool> pauses;      // pause before piece i
  size_t next = 0;
  bool pausePending = false;
  HostRecord* chain = nullptr;  // mode 1: handed over with the first piece
  std::string unread;
  int unreadCalls = 0;

  static uint32_t Read0(uintptr_t ctx, uint32_t* slot, uint8_t* dest) {
    return reinterpret_cast<Reader*>(ctx)->Read(slot, dest, nullptr);
  }
  static uint32_t Read1(uintptr_t ctx, uint32_t* slot, uint8_t* dest, HostRecord** records) {
    FUZZ_CHECK(records != nullptr && *records == nullptr, "record chain pointer on entry");
    return reinterpret_cast<Reader*>(ctx)->Read(slot, dest, records);
  }
  static uint32_t Unread(uintptr_t ctx, uint32_t count, const uint8_t* first) {
    auto* r = reinterpret_cast<Reader*>(ctx);
    r->unread.assign(reinterpret_cast<const char*>(first), count);
    ++r->unreadCalls;
    return 0;
  }

  uint32_t Read(uint32_t* slot, uint8_t* dest, HostRecord** records) {
    FUZZ_CHECK(*slot <= 1024 && *slot > 0, "room " + std::to_string(*slot));
    if (pos >= data.size()) return 0x70;
    if (next < pauses.size() && pauses[next] && !pausePending) {
      pausePending = true;
      *slot = 0;
      return (next & 1) ? 0x171 : 0x71;
    }
    pausePending = false;
    // Records go out only with data (result 0), as the host contract says.
    if (records != nullptr && chain != nullptr) {
      *records = chain;
      chain = nullptr;
    }
    uint32_t n = static_cast<uint32_t>(data.size() - pos);
    if (next < pieces.size() && pieces[next] < n) n = pieces[next];
    if (n > *slot) n = *slot;
    // Ctrl-Z ends a piece as an end-of-file mark: only the input's own end
    // may do so, or the runs would differ by design.
    auto endsOnMark = [&] { return pos + n < data.size() && data[pos + n - 1] == 0x1A; };
    while (n > 1 && endsOnMark()) --n;
    while (n < *slot && endsOnMark()) ++n;
    std::memcpy(dest, data.data() + pos, n);
    pos += n;
    *slot = n;
    ++next;
    return 0;
  }
};

struct Unit {
  int32_t result;
  std::string text;
  std::string tokens;  // serialised, owned blocks included
  bool operator==(const Unit& o) const {
    return result == o.result && text == o.text && tokens == o.tokens;
  }
};

struct Outcome {
  std::vector<Unit> units;
  std::string echoed;
  std::string rest;  // given back plus never read
  int unreadCalls = 0;
};

void Echo(void* context, uint8_t byte) { static_cast<std::string*>(context)->push_back(static_cast<char>(byte)); }

std::string Serialise(const zhg::TokenList& tokens, size_t inputSize) {
  std::string out;
  for (const zhg::TokenRecord* t = tokens.head; t != nullptr; t = t->next) {
    char line[96];
    std::snprintf(line, sizeof line, "%u %u+%u %u+%u ", t->kind, t->srcPos, t->srcLen, t->outPos,
                  t->outLen);
    out += line;
    if (t->kind == zhg::TkHostRecord) {
      const auto* r = reinterpret_cast<const HostRecord*>(t->value);
      FUZZ_CHECK(r != nullptr && r->next == nullptr, "host record token");
      std::snprintf(line, sizeof line, "rec %u %u %u;", r->kind, r->srcPos, r->value);
      out += line;
    } else if (t->kind == zhg::TkSwitchPreprocessor || t->kind == zhg::TkPronunciationTag) {
      out += t->value ? reinterpret_cast<const char*>(t->value) : "(null)";
      out += ";";
    } else {
      // Host records remap source positions to the host's coordinates.
      FUZZ_CHECK(inputSize == 0 || t->srcPos + t->srcLen <= inputSize, "token source span past the input: " + out);
      out += std::to_string(t->value) + ";";
    }
    if (t->next == nullptr) FUZZ_CHECK(tokens.tail == t, "token list tail");
  }
  return out;
}

Outcome Run(const std::string& data, uint32_t mode, bool lineMode, const std::string& recordSeed,
            const std::vector<uint32_t>& pieces, const std::vector<bool>& pauses,
            uint64_t failEvery) {
  testhost::TestHeap heap;
  Reader reader;
  reader.data = data;
  reader.pieces = pieces;
  reader.pauses = pauses;
  // Made before the heap may fail: a host's records are its own business.
  HostRecord** link = &reader.chain;
  for (size_t i = 0; mode == 1 && i + 2 < recordSeed.size(); i += 3) {
    auto b = [&](size_t k) { return static_cast<uint8_t>(recordSeed[i + k]); };
    *link = testhost::NewHostRecord(heap, 1u << (b(0) % 8), b(1), 1, b(2) % (data.size() + 2), 0,
                                    b(0));
    link = &(*link)->next;
  }
  InputDescriptor input{};
  input.mode = mode;
  if (mode == 1) {
    input.read.mode1 = &Reader::Read1;
  } else {
    input.read.mode0 = &Reader::Read0;
  }
  input.unread = &Reader::Unread;
  Outcome outcome;
  zhg::Scanner* scanner = zhg::CreateScanner(heap.handle(), &input, reinterpret_cast<uintptr_t>(&reader));
  FUZZ_CHECK(scanner != nullptr, "scanner");
  zhg::SetEchoSink(scanner, Echo, &outcome.echoed);
  if (lineMode) zhg::SwitchReadingMode(scanner, 4);
  const size_t callLimit = 64 + 8 * data.size() + 2 * pauses.size();
  int failures = 0;
  for (size_t calls = 0;; ++calls) {
    FUZZ_CHECK(calls < callLimit, "the scan does not end");
    zhg::GrowText* text = zhg::NewText(heap.handle());
    FUZZ_CHECK(text != nullptr, "text");
    zhg::TokenList tokens;
    zhg::InitTokenList(&tokens);
    zhg::ScanOutput out{text, &tokens};
    if (failEvery != 0 && failures < 16) heap.FailNth(failEvery);
    int32_t result = zhg::Scan(scanner, &out);
    heap.NeverFail();
    if (result == zhg::kScanFailed) {
      FUZZ_CHECK(failEvery != 0, "scan failed without an allocation failure");
      ++failures;
      FUZZ_CHECK(tokens.head == nullptr && zhg::TextIsEmpty(text), "a failed scan delivered");
    } else if (result != zhg::kScanSuspended) {
      FUZZ_CHECK(result >= 0 && result <= 2, "result " + std::to_string(result));
      Unit unit{result, text->chars ? std::string(text->chars) : std::string(),
                Serialise(tokens, recordSeed.empty() ? data.size() : 0)};
      FUZZ_CHECK(unit.text.size() <= kUnitTextLimit, "unit text too long");
      outcome.units.push_back(unit);
    }
    zhg::FreeTokenList(&tokens, heap.handle());
    zhg::FreeText(&text);
    if (result == 0) break;
  }
  outcome.unreadCalls = reader.unreadCalls;
  outcome.rest = reader.unread + data.substr(reader.pos);
  // Trailing Ctrl-Z marks are dropped when read, kept when never read.
  while (!outcome.rest.empty() && outcome.rest.back() == 0x1A) outcome.rest.pop_back();
  zhg::DestroyScanner(&scanner);
  while (reader.chain != nullptr) {  // never asked for
    HostRecord* next = reader.chain->next;
    heap.Free(reader.chain);
    reader.chain = next;
  }
  FUZZ_CHECK(heap.LiveBlocks() == 0, "blocks left after DestroyScanner");
  FUZZ_CHECK(heap.errors().empty(), heap.errors().front());
  return outcome;
}

void Compare(const Outcome& a, const Outcome& b, const char* what) {
  FUZZ_CHECK(a.units.size() == b.units.size(), std::string(what) + ": unit count " +
                                                   std::to_string(a.units.size()) + " vs " +
                                                   std::to_string(b.units.size()));
  for (size_t i = 0; i < a.units.size(); ++i) {
    FUZZ_CHECK(a.units[i] == b.units[i], std::string(what) + ": unit " + std::to_string(i) +
                                             " differs: [" + a.units[i].tokens + "] vs [" +
                                             b.units[i].tokens + "]");
  }
  FUZZ_CHECK(a.echoed == b.echoed, std::string(what) + ": echoed bytes");
  FUZZ_CHECK(a.unreadCalls == b.unreadCalls && a.rest == b.rest,
             std::string(what) + ": rest of " + std::to_string(a.rest.size()) + " bytes (" +
                 std::to_string(a.unreadCalls) + " unread calls) vs " +
                 std::to_string(b.rest.size()) + " (" + std::to_string(b.unreadCalls) + ")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  fuzz::Bytes in(bytes, size);
  const uint8_t flags = in.Byte();
  uint32_t seed = in.Word() | 1u;
  const uint32_t mode = flags & 1;
  const bool lineMode = (flags & 2) != 0;
  const std::string recordSeed = mode == 1 ? in.Take(3 * (in.Byte() % 4)) : std::string();
  const uint64_t failEvery = 1 + in.Byte() % 24;
  std::string data = in.Rest();
  if (data.size() > 20000) data.resize(20000);

  // The plan of pieces.
  std::vector<uint32_t> pieces;
  std::vector<bool> pauses;
  for (size_t at = 0; at < data.size();) {
    seed = seed * 1103515245u + 12345u;
    uint32_t n = 1 + (seed >> 16) % ((flags & 4) ? 1024 : 17);
    pieces.push_back(n);
    pauses.push_back(((seed >> 8) & 3) == 0);
    at += n;
  }

  Outcome whole = Run(data, mode, lineMode, recordSeed, {}, {}, 0);
  Outcome pieced = Run(data, mode, lineMode, recordSeed, pieces, pauses, 0);
  Compare(whole, pieced, "whole vs pieces");
  if (flags & 8) {
    Outcome failing = Run(data, mode, lineMode, recordSeed, {}, {}, failEvery);
    Compare(whole, failing, "whole vs failing allocations");
  }
  return 0;
}
