// Word reading and the expanders that ask the host dictionary, with a
// hostile host: its answers are fuzzed (any result, prefix or not, declared
// lengths up to 32 bits, payloads with control bytes and NULs, answers up to
// the 1024 bytes of the buffer). Input: a flag byte, the answers, the text.
// PronounceWord must make progress, stay inside its result fields and never
// consume past the text; an expander must keep both texts in step, place
// its tokens inside what it wrote, and leak nothing.
#include <cstring>
#include <string>
#include <vector>

#include "expand/expanders.h"
#include "fuzz_support.h"
#include "lexicon/lexicon.h"
#include "test_host.h"

namespace {

struct Answer {
  std::string bytes;
  uint32_t declared;
  uint32_t result;
};

struct HostileHost {
  std::vector<Answer> answers;
  size_t calls = 0;

  static uint32_t Lookup(uintptr_t ctx, const char* query, uint32_t* answerLength,
                         uint8_t* answer) {
    auto* host = reinterpret_cast<HostileHost*>(ctx);
    FUZZ_CHECK(std::strlen(query) < 65536, "query without its NUL");
    if (host->answers.empty()) return 1;
    const Answer& a = host->answers[host->calls++ % host->answers.size()];
    std::memcpy(answer, a.bytes.data(), a.bytes.size());
    *answerLength = a.declared;
    return a.result;
  }
};

Answer ReadAnswer(fuzz::Bytes& in) {
  Answer a;
  uint8_t flags = in.Byte();
  a.result = (flags & 1) ? 0 : (flags & 2) ? 0x100 : 1;
  if (flags & 4) a.bytes = "\x11/>";
  a.bytes += in.Take(in.Byte());
  if (flags & 8) a.bytes.resize(zhg::kHostAnswerSize, static_cast<char>(in.Byte()));
  uint32_t shift = (flags >> 4) & 3;  // declared lengths of every size
  uint32_t length = (flags & 0x40) ? static_cast<uint32_t>(a.bytes.size()) : in.Word();
  a.declared = length << (8 * shift) | (shift ? length : 0);
  return a;
}

// Spaces, line feeds and CR LF as PronounceWord skips them.
uint16_t NonBlankCount(const char* text) {
  uint16_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ' ' || *p == '\n') continue;
    if (*p == '\r') {
      if (p[1] != '\0') ++p;
      continue;
    }
    ++n;
  }
  return n;
}

void CheckPronounce(zhg::WordPronouncer* pronouncer, const std::string& input) {
  const char* text = input.c_str();
  const size_t length = std::strlen(text);
  size_t at = 0;
  for (int words = 0; at < length; ++words) {
    FUZZ_CHECK(words <= 65536, "no progress");
    zhg::WordReading word;
    std::memset(&word, 0x5A, sizeof word);
    uint16_t used = zhg::PronounceWord(pronouncer, text + at, &word);
    FUZZ_CHECK(word.kind <= zhg::ReadingSymbol, "kind " + std::to_string(word.kind));
    FUZZ_CHECK(std::memchr(word.matched, 0, sizeof word.matched) != nullptr, "matched unterminated");
    FUZZ_CHECK(std::memchr(word.reading, 0, sizeof word.reading) != nullptr, "reading unterminated");
    FUZZ_CHECK(at + used <= length, "consumed past the text");
    if (used == 0) {
      FUZZ_CHECK(NonBlankCount(text + at) == 0, "no progress on a non-blank text");
      break;
    }
    at += used;
  }
}

// A Chinese run as the scanner gives one: GB pairs with single blanks or
// line ends between them.
std::string ChineseRun(const std::string& seed) {
  std::string run;
  for (size_t i = 0; i + 1 < seed.size() && run.size() < 600; i += 2) {
    auto a = static_cast<uint8_t>(seed[i]);
    auto b = static_cast<uint8_t>(seed[i + 1]);
    if (a < 8 && !run.empty() && run.back() != ' ' && run.back() != '\n') {
      run += a < 4 ? " " : a < 6 ? "\n" : "\r\n";
      continue;
    }
    run += static_cast<char>(0xA1 + a % 87);
    run += static_cast<char>(0xA1 + b % 94);
  }
  return run;
}

std::string AsciiRun(const std::string& seed, const char* alphabet) {
  std::string run;
  const size_t n = std::strlen(alphabet);
  for (char c : seed.substr(0, 300)) run += alphabet[static_cast<uint8_t>(c) % n];
  return run;
}

void CheckExpander(zhg::Lexicon* lexicon, testhost::TestHeap& heap, zhg::Expander expander,
                   uint32_t subtype, std::string span, const std::string& tokenSeed) {
  using namespace zhg;
  GrowText* expanded = NewText(heap.handle());
  GrowText* annotation = NewText(heap.handle());
  FUZZ_CHECK(expanded != nullptr && annotation != nullptr, "texts");
  TokenList output;
  TokenList pending;
  InitTokenList(&output);
  InitTokenList(&pending);
  AppendToken(&output, heap.handle(), TkText, 100, static_cast<uint32_t>(span.size()), 0,
              static_cast<uint32_t>(span.size()), subtype);
  // Pending tokens at rising offsets inside (and past) the span.
  uint16_t offset = 0;
  for (size_t i = 0; i + 1 < tokenSeed.size() && i < 16; i += 2) {
    offset = static_cast<uint16_t>(offset + static_cast<uint8_t>(tokenSeed[i]) % 16);
    uint8_t pick = static_cast<uint8_t>(tokenSeed[i + 1]) % 3;
    if (pick == 2) {
      auto* tag = static_cast<char*>(HostAlloc(heap.handle(), 8));
      std::memcpy(tag, "\x1b\\PRN=a", 8);
      AppendToken(&pending, heap.handle(), TkPronunciationTag, 0, 0, offset, 0,
                  reinterpret_cast<uintptr_t>(tag));
    } else {
      AppendToken(&pending, heap.handle(), pick ? TkMark : TkRate, 0, 0, offset, 0, 1);
    }
  }
  std::vector<char> spanText(span.begin(), span.end());
  spanText.push_back('\0');
  uint16_t written = expander(lexicon, expanded, annotation, &output, 0, spanText.data(),
                              &pending, 0, 0);
  FUZZ_CHECK(TextRemaining(expanded) == written, "expanded text length differs from the count");
  FUZZ_CHECK(TextRemaining(annotation) == written, "annotation length differs from the count");
  const TokenRecord* last = nullptr;
  for (const TokenRecord* t = output.head; t != nullptr; t = t->next) {
    FUZZ_CHECK(t == output.head || t->outPos <= written, "token placed past the written text");
    last = t;
  }
  FUZZ_CHECK(output.tail == last, "output list tail");
  // An expander that writes nothing leaves the span's tokens to the pass.
  for (const TokenRecord* t = pending.head; t != nullptr && written != 0; t = t->next) {
    FUZZ_CHECK(t->outPos >= span.size(), "a token inside the span stayed pending");
  }
  FreeTokenList(&output, heap.handle());
  FreeTokenList(&pending, heap.handle());
  FreeText(&expanded);
  FreeText(&annotation);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  const uint8_t flags = in.Byte();
  HostileHost host;
  for (int n = in.Byte() % 8; n > 0; --n) host.answers.push_back(ReadAnswer(in));
  const std::string tokenSeed = in.Take(in.Byte() % 17);
  const std::string text = in.Rest();

  testhost::TestHeap heap;
  InputDescriptor descriptor{};
  descriptor.mode = 0;
  descriptor.read.mode0 = [](uintptr_t, uint32_t* slot, uint8_t*) -> uint32_t {
    *slot = 0;
    return 0x70;
  };
  if (flags & 4) descriptor.lookup = &HostileHost::Lookup;
  zhg::Lexicon* lexicon =
      zhg::CreateLexicon(heap.handle(), &descriptor, reinterpret_cast<uintptr_t>(&host));
  FUZZ_CHECK(lexicon != nullptr, "lexicon");
  switch (flags & 3) {
    case 0:
      CheckPronounce(lexicon->wordPronouncer, text);
      break;
    case 1:
      CheckExpander(lexicon, heap, zhg::ExpandChineseRun, zhg::TxChinese, ChineseRun(text),
                    tokenSeed);
      break;
    case 2:
      CheckExpander(lexicon, heap, zhg::ExpandAlphanumericRun, zhg::TxAlphanumeric,
                    AsciiRun(text, "abcXYZ0123456789.,-+/ "), tokenSeed);
      break;
    default:
      CheckExpander(lexicon, heap, zhg::ExpandAddress, (flags & 8) ? zhg::TxWebAddress : zhg::TxEmail,
                    AsciiRun(text, "abz09.@:/-_~"), tokenSeed);
      break;
  }
  zhg::DestroyLexicon(&lexicon);
  FUZZ_CHECK(heap.LiveBlocks() == 0, "blocks leaked");
  FUZZ_CHECK(heap.errors().empty(), heap.errors().front());
  return 0;
}
