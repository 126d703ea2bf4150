/*
 * Turns a UTF-8 word list into a hash table of ready-made GB2312 answers. Load reads the file and
 * passes its contents to Parse, which checks each line, converts both halves with ToGb and stores
 * the entry through Insert. Entries stay in file order in entries_, while slots_ holds their
 * positions plus one. Find and Insert share FindSlot, so both follow the same probe sequence.
 * Parse goes on after a bad line and collects the messages, which means that good lines are stored
 * even when the result is false.
 */
#include "host_dictionary.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "text_input.h"

namespace zhgpp {

namespace {

// The module reads a word's answer when it is shorter than 257 bytes and the
// answer for an alphanumeric run or an address when shorter than 64; a word
// is at most 64 bytes of Chinese text or 127 bytes of a run.
constexpr size_t kAnswerFrame = 6;
// 250 bytes of reading and 6 of frame make 256, the longest answer below the limit of 257. For
// runs it is 57 + 6 = 63.
constexpr size_t kLongestWordReading = 256 - kAnswerFrame;
constexpr size_t kLongestRunReading = 63 - kAnswerFrame;
constexpr size_t kLongestChineseWord = 64;
constexpr size_t kLongestRunWord = 127;

// 32-bit FNV-1a. The product wraps modulo 2^32, which is well defined for unsigned values.
uint32_t Hash(const char* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
  return h;
}

// Strict UTF-8 to GB2312 (with the alternates the input takes too); false
// when a character has no GB2312 code.
bool ToGb(iconv_t cd, const std::string& utf8, std::string* gb) {
  // Every character takes at least one byte of UTF-8 and at most two of output, so twice the input
  // size is always enough room.
  gb->assign(utf8.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* out = &(*gb)[0];
  size_t outLeft = gb->size();
  // Puts the shared descriptor back into its initial state, as an earlier call may have stopped in
  // the middle of a text.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  // On EILSEQ iconv leaves in at the character it could not convert. Each round replaces that one
  // character by its alternate and resumes behind it.
  while (iconv(cd, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1)) {
    const unsigned char* at = reinterpret_cast<const unsigned char*>(in);
    size_t length = at[0] >= 0xF0 ? 4 : at[0] >= 0xE0 ? 3 : at[0] >= 0xC0 ? 2 : 1;
    uint8_t code[2];
    // The length is compared with inLeft before DecodeUtf8 runs, so a cut-off character at the end
    // is not read past the text.
    if (errno != EILSEQ || length > inLeft || !Gb2312Alternate(DecodeUtf8(at, length), code)) return false;
    *out++ = static_cast<char>(code[0]);
    *out++ = static_cast<char>(code[1]);
    outLeft -= 2;
    in += length;
    inLeft -= length;
  }
  // Keeps what was written: a single 3-byte character gets 10 bytes of room, leaves 8 and ends as
  // 2.
  gb->resize(gb->size() - outLeft);
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

// *unreadable is cleared only after the contents are in memory, so false with it clear means that
// Parse found the problem.
bool HostDictionary::Load(const std::string& path, std::vector<std::string>* problems,
                          bool* unreadable) {
  *unreadable = true;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    problems->push_back(std::strerror(errno));
    return false;
  }
  std::ostringstream contents;
  contents << file.rdbuf();
  if (file.bad() || !contents) {
    problems->push_back(errno != 0 ? std::strerror(errno) : "cannot be read");
    return false;
  }
  *unreadable = false;
  return Parse(contents.str(), problems);
}

bool HostDictionary::Parse(const std::string& contents, std::vector<std::string>* problems) {
  iconv_t cd = iconv_open("GB2312", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    problems->push_back("this system cannot convert UTF-8 to GB2312 (iconv)");
    return false;
  }
  // The caller's list may already hold messages; only those added from here on make the result
  // false.
  size_t before = problems->size();
  uint32_t line = 0;
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\n', start);
    if (end == std::string::npos) end = contents.size();
    std::string text = contents.substr(start, end - start);
    start = end + 1;
    // Counted before blank and comment lines are skipped, so that reported numbers match the file.
    ++line;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    size_t first = 0;
    while (first < text.size() && IsBlank(text[first])) ++first;
    if (first == text.size() || text[first] == '#') continue;

    auto report = [&](const std::string& what) {
      problems->push_back(std::to_string(line) + ": " + what);
    };
    size_t tab = text.find('\t');
    if (tab == std::string::npos) {
      report("expected word<TAB>reading");
      continue;
    }
    std::string word = text.substr(0, tab);
    std::string reading = text.substr(tab + 1);
    while (!reading.empty() && IsBlank(reading.back())) reading.pop_back();
    if (word.empty() || reading.empty()) {
      report(word.empty() ? "the word is empty" : "the reading is empty");
      continue;
    }
    if (reading.find('\t') != std::string::npos) {
      report("more than one tab (expected word<TAB>reading)");
      continue;
    }
    if (word.find_first_of(" \r") != std::string::npos) {
      report("the word holds a blank; the module never looks up blanks");
      continue;
    }
    Entry entry;
    std::string gbReading;
    if (!ToGb(cd, word, &entry.word)) {
      report("the word '" + word + "' is not all GB2312");
      continue;
    }
    if (!ToGb(cd, reading, &gbReading)) {
      report("the reading '" + reading + "' is not all GB2312");
      continue;
    }
    bool chinese = true;
    // One byte below 0x80, such as a Latin letter, makes the word a run, with its longer word
    // limit and shorter reading limit.
    for (char c : entry.word) chinese = chinese && static_cast<unsigned char>(c) >= 0x80;
    size_t longestWord = chinese ? kLongestChineseWord : kLongestRunWord;
    size_t longestReading = chinese ? kLongestWordReading : kLongestRunReading;
    if (entry.word.size() > longestWord) {
      report("the word is longer than the " + std::to_string(longestWord) +
             " bytes the module looks up");
      continue;
    }
    if (gbReading.size() > longestReading) {
      report("the reading is longer than the " + std::to_string(longestReading) +
             " bytes the module takes for " + (chinese ? "a word" : "a run with Latin characters"));
      continue;
    }
    // The hex escapes end after 11 because neither '/' nor '<' is a hex digit. The two marks are
    // the 6 bytes of kAnswerFrame.
    entry.answer = "\x11/>" + gbReading + "\x11<>";
    entry.line = line;
    // FindSlot masks with the table size minus one, so it must not be called while the table is
    // empty.
    size_t slot = slots_.empty() ? 0 : FindSlot(entry.word.data(), entry.word.size());
    if (!slots_.empty() && slots_[slot] != 0) {
      report("'" + word + "' is listed already on line " +
             std::to_string(entries_[slots_[slot] - 1].line));
      continue;
    }
    // Stored before Insert, which reads the entry back by index and counts it when deciding
    // whether to grow.
    entries_.push_back(std::move(entry));
    Insert(static_cast<uint32_t>(entries_.size() - 1));
  }
  iconv_close(cd);
  return problems->size() == before;
}

// Returns the slot that holds the word, or the empty slot where it belongs. The mask needs a
// power-of-two size, which starting at 64 and doubling keeps; probing wraps, from 63 to 0 in the
// first table. An empty slot must exist or a search for an unknown word would not end.
size_t HostDictionary::FindSlot(const char* word, size_t length) const {
  size_t mask = slots_.size() - 1;
  size_t slot = Hash(word, length) & mask;
  while (slots_[slot] != 0) {
    const Entry& entry = entries_[slots_[slot] - 1];
    if (entry.word.size() == length && std::memcmp(entry.word.data(), word, length) == 0) break;
    slot = (slot + 1) & mask;
  }
  return slot;
}

void HostDictionary::Insert(uint32_t index) {
  // Keep the table at most half full so that probes stay short.
  if (2 * entries_.size() > slots_.size()) {
    // The 33rd entry gives 66 > 64 and so a table of 128. Positions depend on the mask, so the
    // older entries are placed anew; the new one follows below.
    slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
    for (uint32_t i = 0; i < index; ++i) {
      slots_[FindSlot(entries_[i].word.data(), entries_[i].word.size())] = i + 1;
    }
  }
  const Entry& entry = entries_[index];
  slots_[FindSlot(entry.word.data(), entry.word.size())] = index + 1;
  lengthUsed_[entry.word.size()] = true;
}

const std::string* HostDictionary::Find(const char* query) const {
  size_t length = strnlen(query, sizeof lengthUsed_);
  // Lengths of 128 and more are refused before the array is indexed. With no entries all flags are
  // false, so FindSlot is not reached on an empty table.
  if (length >= sizeof lengthUsed_ || !lengthUsed_[length]) return nullptr;
  size_t slot = FindSlot(query, length);
  // The pointer leads into entries_ and holds only until further entries are added.
  return slots_[slot] == 0 ? nullptr : &entries_[slots_[slot] - 1].answer;
}

}  // namespace zhgpp
