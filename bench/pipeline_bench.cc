// The Process loop over the corpus repeated to 1, 10 and 100 MB, and its
// parts: scanning alone, scanning with the expansion pass. Segment selection
// with output assembly is the difference between Process and the latter.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_host.h"
#include "frame/buffer_set.h"
#include "frame/instance.h"
#include "pipeline/expansion_pass.h"
#include "pipeline/process_step.h"
#include "scanner/scanner.h"

namespace {

constexpr int64_t kMegabyte = 1000 * 1000;

// Holds one text at a time and rebuilds it when another size is asked for, so the 100 MB text does
// not lie beside the smaller ones. The reference returned earlier then shows the new text; each
// benchmark asks once, before its timed loop.
const std::string& Input(int64_t megabytes) {
  static std::string text;
  if (static_cast<int64_t>(text.size()) != megabytes * kMegabyte) {
    text = bench::CorpusOfSize(static_cast<size_t>(megabytes * kMegabyte));
  }
  return text;
}

InputDescriptor Descriptor(bool withLookup) {
  InputDescriptor descriptor{};
  descriptor.mode = 0;
  // Mode 0 selects the read callback set here. Its context is the address of a MemoryReader,
  // passed separately when the scanner or instance is created.
  descriptor.read.mode0 = &bench::MemoryReader::Read;
  descriptor.unread = nullptr;
  descriptor.lookup = withLookup ? &bench::DeclineLookup : nullptr;
  return descriptor;
}

void SetRate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// The scanner takes its tokens from a pool and the units go back to it, as
// in Process.
void BM_Scan(benchmark::State& state) {
  const std::string& text = Input(state.range(0));
  HostHeap heap = bench::Heap();
  InputDescriptor descriptor = Descriptor(false);
  // Made outside the timed loop, so tokens recycled in one iteration can serve the next. It is
  // released only after the last scanner that uses it has been destroyed.
  zhg::TokenPool pool;
  zhg::InitTokenPool(&pool, heap);
  zhg::GrowText* work = zhg::NewText(heap);
  for (auto _ : state) {
    // A new reader starts at 0 in each iteration. The scanner gets its address, so it has to live
    // until the scanner is destroyed at the end of the same iteration.
    bench::MemoryReader reader{&text, 0};
    zhg::Scanner* scanner =
        zhg::CreateScanner(heap, &descriptor, reinterpret_cast<uintptr_t>(&reader));
    zhg::SetScannerTokenPool(scanner, &pool);
    for (;;) {
      zhg::ClearText(work);
      zhg::TokenList tokens;
      zhg::InitTokenList(&tokens);
      zhg::ScanOutput out{work, &tokens};
      int32_t scanned = zhg::Scan(scanner, &out);
      bool empty = zhg::TextIsEmpty(work);
      zhg::RecycleTokenChain(&pool, tokens.head, heap);
      // A result of 0 ends the loop only when the scan also left no text; 0 with text in work is
      // one more chunk to go through. A negative result ends it at once.
      if (scanned < 0 || (scanned == 0 && empty)) break;
    }
    zhg::DestroyScanner(&scanner);
  }
  zhg::FreeText(&work);
  zhg::ReleaseTokenPool(&pool);
  SetRate(state, text.size());
}
BENCHMARK(BM_Scan)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

// Arg 1: a host dictionary that knows no word.
void BM_ScanAndExpand(benchmark::State& state) {
  const std::string& text = Input(state.range(0));
  HostHeap heap = bench::Heap();
  InputDescriptor descriptor = Descriptor(state.range(1) != 0);
  for (auto _ : state) {
    bench::MemoryReader reader{&text, 0};
    PreprocessorInstance* instance = nullptr;
    zhg::Open(heap, 0, &descriptor, reinterpret_cast<uintptr_t>(&reader), &instance);
    for (;;) {
      zhg::GrowText* work = zhg::NewText(heap);
      zhg::ScanOutput out{work, &instance->tokens};
      int32_t scanned = zhg::Scan(instance->scanner, &out);
      // Noted now because work is freed before the test that ends the loop.
      bool empty = zhg::TextIsEmpty(work);
      // The expansion tokens are kept apart as the step keeps them.
      instance->lexicon->apart = &instance->expansionsApart;
      if (!empty) zhg::ExpandChunk(instance, work);
      // The pointer is set only around the expansion and taken back before the tokens gathered
      // there are cleared.
      instance->lexicon->apart = nullptr;
      zhg::ClearExpansionTokens(&instance->expansionsApart);
      // Dropping the pending work would also reset the scanner's input.
      zhg::FreeTokenList(&instance->tokens, heap);
      zhg::KeepChunkTexts(instance);
      zhg::FreeText(&work);
      if (scanned < 0 || (scanned == 0 && empty)) break;
    }
    zhg::Close(instance);
  }
  SetRate(state, text.size());
}
BENCHMARK(BM_ScanAndExpand)->Args({1, 0})->Args({10, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

void BM_Process(benchmark::State& state) {
  const std::string& text = Input(state.range(0));
  HostHeap heap = bench::Heap();
  InputDescriptor descriptor = Descriptor(state.range(1) != 0);
  int64_t calls = 0;
  for (auto _ : state) {
    bench::MemoryReader reader{&text, 0};
    PreprocessorInstance* instance = nullptr;
    zhg::Open(heap, 0, &descriptor, reinterpret_cast<uintptr_t>(&reader), &instance);
    // One set serves all the calls for a text. It belongs to this loop, not to the instance, so
    // its buffers are removed one by one after Close.
    BufferSet buffers{};
    buffers.heap = heap;
    for (;;) {
      uint32_t status = zhg::Process(instance, &buffers);
      ++calls;
      // These three statuses end the text; after any other, Process is called again with the same
      // buffers.
      if (status == ZHG_S_INPUT_END || status == ZHG_S_RECORDS_DONE || status == ZHG_E_FAILED)
        break;
    }
    zhg::Close(instance);
    while (buffers.count != 0) zhg::RemoveBuffer(&buffers, buffers.items[0]->type);
  }
  SetRate(state, text.size());
  // The mean per pass over the text: 300 calls in 3 iterations are reported as 100.
  state.counters["calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Process)->Args({1, 0})->Args({10, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);
// The fixed count keeps the library from repeating the 100 MB pass to reach its usual minimum
// time.
BENCHMARK(BM_Process)->Args({100, 0})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
