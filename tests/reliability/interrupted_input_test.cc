// Input that stops inside a control sequence, a Western region or a
// verbatim region, and is then dropped (host Reset while the input is
// suspended, or the end of the input): the next input is read afresh, not
// swallowed by the open sequence or read in the wrong class.
#include <gtest/gtest.h>

#include "frame/instance.h"
#include "session.h"

namespace {

using testhost::Gb;

TEST(InterruptedInputTest, NextInputStartsInRunningText) {
  const struct {
    const char* name;
    std::string start;
  } cases[] = {
      {"escape", "\x1b"},
      {"tag", "\x1b\\PAU="},
      {"western region", "\x1b/Caf"},
      {"verbatim plus", "\x1b/+abc"},
      {"verbatim tilde", "\x1b/~abc"},
      {"verbatim block", "\x1b[te]abc"},
      {"sentence end", Gb("你好。")},
  };
  for (const auto& c : cases) {
    for (bool reset : {true, false}) {
      const std::string where = std::string(c.name) + (reset ? ", reset" : ", input end");
      e2e::Session s;
      if (reset) {
        s.host.reader.Data(c.start).Pause();
        for (uint32_t status = 0; status != ZHG_S_NO_INPUT;) status = s.Call().status;
        ASSERT_EQ(zhg::Reset(s.instance, 0), ZHG_OK) << where;
      } else {
        s.host.reader.Data(c.start);
        s.Run(20);
      }
      s.host.reader.Data(Gb("好。"));
      std::vector<e2e::Delivery> run = s.Run(20);
      EXPECT_TRUE(s.problems.empty()) << where << ": " << s.problems.front();
      std::vector<e2e::Delivery> segments = e2e::Segments(run);
      ASSERT_FALSE(segments.empty()) << where << ": the new input was swallowed";
      EXPECT_NE(segments.back().text.find("\x10hao3\x11"), std::string::npos)
          << where << ":\n" << e2e::Report(run);
    }
  }
}

// Line reading mode is the instance's setting: a reset keeps it.
TEST(InterruptedInputTest, ResetKeepsLineMode) {
  e2e::Options options;
  options.readingMode = 4;
  e2e::Session s(options);
  s.host.reader.Data("\x1b/Caf").Pause();
  for (uint32_t status = 0; status != ZHG_S_NO_INPUT;) status = s.Call().status;
  ASSERT_EQ(zhg::Reset(s.instance, 0), ZHG_OK);
  s.host.reader.Data(Gb("第一行\n第二行\n"));
  std::vector<e2e::Delivery> segments = e2e::Segments(s.Run(20));
  ASSERT_EQ(segments.size(), 2u) << "one segment per line";
  EXPECT_NE(segments[0].text.find("di4yi1hang2"), std::string::npos) << e2e::Show(segments[0].text);
}

}  // namespace
