// Reads the lexicon data files (UTF-8, tab-separated; lines starting with
// "#" and blank lines are skipped) into entries with GB2312 keys. Each reader
// checks the rules of its file and appends messages that name the file, the
// line and the entry; it returns false when any entry was refused.
#ifndef ZHG_TOOLS_LEXICON_SOURCES_H
#define ZHG_TOOLS_LEXICON_SOURCES_H

#include <string>
#include <vector>

#include "lexicon_packer.h"

namespace lexbuild {

// word<TAB>reading[<TAB>ignored...]: 1 to 7 hanzi; pinyin syllables with
// tone digits 1-5, apostrophes allowed between syllables.
bool ReadWords(const std::string& path, std::vector<SourceEntry>* entries,
               std::vector<std::string>* errors);
// key<TAB>output: one hanzi or symbol, or its GB code as 4 hex digits; the
// output with \xNN escapes and \\ for a backslash.
bool ReadChars(const std::string& path, std::vector<SourceEntry>* entries,
               std::vector<std::string>* errors);
// char<TAB>syllable<TAB>description; the key is the GB code in lowercase
// hex followed by the syllable.
bool ReadDescriptions(const std::string& path, std::vector<SourceEntry>* entries,
                      std::vector<std::string>* errors);
// letters<TAB>pinyin: 1 to 3 bopomofo letters and the toneless syllable.
bool ReadBopomofo(const std::string& path, std::vector<SourceEntry>* entries,
                  std::vector<std::string>* errors);

}  // namespace lexbuild

#endif  // ZHG_TOOLS_LEXICON_SOURCES_H
