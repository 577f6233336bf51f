// The system check in a child of the program: the findings survive the trip
// through the child's output, the real program answers as the check does
// here, and a child that cannot answer gives an unknown finding.
#include "system_check_child.h"

#include <gtest/gtest.h>

namespace sonavel::startup {
namespace {

using platform::host::Finding;
using platform::probe::Status;

TEST(SystemCheckChild, FindingsSurviveTheChildsOutput) {
  const std::vector<Finding> cases = {
      {.Component = "AAC decoder", .Important = true, .Result = {.Status = Status::kOk}},
      {.Component = "AAC decoder",
       .Important = true,
       .Result = {.Status = Status::kMissing,
                  .Hint = {.System = "Debian GNU/Linux 12 (bookworm)",
                           .Command = "sudo apt install gstreamer1.0-libav",
                           .Text = "Install \"the decoders\" and restart.",
                           .VerifyInQA = true,
                           .NeedsRestart = true},
                  .Err = base::Errorf("probe: no AAC decoder")}},
      {.Component = "Desktop portal",
       .Important = false,
       .Result = {.Status = Status::kUnknown, .Err = base::Errorf("context deadline exceeded")}},
  };
  const std::vector<Finding> back = parseFindings(formatFindings(cases));
  ASSERT_EQ(back.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(back[i].Component, cases[i].Component);
    EXPECT_EQ(back[i].Important, cases[i].Important);
    EXPECT_EQ(back[i].Result.Status, cases[i].Result.Status);
    EXPECT_EQ(back[i].Result.Hint, cases[i].Result.Hint);
    EXPECT_EQ(back[i].Result.Err.Text(), cases[i].Result.Err.Text());
    EXPECT_EQ(bool(back[i].Result.Err), bool(cases[i].Result.Err));
  }
  for (std::string_view bad : {"", "not json", "{}", "[{\"status\": 0}]", "[1, \"x\"]"}) {
    EXPECT_TRUE(parseFindings(bad).empty()) << bad;
  }
  // A status out of range is not taken for an answer.
  auto odd = parseFindings(R"([{"component": "AAC decoder", "status": 7}])");
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].Result.Status, Status::kUnknown);
}

TEST(SystemCheckChild, TheProgramsChildAnswersForTheAACDecoder) {
  const std::vector<Finding> got = systemCheckInChild(SONAVEL_PROGRAM, base::Context::Background());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Component, "AAC decoder");
  EXPECT_TRUE(got[0].Important);
  // The child's own 500 ms bound may pass on a loaded machine; either way
  // the answer is one the check itself gives, never the parent's fallback.
  EXPECT_EQ(got[0].Result.Err.Text().find("system check:"), std::string::npos)
      << got[0].Result.Err.Text();
}

TEST(SystemCheckChild, AChildThatCannotAnswerGivesAnUnknownFinding) {
  for (const char* exe : {"/bin/false", "/bin/echo", "/nonexistent/sonavel"}) {
    SCOPED_TRACE(exe);
    const std::vector<Finding> got = systemCheckInChild(exe, base::Context::Background());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Component, "AAC decoder");
    EXPECT_TRUE(got[0].Important);
    EXPECT_EQ(got[0].Result.Status, Status::kUnknown);
    EXPECT_TRUE(got[0].Result.Err);
  }
}

}  // namespace
}  // namespace sonavel::startup
