/*
 * Stands in for the host around the module: it hands out memory, feeds input, answers dictionary
 * queries and converts test text. The module's memory calls arrive at the extern "C" functions at
 * the end, which cast the heap handle back to a TestHeap. Its callbacks arrive at static functions
 * that cast the context word back to a TestHost and pass the call to its reader or dictionary.
 * Scripts and answers are set up beforehand, and each call leaves counts or copies behind for the
 * test to examine.
 */
#include "test_host.h"

#ifdef _WIN32
#include "gb2312_codec.h"
#else
#include <iconv.h>
#endif

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace testhost {

TestHeap::TestHeap() = default;

TestHeap::~TestHeap() {
  for (void* block : live_) std::free(block);
}

// Counts the request before comparing, since FailNth and FailFrom store absolute request numbers.
// After 5 requests FailNth(2) stores 7, so the next request passes and the one after it fails.
bool TestHeap::ShouldFail() {
  ++requests_;
  bool fail = (failNth_ != 0 && requests_ == failNth_) || (failFrom_ != 0 && requests_ >= failFrom_);
  if (fail) ++failures_;
  return fail;
}

void* TestHeap::Alloc(uint32_t size) {
  if (ShouldFail()) return nullptr;
  // A zero-size request still gets one real byte, so a null result means failure only; its
  // recorded size stays 0.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  // Fresh blocks are scribbled so that code reading uninitialised bytes shows.
  std::memset(block, 0xCD, size);
  live_.insert(block);
  sizes_[block] = size;
  liveBytes_ += size;
  return block;
}

void* TestHeap::Realloc(void* block, uint32_t size) {
  // Alloc does the counting here, so the request is counted once.
  if (block == nullptr) return Alloc(size);
  if (live_.count(block) == 0) {
    errors_.push_back("realloc of a block this heap does not own");
    return nullptr;
  }
  if (ShouldFail()) return nullptr;
  // A successful resize moves the block even when it shrinks, so old pointers into it become
  // invalid. The old block is released only after the new one exists, which keeps it intact on
  // failure.
  void* grown = std::malloc(size == 0 ? 1 : size);
  if (grown == nullptr) return nullptr;
  uint32_t old = sizes_[block];
  // Growing from 8 to 12 bytes copies 8 and scribbles the last 4; shrinking to 4 copies just 4.
  std::memcpy(grown, block, old < size ? old : size);
  if (size > old) std::memset(static_cast<char*>(grown) + old, 0xCD, size - old);
  std::free(block);
  live_.erase(block);
  sizes_.erase(block);
  liveBytes_ -= old;
  live_.insert(grown);
  sizes_[grown] = size;
  liveBytes_ += size;
  return grown;
}

void TestHeap::Free(void* block) {
  if (block == nullptr) return;
  if (live_.count(block) == 0) {
    errors_.push_back("free of a block this heap does not own (double free or foreign block)");
    return;
  }
  // The size must be read before its entry is erased, because indexing a missing key would insert
  // a zero.
  liveBytes_ -= sizes_[block];
  sizes_.erase(block);
  live_.erase(block);
  std::free(block);
}

HostRecord* NewHostRecord(TestHeap& heap, uint32_t kind, uint32_t srcPos, uint32_t srcLen,
                          uint32_t inputPos, uint32_t outLen, uint32_t value) {
  // This counts as a heap request like any other, so a scheduled failure can strike here and
  // throw.
  auto* record = static_cast<HostRecord*>(heap.Alloc(sizeof(HostRecord)));
  if (record == nullptr) throw std::runtime_error("test heap refused a host record");
  record->kind = kind;
  record->srcPos = srcPos;
  record->srcLen = srcLen;
  record->outPos = inputPos;
  record->outLen = outLen;
  record->value = value;
  record->next = nullptr;
  return record;
}

// ---- ScriptedReader -------------------------------------------------------------

ScriptedReader& ScriptedReader::Data(const std::string& bytes, std::vector<HostRecord*> records) {
  steps_.push_back({Step::kData, bytes, 0, std::move(records)});
  return *this;
}

ScriptedReader& ScriptedReader::Pause(uint32_t code) {
  steps_.push_back({Step::kPause, {}, code, {}});
  return *this;
}

ScriptedReader& ScriptedReader::End(uint32_t code) {
  steps_.push_back({Step::kEnd, {}, code, {}});
  return *this;
}

uint32_t ScriptedReader::Read(uint32_t* slot, uint8_t* dest, HostRecord** records) {
  ++calls;
  uint32_t room = *slot;
  rooms.push_back(room);
  if (records != nullptr) ++recordPointerCalls;
  *slot = 0;
  if (steps_.empty()) return 0x70;
  Step& step = steps_.front();
  if (step.kind != Step::kData) {
    // The code is copied out first because pop_front destroys the step that step refers to.
    uint32_t code = step.code;
    steps_.pop_front();
    return code;
  }
  uint32_t n = static_cast<uint32_t>(step.bytes.size());
  // With 1500 bytes scripted, room 1024 and the default piece limit, the first call delivers 1024
  // and the next 476. A step without bytes delivers 0 and still returns 0.
  if (n > room) n = room;
  if (n > maxPiece_) n = maxPiece_;
  std::memcpy(dest, step.bytes.data(), n);
  *slot = n;
  if (!step.records.empty() && records != nullptr) {
    // The chain is linked only at delivery, in the order given to Data, overwriting any earlier
    // next pointers.
    for (size_t i = 0; i + 1 < step.records.size(); ++i) step.records[i]->next = step.records[i + 1];
    step.records.back()->next = nullptr;
    *records = step.records.front();
    step.records.clear();
  }
  step.bytes.erase(0, n);
  if (step.bytes.empty() && step.records.empty()) steps_.pop_front();
  return 0;
}

// ---- HostDictionary ---------------------------------------------------------------

void HostDictionary::Add(const std::string& word, const std::string& reading) {
  // The length -1 makes Lookup report the real size of the answer.
  answers_[word] = {std::string("\x11/>") + reading + "\x11<>", 0, -1};
}

void HostDictionary::AddRaw(const std::string& word, const std::string& answer, uint32_t result,
                            int32_t declaredLength) {
  answers_[word] = {answer, result, declaredLength};
}

uint32_t HostDictionary::Lookup(const char* query, uint32_t* answerLength, uint8_t* answer) {
  queries.emplace_back(query);
  auto it = answers_.find(query);
  // An unknown word returns 1 and leaves the answer and its length untouched.
  if (it == answers_.end()) return 1;
  const Answer& a = it->second;
  // The copy is capped at the 1024-byte answer buffer, but the reported length is not: a 1500-byte
  // entry without a declared length reports 1500.
  size_t n = a.bytes.size() < 1024 ? a.bytes.size() : 1024;
  std::memcpy(answer, a.bytes.data(), n);
  *answerLength = a.declaredLength >= 0 ? static_cast<uint32_t>(a.declaredLength)
                                        : static_cast<uint32_t>(a.bytes.size());
  return a.result;
}

// ---- TestHost -----------------------------------------------------------------------

InputDescriptor TestHost::Descriptor(uint32_t mode, bool withUnread, bool withLookup) {
  InputDescriptor d{};
  d.mode = mode;
  // The union member set here must match mode, since the two callbacks take different numbers of
  // arguments.
  if (mode == 1) {
    d.read.mode1 = &TestHost::ReadMode1;
  } else {
    d.read.mode0 = &TestHost::ReadMode0;
  }
  d.unread = withUnread ? &TestHost::Unread : nullptr;
  d.lookup = withLookup ? &TestHost::Lookup : nullptr;
  return d;
}

uint32_t TestHost::ReadMode0(uintptr_t ctx, uint32_t* slot, uint8_t* dest) {
  // The null pointer tells Read that this mode has no way to receive records.
  return reinterpret_cast<TestHost*>(ctx)->reader.Read(slot, dest, nullptr);
}

uint32_t TestHost::ReadMode1(uintptr_t ctx, uint32_t* slot, uint8_t* dest, HostRecord** records) {
  return reinterpret_cast<TestHost*>(ctx)->reader.Read(slot, dest, records);
}

uint32_t TestHost::Unread(uintptr_t ctx, uint32_t count, const uint8_t* first) {
  auto* host = reinterpret_cast<TestHost*>(ctx);
  // The bytes are copied, so the record stays valid after the caller reuses its buffer.
  host->unreadCalls.push_back({count, std::string(reinterpret_cast<const char*>(first), count)});
  return 0;
}

uint32_t TestHost::Lookup(uintptr_t ctx, const char* query, uint32_t* answerLength,
                          uint8_t* answer) {
  return reinterpret_cast<TestHost*>(ctx)->dictionary.Lookup(query, answerLength, answer);
}

// ---- Encoding helpers -----------------------------------------------------------------

#ifdef _WIN32

// No iconv here: the table taken from iconv on the build machine.
std::string Gb(const std::string& utf8) {
  std::string gb;
  if (!GbByTable(utf8, &gb)) throw std::runtime_error("cannot convert to GB2312");
  return gb;
}

std::string Utf8(const std::string& gb) {
  std::string utf8;
  if (!Utf8ByTable(gb, &utf8)) throw std::runtime_error("cannot convert to UTF-8");
  return utf8;
}

#else

static std::string Convert(const std::string& in, const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("iconv_open failed");
  // Twice the input is enough in both directions: a two-byte GB character grows to at most three
  // bytes in UTF-8, so 10 bytes become at most 15 with room for 28.
  std::string out(in.size() * 2 + 8, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = &out[0];
  size_t dstLeft = out.size();
  size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  // The descriptor is closed before the result is tested, so the throw below does not leak it.
  iconv_close(cd);
  if (r == static_cast<size_t>(-1)) throw std::runtime_error(std::string("cannot convert to ") + to);
  // dstLeft is the unused tail, so this cuts the string to the bytes written.
  out.resize(out.size() - dstLeft);
  return out;
}

std::string Gb(const std::string& utf8) { return Convert(utf8, "GB2312", "UTF-8"); }

std::string Utf8(const std::string& gb) { return Convert(gb, "UTF-8", "GB2312"); }

#endif

}  // namespace testhost

// The memory services for code linked into the test programs.
extern "C" void* HostAlloc(HostHeap heap, uint32_t size) {
  return static_cast<testhost::TestHeap*>(heap)->Alloc(size);
}

extern "C" void* HostRealloc(HostHeap heap, void* block, uint32_t size) {
  return static_cast<testhost::TestHeap*>(heap)->Realloc(block, size);
}

extern "C" void HostFree(HostHeap heap, void* block) {
  // Without this check a null heap would be dereferenced, even for a null block.
  if (heap == nullptr) return;
  static_cast<testhost::TestHeap*>(heap)->Free(block);
}
