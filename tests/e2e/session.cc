/*
 * Drives one preprocessor instance as a host would and turns each Process call into a Delivery
 * that can be compared and printed. Construction opens the instance and sets its parameters; Call
 * makes one Process call, copies the four buffers out and checks them against each other and
 * against the instance's own cursor. Run repeats Call until an end status. Failed checks are
 * appended to problems instead of stopping the run, so a test has to look at that list as well as
 * at the deliveries.
 */
#include "session.h"

#include <cstdio>
#include <cstring>

#include "frame/buffer_set.h"
#include "pipeline/process_step.h"

namespace e2e {

namespace {

// Work is left over when tokens are still queued or when the NUL-terminated expanded text has
// bytes at or behind emitPos.
bool HasPending(const PreprocessorInstance* instance) {
  if (instance->tokens.head != nullptr) return true;
  return instance->expandedText != nullptr && instance->expandedText[instance->emitPos] != '\0';
}

// Whether delivered is sub with bytes inserted (and nothing else changed).
bool IsInsertionOf(const std::string& delivered, const std::string& sub) {
  // Greedy subsequence match: j moves on only when the next wanted byte turns up. "a<b" against
  // "ab" ends with j = 2 and passes; "ba" against "ab" stops at j = 1 and fails. An empty sub
  // passes.
  size_t j = 0;
  for (size_t i = 0; i < delivered.size() && j < sub.size(); ++i) {
    if (delivered[i] == sub[j]) ++j;
  }
  return j == sub.size();
}

BufferItem* Find(BufferSet* set, uint32_t type) {
  BufferItem* item = nullptr;
  uint16_t capacity = 0;
  if (zhg::GetBuffer(set, type, &item, &capacity) != ZHG_OK) return nullptr;
  return item;
}

}  // namespace

Session::Session(const Options& options) {
  buffers.heap = heap.handle();
  InputDescriptor descriptor = host.Descriptor(options.inputMode, true, options.withLookup);
  openStatus = zhg::Open(heap.handle(), 0, &descriptor, host.Context(), &instance);
  // Call reads through instance without a check, so openStatus has to be looked at first.
  if (openStatus != ZHG_OK) return;
  if (options.readingMode != 0) {
    ParamValue p{ZHG_PARAM_READING_MODE, static_cast<uint16_t>(options.readingMode), 0};
    zhg::SetParam(instance, &p);
  }
  if (options.allRecords) {
    ParamValue p{ZHG_PARAM_RECORD_FILTER, 2, 0};
    zhg::SetParam(instance, &p);
  }
}

Session::~Session() {
  // The heap member is declared first and so destroyed last; it is still there while the instance
  // and the buffers are given back here.
  CloseInstance();
  FreeBuffers();
}

uint32_t Session::CloseInstance() {
  if (instance == nullptr) return ZHG_E_NO_INSTANCE;
  uint32_t status = zhg::Close(instance);
  // Clearing the pointer lets the destructor run after an explicit close: the second call returns
  // ZHG_E_NO_INSTANCE.
  instance = nullptr;
  return status;
}

void Session::FreeBuffers() {
  while (buffers.count != 0) zhg::RemoveBuffer(&buffers, buffers.items[0]->type);
}

Delivery Session::Call() {
  Delivery d;
  bool pending = HasPending(instance);
  // Taken before Process, which moves emitPos. With emitPos 10 before and 25 after, the call
  // consumed the 15 bytes 10 to 24. With nothing pending, newly expanded text is read from 0.
  uint16_t from = pending ? instance->emitPos : 0;
  d.status = zhg::Process(instance, &buffers);
  if (d.status != ZHG_OK) return d;

  BufferItem* text = Find(&buffers, ZHG_BUFFER_TEXT);
  BufferItem* annotation = Find(&buffers, ZHG_BUFFER_ANNOTATION);
  BufferItem* counts = Find(&buffers, ZHG_BUFFER_COUNTS);
  BufferItem* records = Find(&buffers, ZHG_BUFFER_RECORDS);
  if (text == nullptr || annotation == nullptr || counts == nullptr || records == nullptr) {
    problems.push_back("a buffer is missing after a successful call");
    return d;
  }
  if (text->used != annotation->used || text->used != counts->used) {
    problems.push_back("used differs between the text buffers");
  }
  if (text->used >= zhg::kTextBufferCapacity) problems.push_back("text fills the whole buffer");
  d.text.assign(static_cast<const char*>(text->data), text->used);
  d.annotation.assign(static_cast<const char*>(annotation->data), annotation->used);
  const auto* countBytes = static_cast<const uint8_t*>(counts->data);
  d.counts.assign(countBytes, countBytes + counts->used);
  // Sums the whole storage, not just the used part, so a count left behind the last text byte
  // shows up as a mismatch with the records.
  for (uint16_t i = 0; i < zhg::kTextBufferCapacity; ++i) d.countsTotal += countBytes[i];
  const auto* out = static_cast<const OutputRecord*>(records->data);
  d.records.assign(out, out + records->used);

  uint32_t inside = 0;
  for (const OutputRecord& r : d.records) {
    // The cast takes the distance modulo 65536, so positions may wrap: first 65530 and current 4
    // give 10. A record 10 before the first one gives 65526 instead of a negative number.
    if (static_cast<uint16_t>(r.outPos - d.records[0].outPos) < zhg::kTextBufferCapacity) ++inside;
  }
  if (inside != d.countsTotal) problems.push_back("type-12 counts do not match the records");

  // The text of this call must be the pending text it consumed, with tags
  // inserted. After a drop (preprocessor switch) the instance no longer
  // shows the text; such calls are not checked here.
  if (instance->expandedText != nullptr && instance->emitPos >= from) {
    d.consumed.assign(instance->expandedText + from, instance->emitPos - from);
    std::string annotationConsumed(instance->annotationText + from, instance->emitPos - from);
    if (!IsInsertionOf(d.text, d.consumed) ||
        !IsInsertionOf(d.annotation, annotationConsumed)) {
      problems.push_back("delivered text is not the pending text with tags: " + Show(d.text) +
                         " vs " + Show(d.consumed));
    }
  }
  return d;
}

std::vector<Delivery> Session::Run(int maxCalls) {
  std::vector<Delivery> run;
  for (int i = 0; i < maxCalls; ++i) {
    run.push_back(Call());
    uint32_t s = run.back().status;
    // The delivery with the end status is already in run, as its last element. At the call limit
    // the partial run is still returned, with a problem noted.
    if (s == ZHG_S_INPUT_END || s == ZHG_S_RECORDS_DONE) return run;
  }
  problems.push_back("input not exhausted within the call limit");
  return run;
}

std::string Show(const std::string& bytes) {
  std::string out;
  char hex[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    if (b >= 0xA1 && b <= 0xF7 && i + 1 < bytes.size() &&
        static_cast<uint8_t>(bytes[i + 1]) >= 0xA1 && static_cast<uint8_t>(bytes[i + 1]) != 0xFF) {
      try {
        out += testhost::Utf8(bytes.substr(i, 2));
        // Reached only when the conversion succeeded; after a throw the second byte is still
        // looked at on its own.
        ++i;
        continue;
      } catch (...) {
        // not a GB2312 character: shown byte by byte
      }
    }
    // '<' goes the hex way and shows as <3C>, so it cannot be mistaken for the start of an escape.
    if (b >= 0x20 && b < 0x7F && b != '<') {
      out += static_cast<char>(b);
    } else {
      std::snprintf(hex, sizeof hex, "<%02X>", b);
      out += hex;
    }
  }
  return out;
}

std::string Report(const std::vector<Delivery>& run) {
  std::string out;
  char line[160];
  int call = 0;
  for (const Delivery& d : run) {
    ++call;
    std::snprintf(line, sizeof line, "call %d: %08X\n", call, d.status);
    out += line;
    if (d.status != ZHG_OK) continue;
    out += "  text:  " + Show(d.text) + "\n";
    out += "  annot: " + Show(d.annotation) + "\n";
    out += "  counts:";
    for (size_t i = 0; i < d.counts.size(); ++i) {
      if (d.counts[i] == 0) continue;
      std::snprintf(line, sizeof line, " %zu:%u", i, d.counts[i]);
      out += line;
    }
    out += "\n";
    for (const OutputRecord& r : d.records) {
      std::snprintf(line, sizeof line,
                    "  record: kind %u src %u+%u out %u+%u value %08X\n", r.kind, r.srcPos,
                    r.srcLen, r.outPos, r.outLen, r.value);
      out += line;
    }
  }
  return out;
}

std::vector<Delivery> Segments(const std::vector<Delivery>& run) {
  std::vector<Delivery> segments;
  for (const Delivery& d : run) {
    if (d.status == ZHG_OK) segments.push_back(d);
  }
  return segments;
}

std::string ConsumedText(const std::vector<Delivery>& run) {
  std::string all;
  // Calls that recorded no consumed text add nothing, so a run need not go through Segments first.
  for (const Delivery& d : run) all += d.consumed;
  return all;
}

}  // namespace e2e
