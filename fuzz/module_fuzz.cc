// The whole module through its interface table, as a host drives it. Input:
// a flag byte (input mode, host dictionary, record filter, reading mode), a
// piece seed, a fuzz-chosen allocation to fail, host dictionary entries
// (keys cut from the text, answers well-formed, malformed or over-long),
// host records (mode 1), a program of operations, then the text.
// Three runs: the text whole; in pieces with pauses; and with the program's
// parameter, reset and failure operations between Process calls. Every
// call is checked (buffers within capacity, annotation as long as the text,
// type-12 counts matching the records, the text delivered being the pending
// expanded text with tags); the first two runs must deliver the same
// segments; every run ends and leaves nothing on the heap after Close.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/buffer_set.h"
#include "fuzz_support.h"
#include "pipeline/process_step.h"
#include "session.h"
#include "zhg_nrmpp.h"

namespace {

struct Entry {
  size_t at, length;  // key: the text's bytes at..at+length
  std::string answer;
  uint32_t result;
  int32_t declared;
};

struct RecordSpec {
  uint32_t kind, inputPos, value;
};

struct Plan {
  e2e::Options options;
  std::vector<Entry> entries;
  std::vector<RecordSpec> records;
  std::string program;
  std::string text;
  uint16_t seed;
};

const InterfaceTable* Table() {
  static const InterfaceTable* table = [] {
    const InterfaceTable* t = nullptr;
    FUZZ_CHECK(nrmpp_GetInterface(1, &t) == ZHG_OK && t != nullptr, "interface table");
    return t;
  }();
  return table;
}

bool KnownStatus(uint32_t s) {
  return s == ZHG_OK || s == ZHG_S_NO_INPUT || s == ZHG_S_INPUT_END || s == ZHG_S_RECORDS_DONE ||
         s == ZHG_E_FAILED;
}

void Prepare(e2e::Session& s, const Plan& plan) {
  for (const Entry& e : plan.entries) {
    if (e.at >= plan.text.size()) continue;
    std::string key = plan.text.substr(e.at, e.length);
    key = key.substr(0, key.find('\0'));
    if (!key.empty()) s.host.dictionary.AddRaw(key, e.answer, e.result, e.declared);
  }
}

std::vector<HostRecord*> Records(e2e::Session& s, const Plan& plan) {
  std::vector<HostRecord*> chain;
  for (const RecordSpec& r : plan.records) {
    chain.push_back(testhost::NewHostRecord(s.heap, r.kind, 1000 + r.value, 1, r.inputPos, 0, r.value));
  }
  return chain;  // the reader links them and hands them over with its first piece
}

void CheckBuffers(e2e::Session& s) {
  for (uint8_t i = 0; i < s.buffers.count; ++i) {
    const BufferItem* item = s.buffers.items[i];
    FUZZ_CHECK(item != nullptr, "null buffer item");
    FUZZ_CHECK(item->used <= item->capacity, "buffer type " + std::to_string(item->type) +
                                                 ": used " + std::to_string(item->used) +
                                                 " above capacity " + std::to_string(item->capacity));
  }
}

void Finish(e2e::Session& s) {
  FUZZ_CHECK(s.problems.empty(), s.problems.empty() ? "" : s.problems.front());
  if (s.instance != nullptr) {
    FUZZ_CHECK(Table()->Close(s.instance) == ZHG_OK, "Close");
    s.instance = nullptr;
  }
  s.FreeBuffers();
  FUZZ_CHECK(s.heap.LiveBlocks() == 0, std::to_string(s.heap.LiveBlocks()) + " blocks left after Close");
  FUZZ_CHECK(s.heap.errors().empty(), s.heap.errors().front());
}

std::vector<e2e::Delivery> Drive(e2e::Session& s, size_t textSize, size_t pauses) {
  std::vector<e2e::Delivery> run;
  const size_t limit = 200 + 4 * textSize + pauses;
  for (;;) {
    FUZZ_CHECK(run.size() < limit, "the run does not end");
    run.push_back(s.Call());
    CheckBuffers(s);
    // After a preprocessor switch the rest of the text is another module's:
    // the host feeds this one no more of it.
    if (!s.host.unreadCalls.empty() && !s.host.reader.Exhausted()) s.host.reader = testhost::ScriptedReader();
    uint32_t status = run.back().status;
    FUZZ_CHECK(KnownStatus(status) && status != ZHG_E_FAILED, "status " + std::to_string(status));
    if (status == ZHG_S_INPUT_END || status == ZHG_S_RECORDS_DONE) return run;
  }
}

std::vector<e2e::Delivery> Plain(const Plan& plan, bool pieces) {
  e2e::Session s(plan.options);
  FUZZ_CHECK(s.openStatus == ZHG_OK, "Open");
  Prepare(s, plan);
  std::vector<HostRecord*> records = Records(s, plan);
  size_t pauses = 0;
  if (!pieces) {
    s.host.reader.Data(plan.text, records);
  } else {
    std::minstd_rand random(plan.seed);
    for (size_t at = 0; at < plan.text.size() || at == 0;) {
      size_t n = 1 + random() % ((plan.seed & 1) ? 700 : 23);
      if (random() % 3 == 0) {
        s.host.reader.Pause(random() % 2 ? 0x71 : 0x171);
        ++pauses;
      }
      s.host.reader.Data(plan.text.substr(at, n), at == 0 ? records : std::vector<HostRecord*>());
      at += n;
    }
  }
  std::vector<e2e::Delivery> run = Drive(s, plan.text.size(), pauses);
  Finish(s);
  return run;
}

// The program: each byte is one operation between Process calls.
void Programmed(const Plan& plan) {
  e2e::Session s(plan.options);
  FUZZ_CHECK(s.openStatus == ZHG_OK, "Open");
  Prepare(s, plan);
  s.host.reader.MaxPiece(1 + plan.seed % 300);
  s.host.reader.Data(plan.text, Records(s, plan));
  s.host.reader.Data(testhost::Gb("好。"));
  const InterfaceTable* t = Table();
  size_t calls = 0;
  std::vector<e2e::Delivery> trace;
  const size_t limit = 400 + 4 * plan.text.size() + 40 * plan.program.size();
  auto process = [&]() {
    e2e::Delivery d = s.Call();
    trace.push_back(d);
    FUZZ_CHECK(++calls < limit, "the programmed run does not end (reader exhausted " +
                                    std::to_string(s.host.reader.Exhausted()) + ", " +
                                    std::to_string(s.host.reader.calls) + " reads):\n" +
                                    e2e::Report(trace));
    CheckBuffers(s);
    FUZZ_CHECK(KnownStatus(d.status), "status " + std::to_string(d.status));
    return d.status;
  };
  for (unsigned char op : plan.program) {
    ParamValue p{};
    switch (op % 8) {
      case 0:
        p = {ZHG_PARAM_READING_MODE, static_cast<uint16_t>(op >> 4), 0};
        t->SetParam(s.instance, &p);
        break;
      case 1:
        p = {ZHG_PARAM_RECORD_FILTER, static_cast<uint16_t>(op >> 3), 0};
        t->SetParam(s.instance, &p);
        break;
      case 2:
        p.id = (op & 0x10) ? ZHG_PARAM_READING_MODE : ZHG_PARAM_RECORD_FILTER;
        FUZZ_CHECK(t->GetParam(s.instance, &p) == ZHG_OK, "GetParam");
        t->ResetParam(s.instance, (op & 0x20) ? p.id : op);
        break;
      case 3:
        t->ResetMode(s.instance);
        break;
      case 4:
        FUZZ_CHECK(t->Reset(s.instance, op >> 3) == ZHG_OK, "Reset");
        break;
      case 5:
        s.heap.FailNth(1 + (op >> 3));
        process();
        s.heap.NeverFail();
        break;
      default:
        for (int i = 0; i <= (op >> 3); ++i) process();
        break;
    }
  }
  // Whatever the program did, the instance finishes its input.
  s.heap.NeverFail();
  for (;;) {
    uint32_t status = process();
    FUZZ_CHECK(status != ZHG_E_FAILED, "failure without an allocation failure");
    if (status == ZHG_S_INPUT_END || status == ZHG_S_RECORDS_DONE) {
      if (s.host.reader.Exhausted()) break;
    }
  }
  Finish(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Bytes in(data, size);
  Plan plan;
  const uint8_t flags = in.Byte();
  plan.options.inputMode = flags & 1;
  plan.options.withLookup = (flags & 2) != 0;
  plan.options.allRecords = (flags & 4) != 0;
  plan.options.readingMode = static_cast<int16_t>((flags >> 3) % 5);  // 0: the default
  plan.seed = in.Word();
  for (int n = in.Byte() % 6; n > 0; --n) {
    Entry e;
    e.at = in.Word();
    e.length = 1 + in.Byte() % 64;
    uint8_t kind = in.Byte();
    e.result = (kind & 1) ? 0 : 1;
    e.declared = (kind & 2) ? -1 : static_cast<int32_t>(in.Word()) << ((kind >> 6) * 5);
    if (kind & 4) e.answer = "\x11/>";
    e.answer += in.Take(in.Byte());
    if (kind & 8) e.answer += "\x11<>";
    if (kind & 16) e.answer.resize(1024, static_cast<char>(in.Byte()));
    plan.entries.push_back(e);
  }
  if (plan.options.inputMode == 1) {
    for (int n = in.Byte() % 4; n > 0; --n) {
      uint8_t kind = in.Byte();
      plan.records.push_back({1u << (kind % 12), in.Word(), kind});
    }
  }
  plan.program = in.Take(in.Byte() % 32);
  plan.text = in.Rest();
  if (plan.text.size() > 6000) plan.text.resize(6000);
  // Ctrl-Z ends a piece as an end-of-file mark, so the runs would differ by
  // design where the host's pieces end (the scanner target covers it).
  for (size_t i = 0; i + 1 < plan.text.size(); ++i) {
    if (plan.text[i] == 0x1A) plan.text[i] = 0x19;
  }

  std::vector<e2e::Delivery> whole = Plain(plan, false);
  std::vector<e2e::Delivery> pieces = Plain(plan, true);
  std::vector<e2e::Delivery> a = e2e::Segments(whole);
  std::vector<e2e::Delivery> b = e2e::Segments(pieces);
  FUZZ_CHECK(a.size() == b.size(), "segments whole " + std::to_string(a.size()) + ", in pieces " +
                                       std::to_string(b.size()) + "\n" + e2e::Report(whole) +
                                       "\n" + e2e::Report(pieces));
  for (size_t i = 0; i < a.size(); ++i) {
    const std::string where = "segment " + std::to_string(i) + " ";
    FUZZ_CHECK(a[i].text == b[i].text, where + "text: " + e2e::Show(a[i].text) + " vs " + e2e::Show(b[i].text));
    FUZZ_CHECK(a[i].annotation == b[i].annotation, where + "annotation");
    FUZZ_CHECK(a[i].counts == b[i].counts, where + "counts");
    FUZZ_CHECK(a[i].records.size() == b[i].records.size() &&
                   std::memcmp(a[i].records.data(), b[i].records.data(),
                               a[i].records.size() * sizeof(OutputRecord)) == 0,
               where + "records");
  }
  FUZZ_CHECK(e2e::ConsumedText(whole) == e2e::ConsumedText(pieces), "expanded texts differ");
  if (!plan.program.empty()) Programmed(plan);
  return 0;
}
