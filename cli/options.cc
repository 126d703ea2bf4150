/*
 * Turns the command line into an Options record and holds the help text. ParseOptions walks the
 * arguments once, handling plain switches itself, while an option with a value must pass
 * TakesValue before Apply checks and stores it. The first error stops the walk with a message, and
 * settings made up to then remain in the record. When an option is repeated, the later one wins,
 * except that file names add up.
 */
#include "options.h"

#include <cstring>

namespace zhgpp {

namespace {

// A \x escape takes in every hex digit that follows, so a letter from a to f or a digit directly
// after one needs a break in the literal.
const char kUsage[] =
    "Usage: zhgpp [OPTION]... [FILE]...\n"
    "Runs the Mandarin Chinese text preprocessor module on each FILE (standard\n"
    "input when there is none or FILE is -) and prints what it makes of the text.\n"
    "\n"
    "Output:\n"
    "  --format pinyin     one line per segment: the readings, syllables separated\n"
    "                      by spaces and words by \" | \" (default)\n"
    "  --format segments   each segment's text and annotation with control bytes\n"
    "                      shown as symbols, its records decoded, the status\n"
    "  --format json       one JSON object per segment\n"
    "  --tone-marks        pinyin with tone marks (zh\xc5\x8dng gu\xc3\xb3) instead of digits\n"
    "\n"
    "Input:\n"
    "  --from utf-8        the input is UTF-8 (default); characters GB2312 lacks\n"
    "                      become \xe2\x96\xa1 and are counted in a warning\n"
    "  --from gb2312       the input is GB2312 already\n"
    "  --escape            read \\e in the text as the escape byte and \\\\ as a\n"
    "                      backslash, so control sequences can be typed\n"
    "  --dict FILE         host dictionary: UTF-8 lines word<TAB>reading, # comments\n"
    "\n"
    "Module:\n"
    "  --mode N            reading mode 1 to 4 (parameter 135)\n"
    "  --records all       also emit the expansion records (parameter 129 bit 1);\n"
    "                      --records default restores the module's choice\n"
    "  --module PATH       the module library to load (default: zhg_nrmpp.so\n"
    "                      beside zhgpp, then the one in the build tree)\n"
    "\n"
    "  -h, --help          show this help and exit\n"
    "  --version           show the versions of zhgpp and the module and exit\n"
    "\n"
    "Exit status: 0 success, 1 the module failed, 2 bad usage or unreadable input.\n";

// Options that take a value, accepted as "--name value" and "--name=value".
const char* const kValued[] = {"--format", "--from", "--dict", "--mode", "--records", "--module"};

// Matches whole names only; abbreviations such as --form are not accepted.
bool TakesValue(const std::string& name) {
  for (const char* valued : kValued) {
    if (name == valued) return true;
  }
  return false;
}

// Expects a name that TakesValue has accepted: a name without a branch here falls through and
// returns true with nothing stored. A new option with a value therefore needs both an entry in
// kValued and a branch.
bool Apply(const std::string& name, const std::string& value, Options* options,
           std::string* error) {
  if (name == "--format") {
    if (value == "pinyin") {
      options->format = OutputFormat::kPinyin;
    } else if (value == "segments") {
      options->format = OutputFormat::kSegments;
    } else if (value == "json") {
      options->format = OutputFormat::kJson;
    } else {
      *error = "unknown format '" + value + "' (pinyin, segments or json)";
      return false;
    }
  } else if (name == "--from") {
    std::string lower;
    // Lowers ASCII letters without regard to the locale, so UTF-8 and Utf8 both match. The values
    // of the other options are compared as typed.
    for (char c : value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower == "utf-8" || lower == "utf8") {
      options->encoding = InputEncoding::kUtf8;
    } else if (lower == "gb2312" || lower == "euc-cn") {
      options->encoding = InputEncoding::kGb2312;
    } else {
      *error = "unknown input encoding '" + value + "' (utf-8 or gb2312)";
      return false;
    }
  } else if (name == "--dict") {
    // An empty value can come from "--dict=" or from an empty argument.
    if (value.empty()) {
      *error = "--dict needs a file name";
      return false;
    }
    options->dictionaryPath = value;
  } else if (name == "--mode") {
    // The size is tested first, so value[0] is read only when there is exactly one character; "12"
    // and "" are refused.
    if (value.size() != 1 || value[0] < '1' || value[0] > '4') {
      *error = "--mode takes 1, 2, 3 or 4, not '" + value + "'";
      return false;
    }
    options->readingMode = value[0] - '0';
  } else if (name == "--records") {
    if (value == "all") {
      options->allRecords = true;
    } else if (value == "default") {
      // Undoes an earlier "--records all" on the same command line.
      options->allRecords = false;
    } else {
      *error = "--records takes all or default, not '" + value + "'";
      return false;
    }
  } else if (name == "--module") {
    if (value.empty()) {
      *error = "--module needs a path";
      return false;
    }
    options->modulePath = value;
  }
  return true;
}

}  // namespace

const char* UsageText() { return kUsage; }

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" counts as a file, as does an empty argument, and arg.empty() comes before the
    // look at arg[0]. After "--" everything is a file, even a name such as "-x".
    if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
      options->files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-h" || arg == "--help") {
      options->help = true;
    } else if (arg == "--version") {
      options->version = true;
    } else if (arg == "--tone-marks") {
      options->toneMarks = true;
    } else if (arg == "--escape") {
      options->escapes = true;
    } else {
      std::string name = arg;
      std::string value;
      bool hasValue = false;
      std::string::size_type equals = arg.find('=');
      // The split is at the first '=', so "--dict=a=b" names the file a=b. A single-dash argument
      // is not split and ends as an unknown option.
      if (arg.compare(0, 2, "--") == 0 && equals != std::string::npos) {
        name = arg.substr(0, equals);
        value = arg.substr(equals + 1);
        hasValue = true;
      }
      // Plain switches given a value arrive here too: "--escape=1" is not equal to "--escape" and
      // is refused as unknown.
      if (!TakesValue(name)) {
        *error = "unknown option '" + arg + "'";
        return false;
      }
      if (!hasValue) {
        if (i + 1 >= argc) {
          *error = "option '" + name + "' needs a value";
          return false;
        }
        // The next argument is taken whatever it looks like, so "--dict --escape" reads a file
        // called --escape. Advancing i keeps it from being parsed again.
        value = argv[++i];
      }
      if (!Apply(name, value, options, error)) return false;
    }
  }
  // After success the list holds at least one name, with "-" standing for standard input.
  if (options->files.empty()) options->files.push_back("-");
  return true;
}

}  // namespace zhgpp
