// Process through the interface: buffer preparation, the record buffer,
// suspension, end of input, preprocessor switches and failures that keep
// the pending text.
#include <gtest/gtest.h>

#include "frame/buffer_set.h"
#include "pipeline/process_step.h"
#include "session.h"

namespace {

using testhost::Gb;

uint16_t Capacity(BufferSet* set, uint32_t type) {
  BufferItem* item = nullptr;
  uint16_t capacity = 0;
  EXPECT_EQ(zhg::GetBuffer(set, type, &item, &capacity), ZHG_OK) << "type " << type;
  return capacity;
}

TEST(ProcessBuffersTest, HostBuffersAreKeptOrEnlarged) {
  struct Case {
    uint32_t type;
    uint16_t before;
    uint16_t after;
  };
  const Case cases[] = {
      {ZHG_BUFFER_TEXT, 2000, 2000},       {ZHG_BUFFER_TEXT, 100, 1280},
      {ZHG_BUFFER_ANNOTATION, 1279, 1280}, {ZHG_BUFFER_ANNOTATION, 1280, 1280},
      {ZHG_BUFFER_COUNTS, 1, 1280},        {ZHG_BUFFER_COUNTS, 4000, 4000},
  };
  for (const Case& c : cases) {
    e2e::Session s;
    ASSERT_EQ(zhg::CreateBuffer(&s.buffers, c.type, c.before), ZHG_OK);
    s.host.reader.Data(Gb("你好。"));
    e2e::Delivery d = s.Call();
    EXPECT_EQ(d.status, ZHG_OK) << "type " << c.type << " of " << c.before;
    EXPECT_EQ(Capacity(&s.buffers, c.type), c.after) << "type " << c.type << " of " << c.before;
    EXPECT_NE(d.text.find("ni3hao3"), std::string::npos) << e2e::Show(d.text);
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
  }
}

TEST(ProcessBuffersTest, RecordBufferIsReplacedByOneOfExactSize) {
  e2e::Session s;
  ASSERT_EQ(zhg::CreateBuffer(&s.buffers, ZHG_BUFFER_RECORDS, 50), ZHG_OK);
  s.host.reader.Data(Gb("你好") + "\x1bR5" + Gb("。"));
  e2e::Delivery d = s.Call();
  ASSERT_EQ(d.status, ZHG_OK);
  ASSERT_EQ(d.records.size(), 2u);  // header and the rate
  EXPECT_EQ(d.records[0].kind, 1u);
  EXPECT_EQ(d.records[1].kind, 16u);
  EXPECT_EQ(d.records[1].value, 0x00350004u);
  EXPECT_EQ(Capacity(&s.buffers, ZHG_BUFFER_RECORDS), 2);
}

TEST(ProcessBuffersTest, RecordBufferOfTheRightSizeEndsAsANewOneWould) {
  // Last in the set and of the size needed: kept, with its fields as a new
  // one has them. Elsewhere in the set: replaced by one at the end.
  for (bool last : {true, false}) {
    e2e::Session s;
    for (uint32_t type : {ZHG_BUFFER_TEXT, ZHG_BUFFER_ANNOTATION, ZHG_BUFFER_COUNTS}) {
      ASSERT_EQ(zhg::CreateBuffer(&s.buffers, type, 1280), ZHG_OK);
    }
    ASSERT_EQ(zhg::CreateBuffer(&s.buffers, ZHG_BUFFER_RECORDS, 1), ZHG_OK);
    BufferItem* before = s.buffers.items[3];
    if (!last) {
      ASSERT_EQ(zhg::CreateBuffer(&s.buffers, 7, 1280), ZHG_OK);
    }
    before->unused1 = 0x1234;
    before->unused2 = 0x5678;
    s.host.reader.Data(Gb("你好。"));
    e2e::Delivery d = s.Call();
    ASSERT_EQ(d.status, ZHG_OK) << "last " << last;
    ASSERT_EQ(d.records.size(), 1u) << "last " << last;
    BufferItem* item = s.buffers.items[s.buffers.count - 1u];
    EXPECT_EQ(item->type, ZHG_BUFFER_RECORDS) << "last " << last;
    EXPECT_EQ(item->capacity, 1) << "last " << last;
    EXPECT_EQ(item->used, 1) << "last " << last;
    EXPECT_EQ(item->unused1, 0) << "last " << last;
    EXPECT_EQ(item->unused2, 0) << "last " << last;
    EXPECT_EQ(s.buffers.count, last ? 4 : 5);
    EXPECT_EQ(s.buffers.items[3]->type, last ? ZHG_BUFFER_RECORDS : 7u);
  }
}

TEST(ProcessBuffersTest, OfTwoBuffersOfOneTypeTheFirstIsUsed) {
  // The second of the type, large enough to be written, is left as it was,
  // whether the first was large enough or had to be enlarged.
  struct Case {
    uint32_t type;
    uint16_t first;
  };
  const Case cases[] = {
      {ZHG_BUFFER_TEXT, 1280},   {ZHG_BUFFER_ANNOTATION, 1280}, {ZHG_BUFFER_COUNTS, 1280},
      {ZHG_BUFFER_TEXT, 10},     {ZHG_BUFFER_ANNOTATION, 10},   {ZHG_BUFFER_COUNTS, 10},
  };
  for (const Case& c : cases) {
    e2e::Session s;
    for (uint32_t type : {ZHG_BUFFER_TEXT, ZHG_BUFFER_ANNOTATION, ZHG_BUFFER_COUNTS}) {
      ASSERT_EQ(zhg::CreateBuffer(&s.buffers, type, type == c.type ? c.first : 1280), ZHG_OK);
    }
    ASSERT_EQ(zhg::CreateBuffer(&s.buffers, 7, 1280), ZHG_OK);
    BufferItem* second = s.buffers.items[3];
    second->type = c.type;
    const void* data = second->data;
    s.host.reader.Data(Gb("你好。"));
    e2e::Delivery d = s.Call();
    ASSERT_EQ(d.status, ZHG_OK) << "type " << c.type << " first " << c.first;
    EXPECT_NE(d.text.find("ni3hao3"), std::string::npos) << e2e::Show(d.text);
    EXPECT_EQ(Capacity(&s.buffers, c.type), 1280) << "type " << c.type << " first " << c.first;
    EXPECT_EQ(second->capacity, 1280) << "type " << c.type << " first " << c.first;
    EXPECT_EQ(second->used, 0) << "type " << c.type << " first " << c.first;
    EXPECT_EQ(second->data, data) << "type " << c.type << " first " << c.first;
    // Made as type 7, it holds spaces.
    EXPECT_EQ(std::string(static_cast<const char*>(data), 1280), std::string(1280, ' '))
        << "type " << c.type << " first " << c.first;
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
  }
}

TEST(ProcessBuffersTest, EveryStartingSetGivesTheSameDeliveries) {
  // The set the steps leave (three text buffers in type order, the record
  // buffer last) and sets that differ from it in one way each: every call
  // delivers what a session that starts without buffers delivers.
  struct Buffer {
    uint32_t type;
    uint16_t capacity;
  };
  struct Case {
    const char* name;
    std::vector<Buffer> set;
  };
  const Case cases[] = {
      {"usual", {{6, 1280}, {10, 1280}, {12, 1280}, {18, 1}}},
      {"larger", {{6, 2000}, {10, 1300}, {12, 4000}, {18, 3}}},
      {"short text", {{6, 1279}, {10, 1280}, {12, 1280}, {18, 1}}},
      {"short annotation", {{6, 1280}, {10, 10}, {12, 1280}, {18, 1}}},
      {"short counts", {{6, 1280}, {10, 1280}, {12, 1}, {18, 1}}},
      {"swapped texts", {{10, 1280}, {6, 1280}, {12, 1280}, {18, 1}}},
      {"records first", {{18, 1}, {6, 1280}, {10, 1280}, {12, 1280}}},
      {"other last", {{6, 1280}, {10, 1280}, {12, 1280}, {7, 1280}}},
      {"two texts", {{6, 1280}, {6, 1280}, {12, 1280}, {18, 1}}},
      {"five", {{6, 1280}, {10, 1280}, {12, 1280}, {18, 1}, {7, 1280}}},
      {"three", {{6, 1280}, {10, 1280}, {12, 1280}}},
  };
  const std::string input = Gb("你好，世界。") + "abc 12\x1bR5" + Gb("今天天气很好。") + "x";
  e2e::Session plain;
  plain.host.reader.Data(input);
  const std::vector<e2e::Delivery> expected = plain.Run();
  ASSERT_GT(e2e::Segments(expected).size(), 1u);
  for (const Case& c : cases) {
    e2e::Session s;
    for (const Buffer& b : c.set) {
      if (zhg::CreateBuffer(&s.buffers, b.type, b.capacity) == ZHG_OK) continue;
      // A second text buffer of a type is made as another type of bytes.
      ASSERT_EQ(zhg::CreateBuffer(&s.buffers, 7, b.capacity), ZHG_OK) << c.name;
      s.buffers.items[s.buffers.count - 1u]->type = b.type;
    }
    s.host.reader.Data(input);
    const std::vector<e2e::Delivery> got = s.Run();
    EXPECT_EQ(e2e::Report(got), e2e::Report(expected)) << c.name;
    EXPECT_TRUE(s.problems.empty()) << c.name << ": " << s.problems.front();
  }
}

TEST(ProcessBuffersTest, WithoutABufferSetTheCallFails) {
  e2e::Session s;
  s.host.reader.Data(Gb("你好。"));
  EXPECT_EQ(zhg::Process(s.instance, nullptr), ZHG_E_FAILED);
  // Nothing was scanned: the text is still there for the next call.
  EXPECT_EQ(s.Call().status, ZHG_OK);
}

TEST(ProcessFlowTest, SuspendsAndResumesTheSameMatch) {
  e2e::Session s;
  s.host.reader.Data(Gb("你")).Pause().Data(Gb("好。"));
  EXPECT_EQ(s.Call().status, ZHG_S_NO_INPUT);
  EXPECT_EQ(s.instance->state, zhg::StateWorking);
  e2e::Delivery d = s.Call();
  ASSERT_EQ(d.status, ZHG_OK);
  EXPECT_NE(d.text.find("ni3hao3"), std::string::npos) << e2e::Show(d.text);
}

TEST(ProcessFlowTest, EndOfInputLeavesTheInstanceReadyForNewInput) {
  e2e::Session s;
  s.host.reader.Data(Gb("好。")).End();
  std::vector<e2e::Delivery> first = s.Run();
  ASSERT_EQ(e2e::Segments(first).size(), 1u);
  EXPECT_EQ(first.back().status, ZHG_S_INPUT_END);
  EXPECT_EQ(s.instance->state, zhg::StateReady);
  EXPECT_EQ(s.instance->tokens.head, nullptr);

  s.host.reader.Data(Gb("人。")).End();
  std::vector<e2e::Delivery> second = s.Run();
  ASSERT_EQ(e2e::Segments(second).size(), 1u);
  EXPECT_NE(second[0].text.find("ren2"), std::string::npos) << e2e::Show(second[0].text);
  EXPECT_EQ(second.back().status, ZHG_S_INPUT_END);
  EXPECT_TRUE(s.problems.empty()) << s.problems.front();
}

TEST(ProcessFlowTest, PreprocessorSwitchHandsTheRestBackAndEndsTheWork) {
  e2e::Session s;
  s.host.reader.Data(Gb("你好") + "\x1b%other" + Gb(" 剩下的。"));
  std::vector<e2e::Delivery> run;
  for (int i = 0; i < 10; ++i) {
    run.push_back(s.Call());
    if (run.back().status != ZHG_OK) break;
    if (!run.back().records.empty() && (run.back().records[0].value & 0xFF) == 2) break;
  }
  const e2e::Delivery& last = run.back();
  ASSERT_EQ(last.status, ZHG_OK) << e2e::Report(run);
  EXPECT_EQ(last.text, "other");
  EXPECT_EQ(s.instance->state, zhg::StateReady);
  EXPECT_EQ(s.instance->tokens.head, nullptr);
  EXPECT_EQ(s.instance->expandedText, nullptr);
  ASSERT_EQ(s.host.unreadCalls.size(), 1u);
  EXPECT_EQ(s.host.unreadCalls[0].bytes, Gb(" 剩下的。"));
  std::string all;
  for (const e2e::Delivery& d : run) all += d.text;
  EXPECT_NE(all.find("ni3hao3"), std::string::npos) << e2e::Report(run);
}

// Tokens whose text is missing are never handed to segment selection: the
// step fails and the tokens are released.
TEST(ProcessFlowTest, TokensWithoutTextAreDroppedNotEmitted) {
  e2e::Session s;
  s.instance->state = zhg::StateWorking;
  ASSERT_EQ(zhg::AppendToken(&s.instance->tokens, s.heap.handle(), zhg::TkUnitStart, 0, 0, 0, 4, 0),
            0);
  ASSERT_EQ(zhg::AppendToken(&s.instance->tokens, s.heap.handle(), zhg::TkRate, 0, 0, 2, 0, 5), 0);
  EXPECT_EQ(s.Call().status, ZHG_E_FAILED);
  EXPECT_EQ(s.instance->tokens.head, nullptr);
  s.host.reader.Data(Gb("好。"));
  e2e::Delivery d = s.Call();
  EXPECT_NE(d.text.find("hao3"), std::string::npos) << e2e::Show(d.text);
}

// A failure while preparing the buffers keeps the instance working with its
// pending text: the next call delivers what the failed call would have.
TEST(ProcessFlowTest, BufferFailureKeepsThePendingText) {
  auto script = [](e2e::Session& s) {
    ParamValue p{ZHG_PARAM_READING_MODE, 3, 0};
    zhg::SetParam(s.instance, &p);
    s.host.reader.Data(Gb("中文的句子有很多词。"));
  };
  e2e::Session reference;
  script(reference);
  std::vector<e2e::Delivery> expected = reference.Run();
  ASSERT_GE(e2e::Segments(expected).size(), 3u);

  e2e::Session s;
  script(s);
  ASSERT_EQ(s.Call().status, ZHG_OK);
  uint16_t emitPos = s.instance->emitPos;
  ASSERT_EQ(zhg::RemoveBuffer(&s.buffers, ZHG_BUFFER_ANNOTATION), ZHG_OK);
  s.heap.FailNth(1);
  EXPECT_EQ(s.Call().status, ZHG_E_FAILED);
  s.heap.NeverFail();
  EXPECT_EQ(s.instance->state, zhg::StateWorking);
  EXPECT_EQ(s.instance->emitPos, emitPos);
  e2e::Delivery next = s.Call();
  EXPECT_EQ(next.text, expected[1].text);
  EXPECT_EQ(next.records.size(), expected[1].records.size());
}

}  // namespace

namespace {

// Expansion that does not fit the 16-bit text positions. A unit whose
// expanders would pass the limit fails once, is dropped, and the input goes
// on with the next unit; spelled reading that would pass it stops spelling
// at the limit and the unit goes out whole.
TEST(ProcessLimitsTest, ExpansionBeyondSixteenBitPositions) {
  struct Case {
    const char* name;
    std::string unit;
    int failures;
  };
  std::string spelled = "\x1b\\SPELL=ON\\";
  for (int i = 0; i < 5000; ++i) spelled += Gb("庄");
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "a ";
  const Case cases[] = {
      {"words with long host readings", words + ".", 1},
      {"spelled characters", spelled + "\x1b\\SPELL=OFF\\" + Gb("。"), 0},
  };
  for (const Case& c : cases) {
    e2e::Session s;
    s.host.dictionary.Add("a", std::string(50, 'x') + "1");
    s.host.reader.Data(c.unit + Gb("好。"));
    std::vector<e2e::Delivery> run = s.Run(1000);
    EXPECT_TRUE(s.problems.empty()) << c.name << ": " << s.problems.front();
    int failed = 0;
    for (const e2e::Delivery& d : run) failed += d.status == ZHG_E_FAILED;
    EXPECT_EQ(failed, c.failures) << c.name;
    std::vector<e2e::Delivery> segments = e2e::Segments(run);
    ASSERT_FALSE(segments.empty()) << c.name;
    EXPECT_NE(segments.back().text.find("hao3"), std::string::npos) << c.name;
    EXPECT_EQ(run.back().status, ZHG_S_INPUT_END) << c.name;
    if (c.failures == 0) {
      // Every character of the unit reached the host: count its readings.
      std::string all = e2e::ConsumedText(run);
      size_t readings = 0;
      for (size_t at = all.find("zhuang1"); at != std::string::npos; at = all.find("zhuang1", at + 1)) {
        ++readings;
      }
      EXPECT_GE(readings, 5000u) << c.name;
    }
  }
}

}  // namespace
