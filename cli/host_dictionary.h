// The host dictionary of zhgpp: a UTF-8 file of "word<TAB>reading" lines
// turned into GB2312 entries that answer the module's LookupCallback.
#ifndef ZHG_CLI_HOST_DICTIONARY_H
#define ZHG_CLI_HOST_DICTIONARY_H

#include <cstdint>
#include <string>
#include <vector>

namespace zhgpp {

class HostDictionary {
 public:
  // Reads the file. Every malformed line gives one message "LINE: what is
  // wrong" in *problems; the dictionary is usable only when the result is true.
  // An unreadable file gives false, *unreadable and its reason as the message.
  bool Load(const std::string& path, std::vector<std::string>* problems, bool* unreadable);
  // Parses the contents of a file (exposed for the tests).
  bool Parse(const std::string& contents, std::vector<std::string>* problems);

  // The answer for a NUL-terminated GB2312 query in the form the module reads
  // (0x11 '/' '>' reading 0x11 '<' '>'), or null when the word is unknown.
  const std::string* Find(const char* query) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::string word;    // GB2312
    std::string answer;  // complete answer bytes
    uint32_t line;
  };
  void Insert(uint32_t index);
  size_t FindSlot(const char* word, size_t length) const;

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // open addressing: entry index + 1, 0 for empty
  bool lengthUsed_[128] = {};    // quick refusal of the many queries of unknown lengths
};

}  // namespace zhgpp

#endif  // ZHG_CLI_HOST_DICTIONARY_H
