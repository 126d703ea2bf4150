// Allocation failure at every point of a run: for each k, the k-th request
// to the heap after Open fails once. Every call must answer with a known
// status, the delivered text must stay the pending text with tags, the run
// must still reach the end of the input, the instance must take new input
// afterwards, and nothing may leak.
#include <gtest/gtest.h>

#include "session.h"

namespace {

using testhost::Gb;
using testhost::NewHostRecord;

struct Input {
  const char* name;
  e2e::Options options;
  void (*script)(e2e::Session&);
};

void Mixed(e2e::Session& s) {
  s.host.dictionary.Add(Gb("中国"), "zhong1guo2");
  s.host.reader.Data(Gb("中国人说：“你好，ABC 123！”") + "\x1bR5" + Gb("今天３７度。") +
                     "\x1b\\SPELL=ON\\" + Gb("好") + "\x1b\\SPELL=OFF\\" + Gb("。") +
                     "\x1b/Caf\xe9 au lait. Ok.\x1b/" + "\x1b" "B3" + Gb("完。"));
}

void HostRecords(e2e::Session& s) {
  std::string text = Gb("第一句。第二句话。");
  s.host.reader.Data(text, {NewHostRecord(s.heap, 1, 100, 4, 2, 0, 7),
                            NewHostRecord(s.heap, 64, 200, 0, 10, 0, 9)});
}

void Switch(e2e::Session& s) {
  s.host.reader.Data(Gb("你好，") + "x@y.com" + Gb("。再见") + "\x1b%other" + Gb("剩下"));
}

void LongParagraph(e2e::Session& s) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += Gb("我们今天学习，");
  s.host.reader.Data(text + Gb("。"));
}

bool KnownStatus(uint32_t s) {
  return s == ZHG_OK || s == ZHG_S_NO_INPUT || s == ZHG_S_INPUT_END || s == ZHG_S_RECORDS_DONE ||
         s == ZHG_E_FAILED;
}

void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

class FailureTest : public testing::TestWithParam<Input> {};

TEST_P(FailureTest, EveryAllocationFailingOnceLeavesAUsableInstance) {
  const Input& input = GetParam();
  uint64_t requests = 0;
  {
    e2e::Session reference(input.options);
    input.script(reference);
    uint64_t before = reference.heap.requests();
    reference.Run();
    requests = reference.heap.requests() - before;
    ASSERT_TRUE(reference.problems.empty()) << reference.problems.front();
  }
  ASSERT_GT(requests, 0u);
  uint64_t failedCalls = 0;
  for (uint64_t k = 1; k <= requests; ++k) {
    e2e::Session s(input.options);
    input.script(s);
    s.heap.FailNth(k);
    std::vector<e2e::Delivery> run = s.Run(1000);
    s.heap.NeverFail();
    for (const e2e::Delivery& d : run) {
      EXPECT_TRUE(KnownStatus(d.status)) << "k " << k << ": status " << std::hex << d.status;
      if (d.status == ZHG_E_FAILED) ++failedCalls;
    }
    EXPECT_TRUE(s.problems.empty()) << "k " << k << ": " << s.problems.front();
    ASSERT_TRUE(!run.empty() && (run.back().status == ZHG_S_INPUT_END ||
                                 run.back().status == ZHG_S_RECORDS_DONE))
        << "k " << k << ":\n" << e2e::Report(run);

    s.host.reader.Data(Gb("好。"));
    std::vector<e2e::Delivery> after = s.Run(10);
    std::vector<e2e::Delivery> segments = e2e::Segments(after);
    ASSERT_EQ(segments.size(), 1u) << "k " << k << ":\n" << e2e::Report(after);
    EXPECT_NE(segments[0].text.find("hao3"), std::string::npos) << "k " << k;

    EXPECT_EQ(s.CloseInstance(), ZHG_OK);
    s.FreeBuffers();
    EXPECT_EQ(s.heap.LiveBlocks(), 0u) << "k " << k;
    EXPECT_TRUE(s.heap.errors().empty()) << "k " << k << ": " << s.heap.errors().front();
  }
  // The sweep reached the places where a failure is reported.
  EXPECT_GT(failedCalls, 0u);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FailureTest,
                         testing::Values(Input{"mixed", {}, Mixed},
                                         Input{"host_records", {1, true, 0, true}, HostRecords},
                                         Input{"switch", {}, Switch},
                                         Input{"long_paragraph", {}, LongParagraph}),
                         [](const testing::TestParamInfo<Input>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

namespace {

// What follows a failed call: a failure before the chunk was expanded keeps
// the input in place and the next call delivers the same segment; a failed
// expansion drops its chunk (reported by the failure) and the next call
// delivers the following chunk. Both happen over the sweep, and nothing is
// delivered twice.
TEST(FailureRecoveryTest, AFailedExpansionDropsItsChunkAndTheInputGoesOn) {
  auto script = [](e2e::Session& s) { s.host.reader.Data(Gb("你好世界。再见。")); };
  std::vector<std::string> expected;
  {
    e2e::Session reference;
    script(reference);
    for (const e2e::Delivery& d : e2e::Segments(reference.Run())) expected.push_back(d.text);
    ASSERT_EQ(expected.size(), 2u);
  }
  int retried = 0;
  int dropped = 0;
  for (uint64_t k = 1;; ++k) {
    e2e::Session s;
    script(s);
    uint64_t before = s.heap.failures();
    s.heap.FailNth(k);
    e2e::Delivery first = s.Call();
    s.heap.NeverFail();
    if (s.heap.failures() == before) break;  // the call needed fewer than k allocations
    if (first.status != ZHG_E_FAILED) continue;
    std::vector<std::string> rest;
    for (const e2e::Delivery& d : e2e::Segments(s.Run())) rest.push_back(d.text);
    if (rest == expected) {
      ++retried;
    } else {
      EXPECT_EQ(rest, std::vector<std::string>{expected[1]}) << "k " << k;
      ++dropped;
    }
  }
  EXPECT_GT(retried, 0);
  EXPECT_GT(dropped, 0);
}

}  // namespace
