// Packs the entries of one lexicon into the tables of the packed format
// (src/lexicon/packed_lexicon.h) and checks every invariant the lookups rely
// on. Build-machine code: the lexicon builder and the tests use it.
#ifndef ZHG_TOOLS_LEXICON_PACKER_H
#define ZHG_TOOLS_LEXICON_PACKER_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lexicon/packed_lexicon.h"

namespace lexbuild {

struct SourceEntry {
  std::string key;     // key bytes, first byte selects the class
  std::string output;  // output bytes, unexpanded
  std::string origin;  // names the entry in messages, e.g. "words.tsv:12 (本本主义)"
};

// What a lexicon kind adds to its fixed format: its alphabets.
struct LexiconSpec {
  std::string name;
  const zhg::LexiconFormat* format;
  std::array<uint8_t, 256> symbolMap;  // zhg::kUnmapped outside the key alphabet
  std::array<uint8_t, 256> classMap;   // zhg::kUnmapped where no key may begin
  std::array<bool, 256> terminal;      // the output alphabet
  int shortestKey;                     // in bytes
};

const LexiconSpec& BopomofoSpec();
const LexiconSpec& CharDescriptionSpec();
const LexiconSpec& CharSpec();
const LexiconSpec& WordSpec();

struct PackedTables {
  std::vector<uint8_t> symbolMap;  // entries for the bytes 33..254
  std::vector<uint8_t> classMap;
  std::vector<uint8_t> keyLength;
  std::vector<uint8_t> lengthRows;
  std::vector<uint8_t> keyArea;
  std::vector<uint8_t> offsetTable;
  std::vector<uint8_t> stringArea;
  std::vector<uint8_t> pairTable;
  uint32_t entries = 0;
  std::vector<std::string> outputs;  // by entry number, unexpanded form as given
  // For the size report.
  std::vector<uint32_t> entriesByLength;  // index L - 1
  int pairCodesUsed = 0;
  int lowestPairCode = 0;
  int highestPairCode = 0;
  size_t longestOutput = 0;
  std::vector<std::string> shadowed;  // entries hidden by an earlier equal key
};

// Packs entries (in their given order, which decides among equal keys).
// Returns false and appends messages naming the offending entries when an
// invariant is broken; tables are then unspecified.
bool PackLexicon(const LexiconSpec& spec, const std::vector<SourceEntry>& entries,
                 PackedTables* tables, std::vector<std::string>* errors);

// The lookups' view of packed tables, which must outlive it.
zhg::PackedLexicon ViewOf(const LexiconSpec& spec, const PackedTables& tables);

// The key index of a packed lexicon (zhg::KeyIndex), derived from its tables
// so that it finds what their bisection finds, with each key's output. Only
// keys of even length are indexed; a walk reads the key two bytes at a time.
struct KeyIndexTables {
  std::vector<uint16_t> codes;  // zhg::kLabels entries: each label's code, 0 for none
  uint32_t codeCount = 0;       // 1 + the highest code
  std::vector<uint64_t> records;
  std::vector<uint8_t> readings;  // length-prefixed outputs, each once; zhg::kReadingSlack zeros
};

// The character codes of key indexes over views (names[i] names views[i] in
// messages): a code from 1 on for every character of their keys of even
// length, the characters most frequent in sample (GB text) lowest, ties and
// the characters sample lacks in the order of their labels; 0 for every
// other label. False with messages when the alphabets or the number of
// characters are out of the index's range.
bool MakeCharacterCodes(const std::vector<std::string>& names,
                        const std::vector<zhg::PackedLexicon>& views, const std::string& sample,
                        std::vector<uint16_t>* codes, std::vector<std::string>* errors);

// Builds the index of view, whose entries have the given outputs, with the
// given character codes (kLabels of them, one for each character of view's
// keys); the nodes the walks along sample (GB text) reach most often lie
// closest together. False with messages when a table is out of the
// index's range.
bool BuildKeyIndex(const std::string& name, const zhg::PackedLexicon& view,
                   const std::vector<std::string>& outputs, const std::vector<uint16_t>& codes,
                   const std::string& sample, KeyIndexTables* index,
                   std::vector<std::string>* errors);

// Checks what the walks rely on: each code but 0 stands for one character;
// the first records are the root's children, one per code, record 0 leading
// nowhere; every base but kLeafBase (0 none) belongs to one node and has a
// child, and lies a code's worth of records before the end; a later record
// is a node when the base that leads to it with its label (a code but 0) is
// a node's, the child of that node, else it is kEmptyRecord; every node lies
// within the longest key's characters of the root, stands for a character
// of two bytes of view's key alphabet (but a first record that leads
// nowhere), and has either its parent's reading or one of its own that lies
// inside the readings and is no longer than view's longest output. False
// with messages naming the broken records.
bool CheckKeyIndex(const std::string& name, const zhg::PackedLexicon& view,
                   const KeyIndexTables& index, std::vector<std::string>* errors);

// The lookups' view of index tables, which must outlive it.
zhg::KeyIndex ViewOf(const KeyIndexTables& index);

// One paragraph of sizes for the build log.
std::string SizeReport(const LexiconSpec& spec, const PackedTables& tables);

}  // namespace lexbuild

#endif  // ZHG_TOOLS_LEXICON_PACKER_H
