// A host driving one preprocessor instance through the interface operations,
// collecting what every Process call delivers, and checking on the way that
// the delivered text is exactly the pending expanded text with tags added.
#ifndef ZHG_TESTS_E2E_SESSION_H
#define ZHG_TESTS_E2E_SESSION_H

#include <cstdint>
#include <string>
#include <vector>

#include "frame/instance.h"
#include "test_host.h"
#include "zhg_nrmpp.h"

namespace e2e {

// What one Process call delivered.
struct Delivery {
  uint32_t status = 0;
  std::string text;        // type 6, `used` bytes
  std::string annotation;  // type 10, `used` bytes
  std::vector<uint8_t> counts;       // type 12, `used` bytes
  uint32_t countsTotal = 0;          // sum over the whole type-12 storage
  std::vector<OutputRecord> records;  // type 18, `used` records
  // The pending expanded text this call consumed (empty when the call
  // delivered no text), observed in the instance.
  std::string consumed;
};

struct Options {
  uint32_t inputMode = 0;
  bool withLookup = true;
  int16_t readingMode = 0;   // 0: leave the default
  bool allRecords = false;   // parameter 129 with bit 1
};

class Session {
 public:
  explicit Session(const Options& options = Options());
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  testhost::TestHeap heap;  // instance, host records and buffers
  testhost::TestHost host;
  PreprocessorInstance* instance = nullptr;
  BufferSet buffers{};
  uint32_t openStatus = 0;

  // One Process call.
  Delivery Call();
  // Calls Process until the input is exhausted (0x00300070 or 0xFFFFFFFD),
  // at most maxCalls times; 0x00300071 results are kept.
  std::vector<Delivery> Run(int maxCalls = 100000);
  // Releases the buffers of the set (the host's part).
  void FreeBuffers();
  // Closes the instance (once) and returns Close's status.
  uint32_t CloseInstance();

  // Problems seen by the checks of Call (text not matching the pending
  // expanded text, lengths beyond the buffers, counts not matching).
  std::vector<std::string> problems;
};

// Bytes shown readably: printable ASCII as is, GB characters as UTF-8,
// everything else (and '<') as <HH>.
std::string Show(const std::string& bytes);
// A readable report of a run, one block per call.
std::string Report(const std::vector<Delivery>& run);
// Deliveries that carry something (status 0), in order: the segments.
std::vector<Delivery> Segments(const std::vector<Delivery>& run);
// The text deliveries with their tags removed, concatenated: everything the
// host received as text, which must be the expanded text.
std::string ConsumedText(const std::vector<Delivery>& run);

}  // namespace e2e

#endif  // ZHG_TESTS_E2E_SESSION_H
