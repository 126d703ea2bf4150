// Shared pieces of the fuzz targets: an invariant check that stops the run
// with a message (libFuzzer then keeps the input), and a reader that takes
// decisions from the front of the fuzzed bytes.
#ifndef ZHG_FUZZ_FUZZ_SUPPORT_H
#define ZHG_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// A broken invariant is a finding like a crash: report it and abort.
#define FUZZ_CHECK(condition, message)                                                   \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: invariant broken: %s (%s)\n", __FILE__, __LINE__,     \
                   #condition, std::string(message).c_str());                            \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace fuzz {

// Takes bytes from the input; past its end every read answers 0 or empty.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  size_t left() const { return empty() ? 0 : size_ - at_; }
  uint8_t Byte() { return empty() ? 0 : data_[at_++]; }
  uint16_t Word() {
    uint16_t low = Byte();
    return static_cast<uint16_t>(low | (Byte() << 8));
  }
  // Up to n bytes.
  std::string Take(size_t n) {
    if (n > left()) n = left();
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  std::string Rest() { return Take(left()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace fuzz

#endif  // ZHG_FUZZ_FUZZ_SUPPORT_H
