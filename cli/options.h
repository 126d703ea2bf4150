// Command line of zhgpp: what the person asked for, checked before anything
// is loaded so that usage errors never depend on the module.
#ifndef ZHG_CLI_OPTIONS_H
#define ZHG_CLI_OPTIONS_H

#include <string>
#include <vector>

namespace zhgpp {

enum class OutputFormat { kPinyin, kSegments, kJson };
enum class InputEncoding { kUtf8, kGb2312 };

struct Options {
  OutputFormat format = OutputFormat::kPinyin;
  InputEncoding encoding = InputEncoding::kUtf8;
  bool toneMarks = false;
  bool escapes = false;           // \e and \\ in the text
  bool allRecords = false;        // parameter 129 bit 1
  int readingMode = 0;            // parameter 135; 0 leaves the module's default
  std::string modulePath;         // empty: beside the program, then the build tree
  std::string dictionaryPath;     // empty: no host dictionary
  std::vector<std::string> files; // "-" is standard input; empty means "-"
  bool help = false;
  bool version = false;
};

// Parses argv[1..argc-1]. On a usage error returns false with a one-line
// message (without the program name) in *error.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The text of --help.
const char* UsageText();

}  // namespace zhgpp

#endif  // ZHG_CLI_OPTIONS_H
