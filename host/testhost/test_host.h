// Test host: a heap that fails on demand and checks every block, scripted
// input callbacks, a recording unread callback and a table-driven host
// dictionary. Linked into the test programs, it defines HostAlloc,
// HostRealloc and HostFree itself, so the module code under test allocates
// from TestHeap objects (the HostHeap handle is a TestHeap*).
#ifndef ZHG_HOST_TEST_HOST_H
#define ZHG_HOST_TEST_HOST_H

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zhg_nrmpp.h"

namespace testhost {

class TestHeap {
 public:
  TestHeap();
  ~TestHeap();  // frees whatever is still live (tests check Leaks() first)
  TestHeap(const TestHeap&) = delete;
  TestHeap& operator=(const TestHeap&) = delete;

  HostHeap handle() { return this; }

  // Fail only the nth allocation/reallocation from now (1-based); 0 = never.
  void FailNth(uint64_t n) { failNth_ = n == 0 ? 0 : requests_ + n; failFrom_ = 0; }
  // Fail every allocation/reallocation from the nth on (1-based); 0 = never.
  void FailFrom(uint64_t n) { failFrom_ = n == 0 ? 0 : requests_ + n; failNth_ = 0; }
  void NeverFail() { failNth_ = 0; failFrom_ = 0; }

  uint64_t requests() const { return requests_; }  // allocations + reallocations asked
  uint64_t failures() const { return failures_; }
  size_t LiveBlocks() const { return live_.size(); }
  uint64_t LiveBytes() const { return liveBytes_; }
  // Double frees, foreign blocks, wrong-heap operations seen so far.
  const std::vector<std::string>& errors() const { return errors_; }

  void* Alloc(uint32_t size);
  void* Realloc(void* block, uint32_t size);
  void Free(void* block);
  // Whether block is a live block of this heap.
  bool Owns(const void* block) const { return live_.count(const_cast<void*>(block)) != 0; }

 private:
  bool ShouldFail();
  uint64_t requests_ = 0;
  uint64_t failures_ = 0;
  uint64_t failNth_ = 0;
  uint64_t failFrom_ = 0;
  uint64_t liveBytes_ = 0;
  std::map<void*, uint32_t> sizes_;
  std::set<void*> live_;
  std::vector<std::string> errors_;
};

// Allocates a host control record from heap (as a host must).
HostRecord* NewHostRecord(TestHeap& heap, uint32_t kind, uint32_t srcPos, uint32_t srcLen,
                          uint32_t inputPos, uint32_t outLen, uint32_t value);

// Scripted input. Steps are served in order: data is delivered in pieces of
// at most min(room, maxPiece) bytes (the rest stays for the next call), a
// pause answers 0x71 (or the given code), an end answers 0x70 (or the given
// code). Records attached to a data step go out with its first piece. After
// the script the reader answers 0x70.
class ScriptedReader {
 public:
  ScriptedReader& Data(const std::string& bytes, std::vector<HostRecord*> records = {});
  ScriptedReader& Pause(uint32_t code = 0x71);
  ScriptedReader& End(uint32_t code = 0x70);
  ScriptedReader& MaxPiece(uint32_t n) {
    maxPiece_ = n;
    return *this;
  }
  uint32_t Read(uint32_t* slot, uint8_t* dest, HostRecord** records);
  bool Exhausted() const { return steps_.empty(); }

  int calls = 0;
  std::vector<uint32_t> rooms;  // room offered on each call
  int recordPointerCalls = 0;   // calls that passed a record-chain pointer

 private:
  struct Step {
    enum Kind { kData, kPause, kEnd } kind;
    std::string bytes;
    uint32_t code;
    std::vector<HostRecord*> records;
  };
  std::deque<Step> steps_;
  uint32_t maxPiece_ = 1024;
};

// Table-driven host dictionary. Answers "\x11/>" + reading + "\x11<>" for
// known words; raw entries give exact answer bytes, lengths and results for
// malformed answers. Every query is recorded.
class HostDictionary {
 public:
  void Add(const std::string& word, const std::string& reading);
  void AddRaw(const std::string& word, const std::string& answer, uint32_t result = 0,
              int32_t declaredLength = -1);
  uint32_t Lookup(const char* query, uint32_t* answerLength, uint8_t* answer);
  std::vector<std::string> queries;

 private:
  struct Answer {
    std::string bytes;
    uint32_t result;
    int32_t declaredLength;
  };
  std::map<std::string, Answer> answers_;
};

// The host side of one instance: its callbacks all receive the TestHost as
// their context word.
class TestHost {
 public:
  ScriptedReader reader;
  HostDictionary dictionary;
  struct UnreadCall {
    uint32_t count;
    std::string bytes;
  };
  std::vector<UnreadCall> unreadCalls;

  // A descriptor of the given mode; unread and lookup callbacks optional.
  InputDescriptor Descriptor(uint32_t mode, bool withUnread = true, bool withLookup = false);
  uintptr_t Context() { return reinterpret_cast<uintptr_t>(this); }

  static uint32_t ReadMode0(uintptr_t ctx, uint32_t* slot, uint8_t* dest);
  static uint32_t ReadMode1(uintptr_t ctx, uint32_t* slot, uint8_t* dest, HostRecord** records);
  static uint32_t Unread(uintptr_t ctx, uint32_t count, const uint8_t* first);
  static uint32_t Lookup(uintptr_t ctx, const char* query, uint32_t* answerLength,
                         uint8_t* answer);
};

// Converts UTF-8 to GB2312 (tests keep their inputs readable); throws on
// characters outside GB2312.
std::string Gb(const std::string& utf8);
// Converts GB2312 back to UTF-8 for messages.
std::string Utf8(const std::string& gb);

}  // namespace testhost

#endif  // ZHG_HOST_TEST_HOST_H
