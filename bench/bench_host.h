// A fast host for the benchmarks: heap services straight on malloc, the
// corpus in memory, an input callback that serves it in 1024-byte pieces
// and a host dictionary that knows no word (the common case of a real host).
#ifndef ZHG_BENCH_BENCH_HOST_H
#define ZHG_BENCH_BENCH_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "zhg_nrmpp.h"

namespace bench {

// The bundled corpus (GB2312), read once.
const std::string& Corpus();
// The corpus repeated (and cut) to size bytes.
std::string CorpusOfSize(size_t size);

// Runs of GB characters with a lead byte of 0xB0 or above (the Chinese
// characters), each at most maxBytes long, as the expanders see them; with
// keepBlanks, the spaces and line feeds between a run's characters stay in
// it, as in running text.
std::vector<std::string> ChineseRuns(const std::string& text, size_t maxBytes,
                                     bool keepBlanks = false);

// Serves a text through ReadCallback mode 0.
struct MemoryReader {
  const std::string* text = nullptr;
  size_t at = 0;
  static uint32_t Read(uintptr_t ctx, uint32_t* slot, uint8_t* dest);
};

// A dictionary that answers every query with "not found".
uint32_t DeclineLookup(uintptr_t ctx, const char* query, uint32_t* answerLength, uint8_t* answer);

// A heap handle for the malloc-based services (any non-null value).
HostHeap Heap();

}  // namespace bench

#endif  // ZHG_BENCH_BENCH_HOST_H
