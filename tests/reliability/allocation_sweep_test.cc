// Allocation failure at every point, in two forms: the k-th heap request
// after Open fails once, and every request from the k-th on fails. Over
// varied inputs (every text class, host records, pieces with pauses, host
// answers good and bad, long text) each Process call must answer with a
// documented status, the delivered text must stay the pending text with
// tags, and afterwards the instance must still be usable: finished and fed
// again, reset and fed again, or closed at once (while the heap still
// fails); nothing may leak. Open itself is swept the same way.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/buffer_set.h"
#include "frame/instance.h"
#include "session.h"

namespace {

using testhost::Gb;
using testhost::NewHostRecord;

struct Input {
  const char* name;
  e2e::Options options;
  std::function<void(e2e::Session&)> script;
};

// Names the case in messages (the record's padding is not for printing).
void PrintTo(const Input& input, std::ostream* os) { *os << input.name; }

std::string Repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

std::vector<Input> Inputs() {
  e2e::Options records;
  records.inputMode = 1;
  records.allRecords = true;
  e2e::Options lines;
  lines.readingMode = 4;
  e2e::Options phrases;
  phrases.readingMode = 2;
  return {
      {"classes", {}, [](e2e::Session& s) {
         s.host.dictionary.Add(Gb("中国"), "zhong1guo2");
         s.host.reader.Data(Gb("中国人说：“你好，ABC 123！”") + "a.b@example.com " +
                            Gb("ㄅㄚˇ ３７度。") + "\x1b/Caf\xe9 au lait.\x1b/" +
                            "\x1b[te]" + Gb("汉字") + "\x1b[\\te]" + "\x1b/+x y\x1b/+" +
                            Gb("完。"));
       }},
      {"controls", {}, [](e2e::Session& s) {
         s.host.reader.Data("\x1bR5" + Gb("你好") + "\x1b\\PAU=20\\" + "\x1bN7" +
                            "\x1b\\PRN=yin2hang2\\" + Gb("银行") + "\x1b\\SPELL=ON\\" +
                            Gb("学习") + "\x1b\\SPELL=OFF\\" + "\x1b\\MRK=3\\" + Gb("。"));
       }},
      {"hostile_dictionary", {}, [](e2e::Session& s) {
         s.host.dictionary.AddRaw(Gb("你好"), "\x11/>ni3\x10hao3\x11<>");
         s.host.dictionary.AddRaw(Gb("世界"), std::string("\x11/>shi4\0jie4\x11<>", 16));
         s.host.dictionary.AddRaw(Gb("今天"), "\x11/>" + std::string(1000, 'a'), 0, 1003);
         s.host.dictionary.AddRaw("ABC", "\x11/>ei1bi1xi1\x11<>", 0, 0x10000 + 12);
         s.host.dictionary.AddRaw(Gb("学校"), "xx", 0, 0xFFFFFFFF);
         s.host.reader.Data(Gb("你好世界，今天ABC在学校。"));
       }},
      {"host_records", records, [](e2e::Session& s) {
         s.host.reader.Data(Gb("第一句话。"), {NewHostRecord(s.heap, 7, 1000, 4, 2, 0, 11),
                                           NewHostRecord(s.heap, 64, 1010, 0, 9, 0, 22)});
         s.host.reader.Pause();
         s.host.reader.Data(Gb("第二句。"), {NewHostRecord(s.heap, 5, 1020, 2, 14, 0, 33)});
       }},
      {"pieces_and_pauses", {}, [](e2e::Session& s) {
         s.host.reader.MaxPiece(5);
         s.host.reader.Data(Gb("我们今天")).Pause().Data(Gb("在学校，") + "\x1b\\SPD=")
             .Pause(0x171).Data("50\\" + Gb("学习中文。"));
       }},
      {"lines", lines, [](e2e::Session& s) {
         s.host.reader.Data(Gb("第一行文字\n第二行，有逗号\n\n第三行") + "\x1b" "e" + Gb("完"));
       }},
      {"phrases", phrases, [](e2e::Session& s) {
         s.host.reader.Data(Gb(Repeat("我们今天在学校学习，中文和数学；", 12) + "。"));
       }},
      {"long_unpunctuated", {}, [](e2e::Session& s) {
         s.host.reader.Data(Gb(Repeat("我们今天在学校学习中文和数学", 40)));
       }},
      {"long_match", {}, [](e2e::Session& s) {
         s.host.reader.Data(std::string(3000, 'x') + Gb("。好"));  // grows the scan buffer
       }},
      {"host_buffers", {}, [](e2e::Session& s) {
         // Buffers the host made too small, to be resized.
         zhg::CreateBuffer(&s.buffers, ZHG_BUFFER_TEXT, 8);
         zhg::CreateBuffer(&s.buffers, ZHG_BUFFER_RECORDS, 1);
         s.host.reader.Data(Gb("你好，") + "\x1b\\MRK=1\\" + Gb("世界。"));
       }},
      {"switch", {}, [](e2e::Session& s) {
         s.host.reader.Data(Gb("你好，") + "x@y.com" + Gb("。再见") + "\x1b%other" + Gb("剩下"));
       }},
  };
}

bool Documented(uint32_t s) {
  return s == ZHG_OK || s == ZHG_S_NO_INPUT || s == ZHG_S_INPUT_END || s == ZHG_S_RECORDS_DONE ||
         s == ZHG_E_FAILED;
}

bool Ended(uint32_t s) { return s == ZHG_S_INPUT_END || s == ZHG_S_RECORDS_DONE; }

// Feeds a fresh sentence and expects it back in one segment.
void ExpectUsable(e2e::Session& s, const std::string& where) {
  s.host.reader.Data(Gb("好。"));
  std::vector<e2e::Delivery> after = s.Run(10);
  std::vector<e2e::Delivery> segments = e2e::Segments(after);
  ASSERT_EQ(segments.size(), 1u) << where << ":\n" << e2e::Report(after);
  EXPECT_NE(segments[0].text.find("hao3"), std::string::npos) << where << ":\n" << e2e::Report(after);
}

// The host drops the text it has not yet handed over, and with it its own
// records that the module never received.
void DropHostText(e2e::Session& s) {
  while (!s.host.reader.Exhausted()) {
    uint8_t bytes[1024];
    uint32_t slot = sizeof bytes;
    HostRecord* records = nullptr;
    s.host.reader.Read(&slot, bytes, &records);
    while (records != nullptr) {
      HostRecord* next = records->next;
      s.heap.Free(records);
      records = next;
    }
  }
}

enum class Finale { kFinishAndReuse, kResetAndReuse, kCloseAtOnce };

class AllocationSweep : public testing::TestWithParam<Input> {
 protected:
  // Requests the reference run makes after Open.
  uint64_t ReferenceRequests() {
    e2e::Session reference(GetParam().options);
    GetParam().script(reference);
    uint64_t before = reference.heap.requests();
    std::vector<e2e::Delivery> run = reference.Run();
    EXPECT_TRUE(reference.problems.empty()) << reference.problems.front();
    EXPECT_TRUE(!run.empty() && Ended(run.back().status));
    calls_ = run.size();
    return reference.heap.requests() - before;
  }

  void Sweep(bool failFromK) {
    const uint64_t requests = ReferenceRequests();
    ASSERT_GT(requests, 0u);
    for (uint64_t k = 1; k <= requests + 1; ++k) {
      const Finale finale = static_cast<Finale>(k % 3);
      const std::string where = std::string(failFromK ? "from " : "only ") + std::to_string(k) +
                                " of " + std::to_string(requests) + ", finale " +
                                std::to_string(k % 3);
      e2e::Session s(GetParam().options);
      ASSERT_EQ(s.openStatus, ZHG_OK);
      GetParam().script(s);
      if (failFromK) {
        s.heap.FailFrom(k);
      } else {
        s.heap.FailNth(k);
      }
      // A bounded number of calls under failure: with every request failing
      // the input cannot end, but every answer must be a documented one.
      std::vector<e2e::Delivery> run;
      for (size_t i = 0; i < calls_ + 20; ++i) {
        run.push_back(s.Call());
        ASSERT_TRUE(Documented(run.back().status))
            << where << ": status " << std::hex << run.back().status;
        if (Ended(run.back().status)) break;
      }
      EXPECT_TRUE(s.problems.empty()) << where << ": " << s.problems.front();
      if (finale == Finale::kCloseAtOnce) {
        EXPECT_EQ(s.CloseInstance(), ZHG_OK) << where;  // the heap may still be failing
        DropHostText(s);
      } else {
        s.heap.NeverFail();
        if (finale == Finale::kResetAndReuse) {
          EXPECT_EQ(zhg::Reset(s.instance, 1), ZHG_OK) << where;
          DropHostText(s);
        } else if (!Ended(run.back().status)) {
          std::vector<e2e::Delivery> rest = s.Run(calls_ + 50);
          ASSERT_TRUE(Ended(rest.back().status)) << where << ":\n" << e2e::Report(rest);
        }
        ExpectUsable(s, where);
        EXPECT_TRUE(s.problems.empty()) << where << ": " << s.problems.front();
        EXPECT_EQ(s.CloseInstance(), ZHG_OK) << where;
      }
      s.heap.NeverFail();
      s.FreeBuffers();
      EXPECT_EQ(s.heap.LiveBlocks(), 0u) << where;
      EXPECT_TRUE(s.heap.errors().empty()) << where << ": " << s.heap.errors().front();
    }
  }

  size_t calls_ = 0;
};

TEST_P(AllocationSweep, EachRequestFailingOnce) { Sweep(false); }

TEST_P(AllocationSweep, EveryRequestFailingFromTheKth) { Sweep(true); }

INSTANTIATE_TEST_SUITE_P(Inputs, AllocationSweep, testing::ValuesIn(Inputs()),
                         [](const testing::TestParamInfo<Input>& info) {
                           return std::string(info.param.name);
                         });

// Open: every request failing in turn gives the creation failure and leaves
// nothing behind; past the last one it succeeds.
TEST(OpenSweep, EachRequestFailingInTurn) {
  testhost::TestHost host;
  InputDescriptor descriptor = host.Descriptor(0, true, true);
  uint64_t requests = 0;
  {
    testhost::TestHeap heap;
    PreprocessorInstance* instance = nullptr;
    ASSERT_EQ(zhg::Open(heap.handle(), 0, &descriptor, host.Context(), &instance), ZHG_OK);
    requests = heap.requests();
    ASSERT_EQ(zhg::Close(instance), ZHG_OK);
  }
  ASSERT_GT(requests, 0u);
  for (bool from : {false, true}) {
    for (uint64_t k = 1; k <= requests; ++k) {
      testhost::TestHeap heap;
      if (from) {
        heap.FailFrom(k);
      } else {
        heap.FailNth(k);
      }
      PreprocessorInstance* instance = nullptr;
      EXPECT_EQ(zhg::Open(heap.handle(), 0, &descriptor, host.Context(), &instance), ZHG_E_FAILED)
          << "k " << k;
      EXPECT_EQ(heap.LiveBlocks(), 0u) << "k " << k;
      EXPECT_TRUE(heap.errors().empty()) << "k " << k;
    }
  }
}

}  // namespace
