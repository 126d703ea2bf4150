// Golden end-to-end cases: every case file in cases/ is run through Open,
// Process and Close, and the report of all Process calls is compared with
// the case's .golden file. ZHG_UPDATE_GOLDEN=1 rewrites the golden files
// (review every diff before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "case_file.h"
#include "session.h"

namespace {

const std::string kCaseDir = ZHG_E2E_CASE_DIR;

bool UpdateGolden() {
  const char* v = std::getenv("ZHG_UPDATE_GOLDEN");
  return v != nullptr && v[0] == '1';
}

e2e::CaseFile LoadCase(const std::string& name) {
  e2e::CaseFile c;
  std::string error;
  if (!e2e::ParseCase(name, e2e::ReadFile(kCaseDir + "/" + name + ".case"), &c, &error)) {
    ADD_FAILURE() << name << ": " << error;
  }
  return c;
}

class GoldenTest : public testing::TestWithParam<std::string> {};

TEST_P(GoldenTest, MatchesReviewedOutput) {
  e2e::CaseFile c = LoadCase(GetParam());
  std::string report;
  {
    e2e::Session session(c.options);
    ASSERT_EQ(session.openStatus, ZHG_OK);
    e2e::Script(c, &session);
    report = e2e::Report(session.Run());
    for (const auto& call : session.host.unreadCalls) {
      report += "unread " + std::to_string(call.count) + ": " + e2e::Show(call.bytes) + "\n";
    }
    EXPECT_TRUE(session.problems.empty()) << session.problems.front();
    EXPECT_TRUE(session.host.reader.Exhausted());
    EXPECT_EQ(session.CloseInstance(), ZHG_OK);
    session.FreeBuffers();
    EXPECT_EQ(session.heap.LiveBlocks(), 0u);
    EXPECT_TRUE(session.heap.errors().empty());
  }
  std::string path = kCaseDir + "/" + c.name + ".golden";
  if (UpdateGolden()) {
    e2e::WriteFile(path, report);
    return;
  }
  std::string expected = e2e::ReadFile(path);
  EXPECT_EQ(report, expected) << "case " << c.name;
}

// The same input whole, byte by byte, and in random pieces with pauses in
// between gives the same calls, apart from the pauses (and up to a
// preprocessor switch).
TEST_P(GoldenTest, DeliveryDoesNotDependOnThePieces) {
  e2e::CaseFile c = LoadCase(GetParam());
  auto run = [&](uint32_t maxPiece, std::mt19937* random) {
    e2e::Session session(c.options);
    e2e::Script(c, &session, random);
    session.host.reader.MaxPiece(maxPiece);
    std::vector<e2e::Delivery> calls;
    for (const e2e::Delivery& d : session.Run()) {
      if (d.status != ZHG_S_NO_INPUT) calls.push_back(d);
      // After a preprocessor switch the rest of the input is no longer
      // ours; how much of it the host still holds depends on the pieces.
      if (!d.records.empty() && (d.records[0].value & 0xFF) == 2) break;
    }
    EXPECT_TRUE(session.problems.empty()) << session.problems.front();
    return e2e::Report(calls);
  };
  std::string whole = run(1024, nullptr);
  EXPECT_EQ(run(1, nullptr), whole) << "byte by byte: " << c.name;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 random(seed);
    EXPECT_EQ(run(1024, &random), whole) << "random pieces, seed " << seed << ": " << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, testing::ValuesIn(e2e::ListCases(kCaseDir)),
                         [](const testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
