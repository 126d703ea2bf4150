#include "output_formats.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "pinyin.h"

namespace zhgpp {

namespace {

constexpr char kWordSeparator[] = " | ";

bool IsBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Words of punctuation only ("," "." "?") lean on the word before them.
bool IsPunctuation(const std::string& word) {
  for (char c : word) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z')) return false;
  }
  return !word.empty();
}

class PinyinBuilder {
 public:
  PinyinBuilder(bool toneMarks, TextDecoder* decoder, std::string* line)
      : toneMarks_(toneMarks), decoder_(decoder), line_(line) {}

  void Word(const std::string& word) {
    if (word.empty()) return;
    if (!line_->empty() && !IsPunctuation(word)) line_->append(kWordSeparator);
    line_->append(word);
  }
  void FlushLoose() {
    Word(loose_);
    loose_.clear();
  }

  bool toneMarks_;
  TextDecoder* decoder_;
  std::string* line_;
  std::string loose_;  // text outside units, up to the next blank
  std::string unit_;   // raw bytes of the open unit
  std::string word_;
};

}  // namespace

void BuildPinyinLine(const SegmentView& segment, bool toneMarks, TextDecoder* decoder,
                     std::string* line) {
  line->clear();
  PinyinBuilder b(toneMarks, decoder, line);
  PieceReader reader(segment.text, segment.textLength);
  Piece piece;
  bool inUnit = false;
  bool lookedUp = false;  // inside the class of looked-up text (readings)
  auto closeUnit = [&]() {
    b.word_.clear();
    std::string decoded;
    decoder->Append(reinterpret_cast<const uint8_t*>(b.unit_.data()), b.unit_.size(), false,
                    Undecodable::kSymbolic, &decoded);
    if (lookedUp) {
      AppendReading(decoded.data(), decoded.size(), toneMarks, &b.word_);
    } else {
      b.word_ = decoded;
    }
    b.Word(b.word_);
    b.unit_.clear();
    inUnit = false;
  };
  while (reader.Next(&piece)) {
    const uint8_t* bytes = segment.text + piece.begin;
    switch (piece.kind) {
      case PieceKind::kText:
        if (inUnit) {
          for (size_t i = 0; i < piece.length; ++i) {
            size_t at = piece.begin + i;
            // Filler pads a reading shorter than its annotation: it stands
            // where the annotation holds something else.
            bool filler = bytes[i] == '~' &&
                          (lookedUp || (segment.annotation != nullptr &&
                                        at < segment.annotationLength && segment.annotation[at] != '~'));
            if (!filler) b.unit_.push_back(static_cast<char>(bytes[i]));
          }
        } else {
          for (size_t i = 0; i < piece.length;) {
            size_t j = i;
            while (j < piece.length && !IsBlank(bytes[j])) ++j;
            decoder->Append(bytes + i, j - i, piece.western, Undecodable::kSymbolic, &b.loose_);
            if (j < piece.length) b.FlushLoose();
            i = j == i ? j + 1 : j;
          }
        }
        break;
      case PieceKind::kUnitOpen:
        b.FlushLoose();
        if (inUnit) closeUnit();
        inUnit = true;
        break;
      case PieceKind::kUnitClose:
        closeUnit();
        break;
      case PieceKind::kClassOpen:
        b.FlushLoose();
        lookedUp = std::strcmp(piece.name, "P") == 0;
        break;
      case PieceKind::kClassClose:
        b.FlushLoose();
        lookedUp = false;
        break;
      case PieceKind::kControl:
        if (inUnit) {
          b.unit_.push_back(static_cast<char>(bytes[0]));
        } else {
          TextDecoder::AppendUndecodable(bytes[0], Undecodable::kSymbolic, &b.loose_);
        }
        break;
      default:
        break;  // tags that steer speech, not reading
    }
  }
  if (inUnit) closeUnit();
  b.FlushLoose();
}

void SegmentWriter::BeginFile(const std::string& name, bool named) {
  file_ = name;
  named_ = named;
  segmentNumber_ = 0;
  if (format_ == OutputFormat::kSegments && named) out_ += "file " + name + "\n";
}

void SegmentWriter::Segment(const SegmentView& segment) {
  ++segmentNumber_;
  switch (format_) {
    case OutputFormat::kPinyin:
      BuildPinyinLine(segment, toneMarks_, &decoder_, &line_);
      if (!line_.empty()) {
        out_ += line_;
        out_ += '\n';
      }
      break;
    case OutputFormat::kSegments:
      WriteSegments(segment);
      break;
    case OutputFormat::kJson:
      WriteJson(segment);
      break;
  }
}

void SegmentWriter::EndOfInput(uint32_t status) {
  if (format_ != OutputFormat::kSegments) return;
  char text[64];
  std::snprintf(text, sizeof text, "end of input  status 0x%08" PRIX32 "\n", status);
  out_ += text;
}

void SegmentWriter::AppendSymbolic(const uint8_t* text, size_t length) {
  PieceReader reader(text, length);
  Piece piece;
  while (reader.Next(&piece)) {
    if (piece.kind == PieceKind::kText) {
      decoder_.Append(text + piece.begin, piece.length, piece.western, Undecodable::kSymbolic, &out_);
    } else {
      out_ += TagSymbol(text, piece);
    }
  }
}

void SegmentWriter::WriteSegments(const SegmentView& s) {
  char text[160];
  std::snprintf(text, sizeof text, "segment %" PRIu64 "  status 0x%08" PRIX32 "  bytes %zu  records %zu\n",
                segmentNumber_, s.status, s.textLength, s.recordCount);
  out_ += text;
  out_ += "  text        ";
  AppendSymbolic(s.text, s.textLength);
  out_ += "\n  annotation  ";
  if (s.annotation != nullptr) AppendSymbolic(s.annotation, s.annotationLength);
  out_ += "\n  counts     ";
  for (size_t i = 0; s.counts != nullptr && i < s.countsLength; ++i) {
    if (s.counts[i] == 0) continue;
    std::snprintf(text, sizeof text, " %zu:%u", i, s.counts[i]);
    out_ += text;
  }
  BuildPinyinLine(s, toneMarks_, &decoder_, &line_);
  out_ += "\n  pinyin      ";
  out_ += line_;
  out_ += '\n';
  for (size_t r = 0; r < s.recordCount; ++r) {
    const OutputRecord& record = s.records[r];
    RecordDescription d = DescribeRecord(record);
    std::snprintf(text, sizeof text,
                  "  record %-3zu  %-9s  src %" PRIu32 "+%" PRIu32 "  out %" PRIu32 "+%" PRIu32
                  "  kind %" PRIu32 "  value 0x%08" PRIX32,
                  r + 1, d.kindName, record.srcPos, record.srcLen, record.outPos, record.outLen,
                  record.kind, record.value);
    out_ += text;
    for (int f = 0; f < d.fieldCount; ++f) {
      out_ += f == 0 ? "  " : " ";
      out_ += d.fields[f].key;
      out_ += '=';
      out_ += d.fields[f].text != nullptr ? d.fields[f].text : std::to_string(d.fields[f].number);
    }
    out_ += '\n';
  }
}

void SegmentWriter::WriteJson(const SegmentView& s) {
  using Json = nlohmann::ordered_json;
  auto decode = [this](const uint8_t* bytes, size_t length) {
    std::string decoded;
    PieceReader reader(bytes, length);
    Piece piece;
    while (reader.Next(&piece)) {
      decoder_.Append(bytes + piece.begin, piece.length, piece.western && piece.kind == PieceKind::kText,
                      Undecodable::kReplacement, &decoded);
    }
    return decoded;
  };
  Json object;
  object["file"] = file_;
  object["segment"] = segmentNumber_;
  object["status"] = s.status;
  object["text"] = decode(s.text, s.textLength);
  object["annotation"] = s.annotation != nullptr ? decode(s.annotation, s.annotationLength) : "";
  BuildPinyinLine(s, toneMarks_, &decoder_, &line_);
  object["pinyin"] = line_;
  Json counts = Json::array();
  for (size_t i = 0; s.counts != nullptr && i < s.countsLength; ++i) {
    if (s.counts[i] != 0) counts.push_back(Json::array({i, s.counts[i]}));
  }
  object["counts"] = std::move(counts);
  Json records = Json::array();
  for (size_t r = 0; r < s.recordCount; ++r) {
    const OutputRecord& record = s.records[r];
    RecordDescription d = DescribeRecord(record);
    Json item;
    item["kind"] = d.kindName;
    item["kindId"] = record.kind;
    item["srcPos"] = record.srcPos;
    item["srcLen"] = record.srcLen;
    item["outPos"] = record.outPos;
    item["outLen"] = record.outLen;
    item["value"] = record.value;
    for (int f = 0; f < d.fieldCount; ++f) {
      if (d.fields[f].text != nullptr) {
        item[d.fields[f].key] = d.fields[f].text;
      } else {
        item[d.fields[f].key] = d.fields[f].number;
      }
    }
    records.push_back(std::move(item));
  }
  object["records"] = std::move(records);
  out_ += object.dump(-1, ' ', false, Json::error_handler_t::replace);
  out_ += '\n';
}

}  // namespace zhgpp
