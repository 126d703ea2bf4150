// The lexicon data files read into plain maps, independently of the
// builder: what each key of the four built-in lexicons must give.
#ifndef ZHG_FUZZ_LEXICON_ORACLE_H
#define ZHG_FUZZ_LEXICON_ORACLE_H

#include <map>
#include <string>

namespace fuzz {

struct LexiconOracle {
  std::map<std::string, std::string> bopomofo;
  std::map<std::string, std::string> descriptions;
  std::map<std::string, std::string> chars;
  std::map<std::string, std::string> words;
};

// Read once from the data folder the build names; the first of equal keys
// is the one a lexicon keeps.
const LexiconOracle& Oracle();

}  // namespace fuzz

#endif  // ZHG_FUZZ_LEXICON_ORACLE_H
