// The three ways zhgpp shows a segment: pinyin lines, a symbolic dump of the
// segment with its records, and JSON objects.
#ifndef ZHG_CLI_OUTPUT_FORMATS_H
#define ZHG_CLI_OUTPUT_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "options.h"
#include "pinyin.h"
#include "segment_text.h"
#include "zhg_nrmpp.h"

namespace zhgpp {

// One segment as Process left it in the buffers.
struct SegmentView {
  uint32_t status;
  const uint8_t* text;          // type 6
  size_t textLength;
  const uint8_t* annotation;    // type 10, null when absent
  size_t annotationLength;
  const uint8_t* counts;        // type 12, null when absent
  size_t countsLength;
  const OutputRecord* records;  // type 18
  size_t recordCount;
};

// The segment in the buffers that Process filled: the first buffer of each
// type counts, whatever the order of the items; absent types read as empty
// text and null data, and a used count past the capacity is cut to it.
SegmentView ViewOfAnyOrder(const BufferSet& set, uint32_t status);

// The same view. The module lays out one buffer of each type in the order
// text, annotation, counts, records; that layout is read straight away,
// any other through ViewOfAnyOrder.
inline SegmentView ViewOf(const BufferSet& set, uint32_t status) {
  BufferItem* const* items = set.items;
  if (set.count != 4 || items == nullptr || items[0] == nullptr || items[1] == nullptr ||
      items[2] == nullptr || items[3] == nullptr ||
      ((items[0]->type ^ ZHG_BUFFER_TEXT) | (items[1]->type ^ ZHG_BUFFER_ANNOTATION) |
       (items[2]->type ^ ZHG_BUFFER_COUNTS) | (items[3]->type ^ ZHG_BUFFER_RECORDS)) != 0 ||
      items[0]->data == nullptr || items[1]->data == nullptr || items[2]->data == nullptr ||
      items[3]->data == nullptr) {
    return ViewOfAnyOrder(set, status);
  }
  auto used = [](const BufferItem* item) -> size_t {
    return item->used <= item->capacity ? item->used : item->capacity;
  };
  return SegmentView{status,
                     static_cast<const uint8_t*>(items[0]->data), used(items[0]),
                     static_cast<const uint8_t*>(items[1]->data), used(items[1]),
                     static_cast<const uint8_t*>(items[2]->data), used(items[2]),
                     static_cast<const OutputRecord*>(items[3]->data), used(items[3])};
}

// The pinyin line of a segment: looked-up units as syllables, other units
// and text as they are (UTF-8), words separated by " | ", control tags and
// unit markers left out. Empty when the segment reads nothing, and for the
// text-less segments that carry an art control or a preprocessor name. Keeps
// its scratch buffers from one segment to the next.
//
// Lines can also be gathered, each with its newline, in a batch that the
// builder holds, written where they are built.
class PinyinLineBuilder {
 public:
  // Appends the line of the segment to *line. A batch stays as it is.
  void Build(const SegmentView& segment, bool toneMarks, TextDecoder* decoder, std::string* line);
  // Adds the line of the segment and a newline to the batch, nothing when
  // the line is empty.
  void AddLine(const SegmentView& segment, bool toneMarks, TextDecoder* decoder) {
    size_t begin = BuildLine(segment, toneMarks, decoder);
    if (used_ == begin) return;
    if (used_ == text_.size()) {
      text_.push_back('\n');
    } else {
      text_[used_] = '\n';
    }
    ++used_;
  }
  const char* batch() const { return text_.data() + kLead; }
  size_t batchSize() const { return used_ - kLead; }
  void ClearBatch() { used_ = kLead; }

 private:
  // Builds the line of the segment at text_[used_] on; returns where it
  // begins.
  size_t BuildLine(const SegmentView& segment, bool toneMarks, TextDecoder* decoder);
  // Adds the segment's text from offset from on piece by piece, taking the
  // runs that AddRun takes where they begin. lookedUp is the class at that
  // offset, runTags whether the run before it had class tags.
  void AddPieces(const SegmentView& segment, size_t from, bool lookedUp, bool runTags, bool toneMarks,
                 TextDecoder* decoder);
  // At least n bytes writable at text_[used_].
  char* Room(size_t n);
  void AddWord(const char* word, size_t n, bool punctuation, bool reading, bool toneMarks);
  // Adds what follows text offset at while it is units of printable ASCII
  // that can be copied without the annotation (nearly all) and the class
  // tags between them that only switch between looked-up and other text
  // (0x1E L, D or P; 0x1F).
  // *lookedUp follows the tags, and *classTags says whether there were any.
  // Returns the offset after what it added.
  template <bool kToneMarks>
  size_t AddRun(const SegmentView& segment, size_t at, bool* lookedUp, bool* classTags);
  void FlushLoose() {
    if (!loose_.empty()) AddLoose();
  }
  void AddLoose();
  // The batch is text_[kLead, lineStart_), the line being built
  // text_[lineStart_, used_), the rest is room. The lead, the kLead bytes
  // before the line, takes the separator that the copies write before the
  // first word; what was there is put back once the line is built.
  static constexpr size_t kLead = 3;
  std::string text_;
  size_t lineStart_ = kLead;
  size_t used_ = kLead;
  std::string unit_;     // raw bytes of the open unit, filler removed
  std::string marked_;   // a reading with tone marks
  std::string decoded_;  // a unit or loose text in UTF-8
  std::string loose_;    // text outside units, up to the next blank (UTF-8)
  ToneMarkMemo marks_;
};

// Writes segments in the chosen format into a buffer that the caller empties.
class SegmentWriter {
 public:
  SegmentWriter(OutputFormat format, bool toneMarks) : format_(format), toneMarks_(toneMarks) {}
  // A new input file; named in the output when several are read.
  void BeginFile(const std::string& name, bool named);
  // Writes the segment in the chosen format. Inline for the pinyin lines:
  // one call less a segment counts at some twenty thousand segments a
  // megabyte.
  void Segment(const SegmentView& segment) {
    ++segmentNumber_;
    if (format_ == OutputFormat::kPinyin) {
      pinyin_.AddLine(segment, toneMarks_, &decoder_);
    } else {
      WriteRecordsAndText(segment);
    }
  }
  // The status that ended the file's input.
  void EndOfInput(uint32_t status);
  // What was written since the last Clear.
  std::string_view Pending() const {
    if (format_ == OutputFormat::kPinyin) return {pinyin_.batch(), pinyin_.batchSize()};
    return out_;
  }
  void Clear() {
    out_.clear();
    pinyin_.ClearBatch();
  }

 private:
  // Segment in the segments and JSON formats.
  void WriteRecordsAndText(const SegmentView& segment);
  void AppendSymbolic(const uint8_t* text, size_t length);
  void WriteSegments(const SegmentView& segment);
  void WriteJson(const SegmentView& segment);

  OutputFormat format_;
  bool toneMarks_;
  std::string file_;
  bool named_ = false;
  uint64_t segmentNumber_ = 0;
  std::string out_;
  std::string line_;
  TextDecoder decoder_;
  PinyinLineBuilder pinyin_;
};

}  // namespace zhgpp

#endif  // ZHG_CLI_OUTPUT_FORMATS_H
