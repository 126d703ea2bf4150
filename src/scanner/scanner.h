// Scanner: turns the host's byte stream into units of plain text plus their
// token lists. The automaton is generated from rules.re at build time.
#ifndef ZHG_SCANNER_SCANNER_H
#define ZHG_SCANNER_SCANNER_H

#include <cstdint>

#include "pipeline/text_tokens.h"
#include "zhg_nrmpp.h"

namespace zhg {

struct Scanner;

// Where a completed unit goes: its text is appended to text, its tokens
// replace the (already taken) contents of tokens.
struct ScanOutput {
  GrowText* text;
  TokenList* tokens;
};

// Results of Scan.
constexpr int32_t kScanSuspended = -1;  // host had nothing ready; call again
constexpr int32_t kScanFailed = -2;     // buffer could not be had or grown
// 0: input ended (conditions other than 4-6) or a preprocessor switch;
// 1: unit ended after a sentence end / control / input end in 4-6;
// 2: unit ended at a line end in line mode, a paragraph break, or ESC e in
//    line mode.

// Null for a bad input description or when memory is short.
Scanner* CreateScanner(HostHeap heap, const InputDescriptor* input, uintptr_t callbackContext);
// Releases everything the scanner holds; tolerates null and *ps null.
void DestroyScanner(Scanner** ps);
// Drops buffered input, the unit under construction, positions and modes
// (the start condition stays). Must run before the first Scan.
void ResetScanner(Scanner* s);
// Tokens are taken from pool (null: the heap) from now on; it must outlive
// the scanner's use of it.
void SetScannerTokenPool(Scanner* s, TokenPool* pool);
// Reading mode 4 switches line mode on, 1 to 3 switch it off.
void SwitchReadingMode(Scanner* s, int16_t value);
// Scans until one unit is complete, the input ends or the host has nothing.
int32_t Scan(Scanner* s, ScanOutput* out);

// Most running text is matched by hand-written loops in front of the
// automaton; off, the automaton matches all of it. The result is the same
// (the tests compare both).
void SetScannerShortcuts(Scanner* s, bool on);

// Bytes that no rule claims go to the echo sink; by default they are
// discarded (a module never writes to its host's standard output).
typedef void (*EchoSink)(void* context, uint8_t byte);
void SetEchoSink(Scanner* s, EchoSink sink, void* context);

}  // namespace zhg

#endif  // ZHG_SCANNER_SCANNER_H
