/*
 * Gives the benchmarks their surroundings: heap services on malloc, the corpus as one string in
 * memory, texts cut from it and two host callbacks. The corpus file is read on the first call of
 * Corpus, which ends the process when it cannot be opened; the other texts derive from that one
 * string. MemoryReader::Read moves the position of the reader it is given, so a second pass over a
 * text needs a fresh reader.
 */
#include "bench_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The services of a plain host heap: the heap handle is not needed by malloc.
void* HostAlloc(HostHeap, uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
// realloc to 0 bytes may free the block and return null, so 0 is asked for as 1.
void* HostRealloc(HostHeap, void* block, uint32_t size) {
  return std::realloc(block, size == 0 ? 1 : size);
}
void HostFree(HostHeap, void* block) { std::free(block); }

namespace bench {

const std::string& Corpus() {
  static const std::string corpus = [] {
    std::string text;
    std::FILE* f = std::fopen(ZHG_BENCH_CORPUS, "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "cannot read the corpus %s (run bench/make_corpus)\n", ZHG_BENCH_CORPUS);
      std::exit(1);
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }();
  return corpus;
}

// append takes no more than the corpus holds, so 1000 bytes from a corpus of 400 are 400 + 400 +
// 200. The cut may fall inside a two-byte character.
std::string CorpusOfSize(size_t size) {
  const std::string& corpus = Corpus();
  std::string text;
  text.reserve(size);
  while (text.size() < size) text.append(corpus, 0, size - text.size());
  return text;
}

std::vector<std::string> ChineseRuns(const std::string& text, size_t maxBytes, bool keepBlanks) {
  std::vector<std::string> runs;
  std::string run;
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<uint8_t>(text[i]);
    bool character = i + 1 < text.size() && lead >= 0xB0 && lead <= 0xF7 &&
                     static_cast<uint8_t>(text[i + 1]) >= 0xA1 &&
                     static_cast<uint8_t>(text[i + 1]) <= 0xFE;
    bool blank = keepBlanks && !run.empty() && (text[i] == ' ' || text[i] == '\n');
    if (character || blank) {
      run.append(text, i, character ? 2 : 1);
      i += character ? 2 : 1;
      // The run stays open while another two-byte character fits: with maxBytes 128 it goes on at
      // 126 bytes and is closed at 127 or 128.
      if (run.size() + 2 <= maxBytes) continue;
    } else {
      ++i;
    }
    if (!run.empty()) runs.push_back(run);
    run.clear();
  }
  if (!run.empty()) runs.push_back(run);
  return runs;
}

uint32_t MemoryReader::Read(uintptr_t ctx, uint32_t* slot, uint8_t* dest) {
  auto* reader = reinterpret_cast<MemoryReader*>(ctx);
  size_t rest = reader->text->size() - reader->at;
  if (rest == 0) return 0x70;
  // *slot comes in as the room and goes out as the bytes given: 2500 bytes asked for 1024 at a
  // time come as 1024, 1024 and 452, then the call returns 0x70.
  size_t n = rest < *slot ? rest : *slot;
  std::memcpy(dest, reader->text->data() + reader->at, n);
  reader->at += n;
  *slot = static_cast<uint32_t>(n);
  return 0;
}

uint32_t DeclineLookup(uintptr_t, const char*, uint32_t*, uint8_t*) { return 1; }

HostHeap Heap() {
  static int anchor;
  return &anchor;
}

}  // namespace bench
