/*
 * Turns the text of a case file into a list of steps and plays those steps into a session's host
 * reader. ParseCase fills a CaseFile, with words and input already converted through CaseText, so
 * Script can hand the stored bytes over unchanged. Script has to run before the session is
 * processed, since it loads the dictionary and queues the input and its end.
 */
#include "case_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace e2e {

namespace {

// Gives -1 for a character that is no hex digit, which CaseText turns into an exception.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string CaseText(const std::string& utf8) {
  std::string out;
  std::string plain;
  // Raw bytes must bypass the converter, so the plain text gathered so far is converted and
  // appended before each escape.
  auto flush = [&] {
    out += testhost::Gb(plain);
    plain.clear();
  };
  for (size_t i = 0; i < utf8.size(); ++i) {
    if (utf8.compare(i, 2, "^[") == 0) {
      flush();
      out += '\x1b';
      // An incomplete form such as "{x4" stays plain text; only a closed one with bad digits
      // throws.
      ++i;
    } else if (utf8.compare(i, 2, "{x") == 0 && i + 4 < utf8.size() && utf8[i + 4] == '}') {
      int hi = HexDigit(utf8[i + 2]);
      int lo = HexDigit(utf8[i + 3]);
      if (hi < 0 || lo < 0) throw std::runtime_error("bad raw byte escape");
      flush();
      // "{xe9}" gives 14 * 16 + 9 = 233, the byte 0xE9.
      out += static_cast<char>(hi * 16 + lo);
      i += 4;
    } else {
      plain += utf8[i];
    }
  }
  flush();
  return out;
}

bool ParseCase(const std::string& name, const std::string& content, CaseFile* out,
               std::string* error) {
  *out = CaseFile();
  out->name = name;
  std::istringstream in(content);
  std::string line;
  std::vector<CaseRecord> records;
  bool inText = false;
  std::string text;
  // Called before each directive and at the end of the file; does nothing unless a text block is
  // open.
  auto endText = [&] {
    if (!inText) return;
    // Each line was stored with a line feed, so lines a and b give "a\nb".
    if (!text.empty() && text.back() == '\n') text.pop_back();
    CaseStep step;
    step.bytes = CaseText(text);
    step.records = records;
    records.clear();
    out->steps.push_back(step);
    text.clear();
    inText = false;
  };
  try {
    while (std::getline(in, line)) {
      // Inside a block, blank lines and lines starting with '#' are input too.
      if (inText && (line.empty() || line[0] != '@')) {
        text += line + "\n";
        continue;
      }
      endText();
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string directive;
      words >> directive;
      if (directive == "@input-mode") {
        words >> out->options.inputMode;
      } else if (directive == "@reading-mode") {
        words >> out->options.readingMode;
      } else if (directive == "@all-records") {
        out->options.allRecords = true;
      } else if (directive == "@no-lookup") {
        out->options.withLookup = false;
      } else if (directive == "@dict") {
        std::string word, reading;
        words >> word >> reading;
        out->dictionary.emplace_back(testhost::Gb(word), reading);
      } else if (directive == "@record") {
        CaseRecord r{};
        words >> r.kind >> r.srcPos >> r.srcLen >> r.inputPos >> r.outLen >> r.value;
        records.push_back(r);
      } else if (directive == "@pause") {
        CaseStep step;
        step.pause = true;
        out->steps.push_back(step);
      } else if (directive == "@text") {
        inText = true;
      } else {
        *error = "unknown directive " + directive;
        return false;
      }
      // Missing or non-numeric arguments set the fail bit; merely reaching the end of the line
      // does not.
      if (words.fail()) {
        *error = "bad arguments: " + line;
        return false;
      }
    }
    endText();
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  // Records wait for the next text block, even across a pause, so leftovers have no step to travel
  // with.
  if (!records.empty()) {
    *error = "host records without a following text block";
    return false;
  }
  return true;
}

std::string CaseInput(const CaseFile& c) {
  std::string all;
  for (const CaseStep& s : c.steps) all += s.bytes;
  return all;
}

void Script(const CaseFile& c, Session* session, std::mt19937* random) {
  for (const auto& entry : c.dictionary) session->host.dictionary.Add(entry.first, entry.second);
  for (const CaseStep& s : c.steps) {
    if (s.pause) {
      session->host.reader.Pause();
      continue;
    }
    std::vector<HostRecord*> records;
    for (const CaseRecord& r : s.records) {
      records.push_back(testhost::NewHostRecord(session->heap, r.kind, r.srcPos, r.srcLen,
                                                r.inputPos, r.outLen, r.value));
    }
    if (random == nullptr) {
      session->host.reader.Data(s.bytes, records);
      continue;
    }
    size_t at = 0;
    // The body runs at least once, so an empty block still delivers its records.
    do {
      size_t n = std::uniform_int_distribution<size_t>(1, 40)(*random);
      // Records go with the first piece only; substr shortens the last one: 50 bytes cut at 30
      // leave 20, even if n is 40.
      session->host.reader.Data(s.bytes.substr(at, n), at == 0 ? records : std::vector<HostRecord*>());
      at += n;
      if ((*random)() % 2 == 0) session->host.reader.Pause();
    } while (at < s.bytes.size());
  }
  session->host.reader.End();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::vector<std::string> ListCases(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".case") names.push_back(entry.path().stem().string());
  }
  // Directory order is unspecified; sorting keeps the list stable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace e2e
