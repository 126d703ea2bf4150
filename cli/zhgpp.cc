// zhgpp: a command-line host for the Mandarin Chinese text preprocessor
// module. It loads the module as an engine does, feeds it text through the
// read callback in pieces, answers lookups from a host dictionary and shows
// each segment that Process delivers.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "engutil.h"
#include "host_dictionary.h"
#include "module_loader.h"
#include "options.h"
#include "output_formats.h"
#include "text_input.h"
#include "zhg_nrmpp.h"

namespace zhgpp {
namespace {

constexpr int kExitFailure = 1;
// Covers bad options and input or dictionary files that cannot be read; trouble with the module,
// the converters or the output gives 1.
constexpr int kExitUsage = 2;
// More than this waiting undelivered while the module asks for input means
// it stopped reading.
constexpr size_t kMostPending = 1 << 20;
// Output is written once this much has come together.
constexpr size_t kOutputBatch = 1 << 16;

void Message(const std::string& text) { std::fprintf(stderr, "zhgpp: %s\n", text.c_str()); }

std::string DisplayName(const std::string& file) { return file == "-" ? "standard input" : file; }

// What the callbacks reach through their context word.
struct HostState {
  // Both pointers are borrowed from the Run object, whose destructor closes the instance before
  // these members go away.
  InputText* input;
  const HostDictionary* dictionary;
};

// *slot brings in the room at dest and takes back the number of bytes written, at most 1024 a
// call. The callback does not read the file itself: with nothing to deliver it answers 0x70 if the
// file is used up and 0x71 if ProcessFile can still refill.
uint32_t ReadText(uintptr_t context, uint32_t* slot, uint8_t* dest) {
  InputText* input = reinterpret_cast<HostState*>(context)->input;
  uint32_t room = *slot > 1024 ? 1024 : *slot;
  *slot = input->Deliver(dest, room);
  if (*slot != 0) return 0;
  return input->Ended() ? 0x70 : 0x71;
}

uint32_t UnreadText(uintptr_t context, uint32_t count, const uint8_t* first) {
  // The text after a preprocessor switch: this host has no other
  // preprocessor, so the module reads it again.
  if (count != 0 && first != nullptr) reinterpret_cast<HostState*>(context)->input->TakeBack(first, count);
  return 0;
}

// Returns 0 with the answer, or 1 when there is no entry. The answer has no terminating NUL; its
// size goes into *answerLength.
uint32_t LookupWord(uintptr_t context, const char* query, uint32_t* answerLength, uint8_t* answer) {
  const HostDictionary* dictionary = reinterpret_cast<HostState*>(context)->dictionary;
  const std::string* found = query != nullptr ? dictionary->Find(query) : nullptr;
  if (found == nullptr) return 1;
  std::memcpy(answer, found->data(), found->size());  // at most 256 bytes, Load checked
  *answerLength = static_cast<uint32_t>(found->size());
  return 0;
}

// Frees the data of each item before the item that points to it, and the array last.
void ReleaseBuffers(BufferSet* set) {
  for (uint32_t i = 0; i < set->count && set->items != nullptr; ++i) {
    if (set->items[i] == nullptr) continue;
    HostFree(set->heap, set->items[i]->data);
    HostFree(set->heap, set->items[i]);
  }
  HostFree(set->heap, set->items);
  // Main releases the set and the destructor does so again, so the fields are cleared to keep the
  // same blocks from being freed twice.
  set->items = nullptr;
  set->count = 0;
}

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A progress line on a terminal's standard error for inputs that take more
// than a second.
class Progress {
 public:
  Progress() : enabled_(isatty(STDERR_FILENO) == 1) {}
  void Begin(const std::string& name, int fd) {
    name_ = name;
    start_ = Now();
    last_ = 0;
    size_ = 0;
    struct stat info;
    // Pipes and terminals have no size to compare with; size_ stays 0 and Update leaves out the
    // percentage.
    if (enabled_ && fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) size_ = static_cast<uint64_t>(info.st_size);
  }
  void Update(uint64_t bytes) {
    if (!enabled_) return;
    double now = Now();
    // Nothing is drawn in the first second, and after that at most four times a second.
    if (now - start_ < 1.0 || now - last_ < 0.25) return;
    last_ = now;
    double mb = static_cast<double>(bytes) / 1e6;
    if (size_ != 0) {
      // The carriage return goes back over the previous line and the escape sequence erases what
      // is left of it. The bytes are those read from the file, before conversion, so they compare
      // with its size: 30000000 of 60000000 after two seconds shows 50%, 30.0 MB and 15.0 MB/s.
      std::fprintf(stderr, "\rzhgpp: %s  %.0f%%  %.1f MB  %.1f MB/s\033[K", name_.c_str(),
                   100.0 * static_cast<double>(bytes) / static_cast<double>(size_), mb, mb / (now - start_));
    } else {
      std::fprintf(stderr, "\rzhgpp: %s  %.1f MB  %.1f MB/s\033[K", name_.c_str(), mb, mb / (now - start_));
    }
    shown_ = true;
  }
  void End() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  bool shown_ = false;
  std::string name_;
  double start_ = 0, last_ = 0;
  uint64_t size_ = 0;
};

bool Flush(SegmentWriter* writer) {
  std::string_view pending = writer->Pending();
  if (pending.empty()) return true;
  bool written = std::fwrite(pending.data(), 1, pending.size(), stdout) == pending.size();
  // The text is cleared even after a short write, so that it is not written twice. A later Flush
  // would then find nothing and return true, so callers have to act on the first false.
  writer->Clear();
  return written;
}

// Checks that a file can be read before any output is made.
bool CheckReadable(const std::string& file, std::string* error) {
  // Standard input cannot be opened and tried beforehand without consuming it, so it passes.
  if (file == "-") return true;
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = file + ": " + std::strerror(errno);
    return false;
  }
  struct stat info;
  bool directory = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
  close(fd);
  if (directory) *error = file + ": " + std::strerror(EISDIR);
  return !directory;
}

// The module's text fields have a fixed size, and strnlen keeps the copy inside the field even if
// no NUL ends it.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

int PrintVersion(const Options& options) {
  LoadedModule module;
  std::string error;
  // Printed before the module is loaded, so the program's own version appears even if loading
  // fails.
  std::printf("zhgpp %s\n", ZHGPP_VERSION);
  if (!LoadModule(options.modulePath, &module, &error)) {
    Message(error);
    return kExitFailure;
  }
  const ModuleInfo& info = module.info;
  std::printf("module %s: %s (%s, %s), information version %u.%u\nloaded from %s\n",
              Field(info.modulePath, sizeof info.modulePath).c_str(),
              Field(info.description, sizeof info.description).c_str(),
              Field(info.languageName, sizeof info.languageName).c_str(),
              Field(info.languageCode, sizeof info.languageCode).c_str(), info.version, info.version2,
              module.path.c_str());
  UnloadModule(&module);
  return 0;
}

// Owns everything one invocation needs: the converted input, the dictionary, the loaded module,
// its heap and its instance. Main sets them up in order of dependence and may return at any step;
// the destructor releases whatever exists by then. The options are held by reference and must
// outlive the object.
class Run {
 public:
  explicit Run(const Options& options)
      : options_(options),
        input_(options.encoding, options.escapes),
        writer_(options.format, options.toneMarks) {}
  ~Run();
  int Main();

 private:
  int ProcessFile(const std::string& file);

  const Options& options_;
  InputText input_;
  HostDictionary dictionary_;
  SegmentWriter writer_;
  LoadedModule module_;
  HostHeap heap_ = nullptr;
  PreprocessorInstance* instance_ = nullptr;
  BufferSet buffers_ = {};
  HostState state_ = {nullptr, nullptr};
  Progress progress_;
};

Run::~Run() {
  // The order matters: Close runs code of the module and may use the heap, so the instance goes
  // first, then the buffers, then the heap that holds them, and the module last. After a normal
  // run Main has set instance_ to null and it is not closed again.
  if (instance_ != nullptr) module_.table->Close(instance_);
  if (heap_ != nullptr) {
    ReleaseBuffers(&buffers_);
    EngutilDestroyHeap(heap_);
  }
  UnloadModule(&module_);
}

int Run::Main() {
  std::string error;
  for (const std::string& file : options_.files) {
    if (!CheckReadable(file, &error)) {
      Message(error);
      return kExitUsage;
    }
  }
  if (!options_.dictionaryPath.empty()) {
    std::vector<std::string> problems;
    bool unreadable = false;
    if (!dictionary_.Load(options_.dictionaryPath, &problems, &unreadable)) {
      for (const std::string& problem : problems) {
        Message(options_.dictionaryPath + (unreadable ? ": " : ":") + problem);
      }
      return kExitUsage;
    }
  }
  // Must come before any ProcessFile, because InputText::Open resets the converters created here.
  if (!input_.Init(&error)) {
    Message(error);
    return kExitFailure;
  }
  if (!LoadModule(options_.modulePath, &module_, &error)) {
    Message(error);
    return kExitFailure;
  }
  heap_ = EngutilCreateHeap();
  if (heap_ == nullptr) {
    Message("cannot create a heap");
    return kExitFailure;
  }
  // ReleaseBuffers frees through this field, so it is set as soon as the heap exists.
  buffers_.heap = heap_;
  state_ = {&input_, &dictionary_};
  InputDescriptor descriptor = {};
  descriptor.mode = 0;
  descriptor.read.mode0 = ReadText;
  descriptor.unread = UnreadText;
  // Without a dictionary the module gets no lookup callback at all, rather than one that finds
  // nothing.
  descriptor.lookup = options_.dictionaryPath.empty() ? nullptr : LookupWord;
  const InterfaceTable& table = *module_.table;
  // The address of state_ is the context word that the callbacks cast back, so state_ has to stay
  // in place as long as the instance lives.
  uint32_t status = table.Open(heap_, 0, &descriptor, reinterpret_cast<uintptr_t>(&state_), &instance_);
  if (status != ZHG_OK || instance_ == nullptr) {
    char text[96];
    std::snprintf(text, sizeof text, "the module cannot open an instance (status 0x%08" PRIX32 ")", status);
    Message(text);
    // Keeps the destructor from closing an instance that Open reported as failed.
    instance_ = nullptr;
    return kExitFailure;
  }
  ParamValue params[2] = {{ZHG_PARAM_READING_MODE, static_cast<uint16_t>(options_.readingMode), 0},
                          {ZHG_PARAM_RECORD_FILTER, 2, 0}};
  // A parameter is sent only when an option asks for it; otherwise the module keeps its own
  // setting.
  bool setParam[2] = {options_.readingMode != 0, options_.allRecords};
  for (int i = 0; i < 2; ++i) {
    if (!setParam[i]) continue;
    status = table.SetParam(instance_, &params[i]);
    if (status != ZHG_OK) {
      char text[96];
      std::snprintf(text, sizeof text, "the module refuses parameter %" PRIu32 " (status 0x%08" PRIX32 ")",
                    params[i].id, status);
      Message(text);
      return kExitFailure;
    }
  }
  // Output to a file or pipe is fully buffered. setvbuf has to be called before anything is
  // written to the stream, hence its place ahead of the first file.
  if (isatty(STDOUT_FILENO) != 1) std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
  for (const std::string& file : options_.files) {
    int result = ProcessFile(file);
    // The first file that fails ends the run; the destructor cleans up.
    if (result != 0) return result;
  }
  table.Close(instance_);  // 0 for an instance from Open
  instance_ = nullptr;
  // The segment buffers live in the same heap and would be counted below as blocks left behind, so
  // they are released before the statistics are taken.
  ReleaseBuffers(&buffers_);
  uint64_t blocks = 0, bytes = 0, refused = 0;
  EngutilHeapStats(heap_, &blocks, &bytes, &refused);
  // What is found here leads to a warning and does not change the exit status.
  if (blocks != 0) {
    char text[160];
    std::snprintf(text, sizeof text, "warning: the module left %" PRIu64 " block%s (%" PRIu64
                  " bytes) in its heap after Close", blocks, blocks == 1 ? "" : "s", bytes);
    Message(text);
  }
  if (refused != 0) {
    char text[160];
    std::snprintf(text, sizeof text, "warning: the heap refused %" PRIu64
                  " operation%s on blocks it does not hold", refused, refused == 1 ? "" : "s");
    Message(text);
  }
  // A successful fwrite may only have filled the stdio buffer, so an error such as a full disk can
  // first show up in this flush; ferror also reports earlier failures on the stream.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    Message(std::string("cannot write the output: ") + std::strerror(errno));
    return kExitFailure;
  }
  return 0;
}

// Runs one file through the module and returns 0 or the exit status. The module sets the pace:
// each Process call yields a segment, a request for input, the end or an error, and the loop
// answers a request with one Refill.
int Run::ProcessFile(const std::string& file) {
  std::string error;
  std::string name = DisplayName(file);
  if (!input_.Open(file, &error)) {
    Message(error);
    return kExitUsage;
  }
  // The first piece is read before the writer begins the file, so a read error at this point
  // leaves no output for it.
  if (!input_.Refill(&error)) {
    Message(name + ": " + error);
    return kExitUsage;
  }
  progress_.Begin(name, input_.fd());
  writer_.BeginFile(file, options_.files.size() > 1);
  const InterfaceTable& table = *module_.table;
  // Segments are handed to stdio in batches; every message first hands over
  // what came before it, so that messages and output interleave as they
  // happened.
  auto flushed = [this]() {
    if (Flush(&writer_)) return true;
    Message(std::string("cannot write the output: ") + std::strerror(errno));
    return false;
  };
  for (;;) {
    if (writer_.Pending().size() >= kOutputBatch && !flushed()) return kExitFailure;
    uint32_t status = table.Process(instance_, &buffers_);
    if (status == ZHG_OK) {
      writer_.Segment(ViewOf(buffers_, status));
      continue;
    }
    if (!flushed()) return kExitFailure;
    if (status == ZHG_S_NO_INPUT) {
      // Without this check a module that keeps asking but does not read would make the loop spin
      // at the end of the file, or let text_ grow with the whole file. With plain ASCII, pieces of
      // 65536 bytes pass the limit of 1048576 at the 17th unread one.
      if (input_.Ended() || input_.Pending() > kMostPending) {
        Message(name + ": the module asks for input it was given already");
        return kExitFailure;
      }
      // Segments made so far were flushed above, so a read error in the middle of a file keeps the
      // output up to that point.
      if (!input_.Refill(&error)) {
        progress_.End();
        Message(name + ": " + error);
        return kExitUsage;
      }
      progress_.Update(input_.bytesRead());
      continue;
    }
    if (status == ZHG_S_INPUT_END || status == ZHG_S_RECORDS_DONE) {
      writer_.EndOfInput(status);
      if (!input_.Ended()) {
        // The read callback said "end" only when the file was used up.
        progress_.End();
        Flush(&writer_);
        Message(name + ": the module reported the end of the input before reading all of it");
        return kExitFailure;
      }
      break;
    }
    // The progress line is erased first, so that the message does not land on top of it.
    progress_.End();
    Flush(&writer_);
    char text[96];
    std::snprintf(text, sizeof text, ": processing failed (status 0x%08" PRIX32 ")", status);
    Message(name + text);
    return kExitFailure;
  }
  progress_.End();
  input_.Close();
  // Close gives up just the descriptor; the counts stay until the next Open.
  std::string substitutes = DescribeSubstitutes(input_.counts());
  if (!substitutes.empty()) Message(name + ": " + substitutes);
  return Flush(&writer_) ? 0 : kExitFailure;
}

}  // namespace
}  // namespace zhgpp

int main(int argc, char** argv) {
  zhgpp::Options options;
  std::string error;
  if (!zhgpp::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "zhgpp: %s (try 'zhgpp --help')\n", error.c_str());
    return zhgpp::kExitUsage;
  }
  // Help takes precedence over the version and needs neither the module nor any input.
  if (options.help) {
    std::fputs(zhgpp::UsageText(), stdout);
    return 0;
  }
  if (options.version) return zhgpp::PrintVersion(options);
  // Declared after options, so it is destroyed first and its reference to them stays valid.
  zhgpp::Run run(options);
  return run.Main();
}
