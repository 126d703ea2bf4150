// Drives a scanner over scripted host input and renders what it hands over
// in a compact form that the case tables compare against.
//
// A unit renders as   <result> '<text>' <token> <token> ...
// and a token as      <Kind>=<value>[<srcPos>+<srcLen>><outPos>+<outLen>]
// (Brief() leaves out the brackets). Text is shown as UTF-8 where it is GB
// text, with \xNN for other bytes outside printable ASCII.
#ifndef ZHG_TESTS_SCANNER_SCAN_HARNESS_H
#define ZHG_TESTS_SCANNER_SCAN_HARNESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "pipeline/text_tokens.h"
#include "scanner/scanner.h"
#include "test_host.h"

namespace scantest {

struct Unit {
  int32_t result;
  std::string text;    // raw bytes handed over
  std::string tokens;  // rendered tokens
  std::string brief;   // rendered without positions
};

std::string RenderToken(const zhg::TokenRecord& t, bool positions);
std::string Render(const std::vector<Unit>& units, bool positions = true);
// Shows bytes readably: GB pairs as UTF-8, other bytes above 0x7E and
// control bytes as \xNN.
std::string Show(const std::string& bytes);

// One scanner over a test host; the host's reader is scripted by the test.
class Harness {
 public:
  explicit Harness(uint32_t mode = 0, bool withUnread = true);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Tokens come from a pool from now on, and the tokens of each unit go back
  // to it once the unit is recorded.
  void UsePool();
  // Calls Scan once; a unit is recorded for every result but -1 and -2.
  int32_t Step();
  // Calls Scan until it returns 0 (or maxCalls calls were made); results -1
  // and -2 are counted and scanning goes on.
  std::vector<Unit> Run(int maxCalls = 10000);

  testhost::TestHeap heap;
  testhost::TestHost host;
  InputDescriptor descriptor;
  zhg::Scanner* scanner = nullptr;
  zhg::TokenPool pool;
  bool pooled = false;
  std::vector<Unit> units;
  int suspensions = 0;
  int failures = 0;      // Scan calls that returned kScanFailed
  int textFailures = 0;  // output texts the harness had to ask for twice
  std::string echoed;
  // What the host saw: per Scan call its result and the room offered on
  // each read during it, as "<result>(<room>,...)".
  std::string hostTrace;
};

// Scans input given whole and renders the units; lineMode switches reading
// mode 4 on first.
std::string ScanText(const std::string& input, bool positions = true, bool lineMode = false);

}  // namespace scantest

#endif  // ZHG_TESTS_SCANNER_SCAN_HARNESS_H
