/*
 * Checks the playback vocabulary, the conversion of errors into failure records and the limits on
 * playback speed. Table tests print the input or name of a failing row, so one wrong row does not
 * hide the others. The error tests build plain, wrapped and nested errors and compare what
 * classify makes of them.
 */
#include "playback/types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/context.h"
#include "decode/decoder.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"

namespace sonavel::playback {
namespace {

using ::sonavel::testing::ErrorIs;

TEST(Vocabulary, KindAndActionOfCodes) {
  struct Case {
    const char* code;
    ErrorKind kind;
    Action action;
  };
  // Kind does not decide action: offlineMode and networkUnavailable are both kNetwork, yet only
  // the second offers a retry. The last row differs from serverError only in its first letter and
  // expects kNetwork with kRetry, not kNone.
  for (Case c : std::vector<Case>{
           {"", ErrorKind::kNone, Action::kNone},
           {"offlineMode", ErrorKind::kNetwork, Action::kNone},
           {"stationRemoved", ErrorKind::kNotFound, Action::kReportProblem},
           {"invalidInput", ErrorKind::kNotFound, Action::kChangeAddress},
           {"accessDenied", ErrorKind::kForbidden, Action::kRetry},
           {"regionUnavailable", ErrorKind::kForbidden, Action::kFindSimilar},
           {"codecMissing", ErrorKind::kFormat, Action::kCheckSystem},
           {"unsupportedFormat", ErrorKind::kFormat, Action::kOtherStream},
           {"bufferStorageUnavailable", ErrorKind::kFormat, Action::kGoLive},
           {"connectionTimeout", ErrorKind::kTimeout, Action::kRetry},
           {"outputUnavailable", ErrorKind::kServer, Action::kRetry},
           {"connectionFailed", ErrorKind::kNetwork, Action::kRetry},
           {"networkUnavailable", ErrorKind::kNetwork, Action::kRetry},
           {"ServerError", ErrorKind::kNetwork, Action::kRetry},  // case-sensitive
       }) {
    EXPECT_EQ(KindOf(c.code), c.kind) << c.code;
    EXPECT_EQ(ActionOf(c.code), c.action) << c.code;
  }
}

TEST(Vocabulary, TextForms) {
  EXPECT_EQ(String(Stage::kPausedDisconnected), "pausedDisconnected");
  EXPECT_EQ(String(State::kBuffering), "buffering");
  EXPECT_EQ(String(State::kFailed), "failed");
  EXPECT_EQ(String(Action::kGoLive), "goLive");
  EXPECT_EQ(String(ErrorKind::kNotFound), "notFound");
  EXPECT_EQ(String(ContentKind::kLanChannel), "lanChannel");
  // The absent reason is an empty string, not the word "none".
  EXPECT_EQ(String(SaveReason::kNone), "");
  EXPECT_EQ(String(SaveReason::kSleep), "sleep");
}

TEST(SourceError, TextAndClassification) {
  base::Error e = MakeSourceError({.Code = "serverError",
                                   .Status = 503,
                                   .Retry = true,
                                   .RetryAfter = std::chrono::seconds(45)});
  // The status appears only when set: 503 is shown here, while the next error leaves Status out
  // and its text ends at the code.
  EXPECT_EQ(e.Text(), "playback: source failed: serverError (503)");
  EXPECT_EQ(MakeSourceError({.Code = "serverError"}).Text(),
            "playback: source failed: serverError");
  // Wrapping must not hide the source error: its code, retry flag, status and delay all come
  // through.
  failure f = classify(base::Errorf("wrapped: {}", e));
  EXPECT_EQ(f, (failure{"serverError", true, 503, std::chrono::seconds(45)}));

  // The cause stays reachable.
  base::Error cause = base::Error::New("lanclient: audio file changed on the server");
  base::Error withCause =
      MakeSourceError({.Code = "connectionFailed", .Retry = true, .Err = cause});
  EXPECT_EQ(base::As<SourceError>(withCause)->Err.Text(), cause.Text());
}

TEST(Classify, Table) {
  struct Case {
    const char* name;
    base::Error err;
    failure want;
  };
  // ErrCorrupt alone gives a retryable internalDecoderFailure. The last row wraps it together with
  // an accessDenied source error, and the source error wins although it comes second in the text.
  std::vector<Case> cases = {
      {"codec missing", base::Errorf("{}: aac", decode::ErrCodecMissing), {"codecMissing", false}},
      {"corrupt MP3",
       base::Errorf("{}: mp3: bad", decode::ErrCorrupt),
       {"internalDecoderFailure", true}},
      {"unsupported media is codec missing", UnsupportedEpisodeMedia(), {"codecMissing", false}},
      {"cancelled", base::ErrCanceled, {"canceled", false}},
      {"offline", netgate::ErrOffline, {"offlineMode", false}},
      {"source error first",
       base::Errorf("{}: {}", decode::ErrCorrupt,
                    MakeSourceError({.Code = "accessDenied", .Status = 403})),
       {"accessDenied", false, 403}},
  };
  for (const Case& c : cases) EXPECT_EQ(classify(c.err), c.want) << c.name;
  // One error answers to two checks: it matches its own sentinel here and classifies as
  // codecMissing in the table.
  EXPECT_THAT(UnsupportedEpisodeMedia(), ErrorIs(ErrUnsupportedEpisodeMedia));
  EXPECT_EQ(UnsupportedEpisodeMedia().Text(),
            "playback: unsupported episode media: decode: codec_missing");
}

TEST(SnapRate, Table) {
  struct Case {
    double in, want;
  };
  // NaN compares false with every number, so a range check alone would not catch it. Values
  // outside 0.5 to 3.0 go to the nearer end, and the result switches from 1.4 to 1.5 between 1.42
  // and 1.43.
  for (Case c : std::vector<Case>{{NAN, 1.0},
                                  {0.1, 0.5},
                                  {9, 3.0},
                                  {1.43, 1.5},
                                  {1.42, 1.4},
                                  {1.25, 1.3},
                                  {2.5, 2.5},
                                  {-1, 0.5},
                                  {2.74, 2.7},
                                  {1.0, 1.0}}) {
    EXPECT_DOUBLE_EQ(SnapRate(c.in), c.want) << c.in;
  }
  // ClampRate limits without snapping, so 1.43 stays where SnapRate gives 1.5.
  EXPECT_DOUBLE_EQ(ClampRate(1.43), 1.43);
  EXPECT_DOUBLE_EQ(ClampRate(NAN), 1.0);
}

}  // namespace
}  // namespace sonavel::playback
