// End-to-end cases kept as readable files: settings, host dictionary, host
// records and the input text (UTF-8, converted to GB2312 when loaded).
//
// Case file lines:
//   # comment
//   @input-mode N          input mode of the descriptor (0 or 1)
//   @reading-mode N        parameter 135
//   @all-records           parameter 129 with bit 1 (expansion records too)
//   @no-lookup             the host offers no dictionary
//   @dict WORD READING     a host dictionary entry (WORD in UTF-8)
//   @record K S L P N V    host record kind K, srcPos S, srcLen L, applying
//                          at input byte P, outLen N, value V; it goes out
//                          with the next text block
//   @pause                 the host has nothing ready once (0x71)
//   @text                  the following lines, up to the next line that
//                          starts with '@' or the end of the file, are one
//                          piece of input (the final line feed is dropped)
// Inside text: "^[" is the escape byte, "{xHH}" a raw byte.
#ifndef ZHG_TESTS_E2E_CASE_FILE_H
#define ZHG_TESTS_E2E_CASE_FILE_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "session.h"

namespace e2e {

struct CaseRecord {
  uint32_t kind, srcPos, srcLen, inputPos, outLen, value;
};

struct CaseStep {
  bool pause = false;
  std::string bytes;  // GB2312
  std::vector<CaseRecord> records;
};

struct CaseFile {
  std::string name;
  Options options;
  std::vector<std::pair<std::string, std::string>> dictionary;  // GB word, reading
  std::vector<CaseStep> steps;
};

// Parses a case; errors (unknown directive, bad escape) go to *error.
bool ParseCase(const std::string& name, const std::string& content, CaseFile* out,
               std::string* error);
// Converts case text: escapes, then UTF-8 to GB2312.
std::string CaseText(const std::string& utf8);
// The whole input of a case, pauses left out.
std::string CaseInput(const CaseFile& c);
// Loads the case's dictionary and script into the session's host. With a
// random source every text block is cut into random pieces, with pauses
// (0x71) between some of them.
void Script(const CaseFile& c, Session* session, std::mt19937* random = nullptr);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Names (without extension) of the .case files in dir, sorted.
std::vector<std::string> ListCases(const std::string& dir);

}  // namespace e2e

#endif  // ZHG_TESTS_E2E_CASE_FILE_H
