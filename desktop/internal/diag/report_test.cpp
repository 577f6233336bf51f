/*
 * Feeds small, fixed inputs to the report functions and compares the resulting text, archive and
 * file name. Stamp gives events a fixed time and session, and Manual a complete request, so each
 * test changes only the fields it is about. Build runs BuildReport for the tests that expect
 * success, while refusals are checked on the result itself. The log test writes its own files to a
 * temporary folder, and the archive test also runs zipinfo and unzip.
 */
#include "diag/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "base/json/scan.h"
#include "base/process/process.h"
#include "diag/test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::diag {
namespace {

namespace fs = std::filesystem;
using sonavel::testing::ErrorHasText;
using sonavel::testing::ErrorIs;
using sonavel::testing::IsOk;
using sonavel::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using Time = base::timeutil::Time;

// A valid session ID of 32 lower-case hex digits. Its first eight, "01234567", are what ZipName
// and the log file names carry.
const std::string kSID = "0123456789abcdef0123456789abcdef";
const Time kT0{std::chrono::milliseconds(1738311550123)};  // 2025-01-31T08:19:10.123Z

// BuildReport keeps only events with a valid session ID, so events from the builders are stamped
// before use. `seq` also fills Mono, which lets a test tell events apart in the text.
Event Stamp(Event e, uint64_t seq = 0) {
  e.T = kT0;
  e.SID = kSID;
  e.Seq = seq;
  e.Mono = static_cast<int64_t>(seq);
  return e;
}

// The home folder is set so that scrubbing does not depend on the machine. The commit is empty and
// StationAddresses stays false, so the basic document has no commit and withholds addresses.
ReportInput Manual(std::vector<Event> events = {}) {
  return ReportInput{.Kind = "manual",
                     .CreatedAt = kT0,
                     .App = {"1.2.3", "stable", ""},
                     .System = {.OS = "linux", .Arch = "amd64", .CPUCount = 8},
                     .Events = std::move(events),
                     .Home = "/home/u1"};
}

// After a failure the expectation is recorded and an empty string returned, so the caller's checks
// run on without reading a missing value.
std::string Build(const ReportInput& in) {
  auto doc = BuildReport(in);
  EXPECT_THAT(doc, IsOk());
  return doc.has_value() ? *doc : std::string();
}

// Compares the whole document byte for byte, so a change of order, indent or separator shows up
// here. The home folder in the message becomes "~", and the crash record's State has no place in
// the document.
TEST(Report, DocumentLayout) {
  CrashRecord crash{.Type = "panic",
                    .SID = kSID,
                    .At = kT0,
                    .TaskName = "shell.worker",
                    .Message = "boom at /home/u1/x",
                    .Stack = "task 1 [running]:\nf()\n\ta.cpp:1\n",
                    .Signature = "0123456789abcdef",
                    .State = "new"};
  ReportInput in = Manual({Stamp(Power("suspend"), 1), Stamp(Power("resume"), 2)});
  in.Kind = "crash";
  // The input only borrows the record, so `crash` must outlive each Build call.
  in.Crash = &crash;
  in.Note = "It stopped.";
  in.App.Commit = "abc1234";
  in.System.Displays = {{1920, 1080, 1.25, true, true}};
  in.System.Country = "DE";
  in.System.CountrySource = "os";
  in.Dropped = 3;
  std::string want = R"({
  "schemaVersion": 1,
  "kind": "crash",
  "createdAt": "2025-01-31T08:19:10.123Z",
  "app": {
    "version": "1.2.3",
    "channel": "stable",
    "commit": "abc1234"
  },
  "system": {
    "os": "linux",
    "osVersion": "",
    "arch": "amd64",
    "locale": "",
    "runtimeVersion": "",
    "frameworkVersion": "",
    "cpuCount": 8,
    "country": "DE",
    "countrySource": "os",
    "displays": [
      {"width": 1920, "height": 1080, "scale": 1.25, "primary": true, "internal": true}
    ]
  },
  "crash": {
    "type": "panic",
    "sid": "0123456789abcdef0123456789abcdef",
    "at": "2025-01-31T08:19:10.123Z",
    "taskName": "shell.worker",
    "message": "boom at ~/x",
    "stack": "task 1 [running]:\nf()\n\ta.cpp:1\n",
    "signature": "0123456789abcdef"
  },
  "options": {
    "stationAddresses": false
  },
  "note": "It stopped.",
  "log": [
    {"t": "2025-01-31T08:19:10.123Z", "mono": 1, "seq": 1, "sid": "0123456789abcdef0123456789abcdef", "lvl": "info", "ev": "power", "attrs": {"state": "suspend"}},
    {"t": "2025-01-31T08:19:10.123Z", "mono": 2, "seq": 2, "sid": "0123456789abcdef0123456789abcdef", "lvl": "info", "ev": "power", "attrs": {"state": "resume"}}
  ],
  "logDropped": 3
}
)";
  EXPECT_EQ(Build(in), want);
  // Checks the expected text itself, so that a slip in the literal cannot settle a broken layout.
  EXPECT_THAT(base::json::Validate(want), IsOk());
  in.Events.clear();
  in.Note.clear();
  std::string empty = Build(in);
  EXPECT_THAT(empty, HasSubstr("  \"log\": [],\n  \"logDropped\": 3\n}\n"));
  EXPECT_THAT(empty, Not(HasSubstr("\"note\"")));
}

TEST(Report, Refusals) {
  ReportInput in = Manual();
  in.Kind = "crash";
  EXPECT_THAT(BuildReport(in), ErrorIs(ErrCrashNeedsRecord));
  // The kind is compared exactly: a capital letter makes it unknown, and this is reported although
  // the crash record is missing too.
  in.Kind = "Crash";
  EXPECT_THAT(BuildReport(in), ErrorIs(ErrReportKind));
  EXPECT_THAT(BuildReport(in), ErrorHasText(R"(diag: report kind "Crash")"));

  in = Manual();
  // Breaks both note rules at once, which pins the order: the e-mail address is reported, not the
  // length.
  in.Note = "write to me@mail.example.org " + std::string(600, 'x');
  EXPECT_THAT(BuildReport(in), ErrorIs(ErrNoteEmail));
  in.Note = std::string(501, 'x');
  EXPECT_THAT(BuildReport(in), ErrorIs(ErrNoteTooLong));
  // 500 is the last length accepted; 501 above is the first one refused.
  in.Note = std::string(500, 'x');
  EXPECT_THAT(BuildReport(in), IsOk());
}

TEST(Report, EventsAreCheckedCountedAndTrimmed) {
  Event badSid = Stamp(Power("resume"));
  badSid.SID = "NOT-A-SID";
  Event badKind = Stamp(Event{.Ev = "nope"});
  ReportInput in = Manual({badSid, badKind, Stamp(Power("resume"))});
  // A negative count is raised to 0. The result staying 0 also shows that the two refused events
  // are not counted as dropped.
  in.Dropped = -4;
  std::string doc = Build(in);
  // 20 lines up to the end of "options", 3 for the log with its single event, and 2 for
  // "logDropped" and the closing brace. A second event would make it 26.
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 25);  // one event line
  EXPECT_THAT(doc, HasSubstr("\"logDropped\": 0\n"));

  std::vector<Event> many;
  // One more than the limit of 5000, numbered 0 to 5000, so exactly the event with seq 0 has to
  // go.
  for (uint64_t i = 0; i < 5001; ++i) many.push_back(Stamp(Power("resume"), i));
  in = Manual(many);
  in.Dropped = 2;
  doc = Build(in);
  EXPECT_THAT(doc, HasSubstr("\"logDropped\": 3\n"));
  EXPECT_THAT(doc, Not(HasSubstr("\"seq\": 0,")));
  EXPECT_THAT(doc, HasSubstr("\"seq\": 5000,"));

  // Big events fill the canonical budget of 768 KiB first.
  std::vector<Event> big;
  for (uint64_t i = 0; i < 20; ++i) {
    big.push_back(Stamp(Panic("t", "", std::string(60000, 'a'), ""), i));
  }
  doc = Build(Manual(big));
  EXPECT_LE(doc.size(), 1u << 20);
  // Each event measures about 60 KB: 13 fit into 768 KiB.
  EXPECT_NE(doc.find("\"logDropped\": 7\n"), std::string::npos);
  // 20 events less the 13 that fit leaves 7 dropped, seq 0 to 6, so seq 7 is the oldest one kept.
  EXPECT_NE(doc.find("\"seq\": 7,"), std::string::npos);
  EXPECT_EQ(doc.find("\"seq\": 6,"), std::string::npos);
}

TEST(Report, AddressesWithheldOrRedacted) {
  std::vector<Event> events = {
      Stamp(PlayRequest(1, "st_abc", NewURL("http://radio.lan:8000/live?k=1"), 0, "panel")),
      Stamp(Fault({.Component = "streamio",
                   .Err = base::Error::New(
                       "Get \"https://radio.example/x\": dial tcp "
                       "radio.example:443: refused; lookup radio.example: no such host")})),
  };
  // A "url" attribute that was logged raw is redacted again.
  events[0].attrs[1].s = "http://192.168.1.4/a?token=x";
  ReportInput in = Manual(events);
  std::string withheld = Build(in);
  EXPECT_THAT(withheld, HasSubstr(R"("stationID": "<removed>", "url": "<removed>")"));
  // Only the host names inside the error text are replaced; the port and the words around them
  // stay readable.
  EXPECT_THAT(
      withheld,
      HasSubstr(
          R"("err": "Get \"<removed>\": dial tcp <removed>:443: refused; lookup <removed>: no such host")"));
  EXPECT_THAT(withheld, Not(HasSubstr("radio.example")));

  // The same events with addresses allowed. The private address still becomes "<local-host>" and
  // the query value "REDACTED", while the public host name in the error text stays.
  in.StationAddresses = true;
  std::string allowed = Build(in);
  EXPECT_THAT(allowed,
              HasSubstr(R"("stationID": "st_abc", "url": "http://<local-host>/a?token=REDACTED")"));
  EXPECT_THAT(allowed, HasSubstr("dial tcp radio.example:443"));
}

TEST(Report, PluginTextsAndValueRules) {
  Event panic = Stamp(Panic("plugin.shell", "boom", "task 1 [running]:\n", "0123456789abcdef"));
  Event err = Stamp(Fault({.Component = "library", .Err = base::Error::New("x")}));
  err.attrs[2].s = "plugin.router";  // logged by an older build with its text
  Event odd = Stamp(Catalog("r1", "ok"));
  odd.attrs[0].s = "bad revision!";
  Event meta = Stamp(Metadata(1, 0, {"StreamTitle"}, "", ""));
  // A field name may not look like this, so the list in the report goes back to "StreamTitle"
  // alone.
  meta.attrs[1].ss.push_back("9bad");
  std::string doc = Build(Manual({panic, err, odd, meta}));
  EXPECT_THAT(
      doc, HasSubstr(R"("attrs": {"taskName": "plugin.shell", "signature": "0123456789abcdef"}})"));
  // The braces right after the component show that no error text follows it. The component alone
  // marks the event as a plugin's here.
  EXPECT_THAT(doc, HasSubstr(R"("component": "plugin.router"}})"));
  // The revision broke its value rule and is missing, yet the event and its result remain.
  EXPECT_THAT(doc, HasSubstr(R"("ev": "catalog", "attrs": {"result": "ok"}})"));
  EXPECT_THAT(doc, HasSubstr(R"("fields": ["StreamTitle"])"));

  // The crash record takes another path than log events, so its plugin message needs a test of its
  // own.
  CrashRecord crash{.Type = "panic",
                    .SID = kSID,
                    .At = kT0,
                    .TaskName = "plugin.x",
                    .Message = "secret stuff",
                    .State = "new"};
  ReportInput in = Manual();
  in.Kind = "crash";
  in.Crash = &crash;
  EXPECT_THAT(Build(in), Not(HasSubstr("secret stuff")));
}

TEST(Report, SystemFacts) {
  ReportInput in = Manual();
  // Each entry breaks one limit: width 0, height over 32768, scale under 0.5, and a scale that is
  // not a number and fails every comparison.
  in.System.Displays = {{0, 100, 1, false, false},
                        {100, 40000, 1, false, false},
                        {100, 100, 0.25, false, false},
                        {100, 100, std::nan(""), false, false}};
  // Widths 100 to 109 qualify. Eight are kept, so 107 is the last one written and 108 the first
  // left out, although four bad entries came before them.
  for (int i = 0; i < 10; ++i) in.System.Displays.push_back({100 + i, 100, 2, false, false});
  in.System.Country = "DE";
  in.System.CountrySource = "gps";
  in.System.Language = "de";
  in.System.LanguageSource = "system";
  in.System.LinuxDesktop = "GNOME:ubuntu";
  std::string doc = Build(in);
  EXPECT_THAT(doc, HasSubstr("\"width\": 107"));
  EXPECT_THAT(doc, Not(HasSubstr("\"width\": 108")));
  EXPECT_THAT(doc, Not(HasSubstr("\"width\": 0")));
  // "gps" is not a known source. The language standing directly after the country shows that the
  // source was left out and the country kept.
  EXPECT_THAT(doc, HasSubstr("\"country\": \"DE\",\n    \"language\""));
  EXPECT_THAT(doc, HasSubstr("\"languageSource\": \"system\""));
  EXPECT_THAT(doc, HasSubstr("\"linuxDesktop\": \"GNOME:ubuntu\""));

  in.System.Displays = {{0, 0, 1, false, false}};
  // The country rule wants capitals. Searching for "country" below also covers "countrySource",
  // which must not appear without a country.
  in.System.Country = "de";
  doc = Build(in);
  EXPECT_THAT(doc, Not(HasSubstr("displays")));
  EXPECT_THAT(doc, Not(HasSubstr("country")));
}

TEST(Report, ArchiveIsDeterministicWithFixedDates) {
  std::vector<Event> events;
  for (uint64_t i = 0; i < 50; ++i) events.push_back(Stamp(Power(i % 2 ? "suspend" : "resume"), i));
  auto a = ReportZip(Build(Manual(events)));
  auto b = ReportZip(Build(Manual(events)));
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // Both archives are built from scratch, so a time stamp or a random value inside would make them
  // differ.
  EXPECT_EQ(*a, *b);

  TempDir tmp;
  fs::path zip = tmp.Write("r.zip", *a);
  namespace process = base::process;
  auto out = process::Run({.argv = {"zipinfo", "-T", zip.string()}, .out = process::Stdio::kPipe},
                          {.timeout = std::chrono::seconds(30)});
  // Only a missing program skips the rest of the test, and the byte comparison has run by then.
  // Other failures to start it are caught by the assertion below.
  if (!out.has_value() && base::Is(out.error(), process::ErrNotFound)) {
    GTEST_SKIP() << "zipinfo is not installed (package unzip)";
  }
  ASSERT_THAT(out, IsOk());
  ASSERT_TRUE(out->status.Success()) << out->out;
  // In zipinfo's listing "defN" means deflated at the normal level, and -T prints the date as one
  // sortable number.
  EXPECT_THAT(out->out, HasSubstr("defN 19800101.000000 report.json"));
  EXPECT_THAT(out->out, HasSubstr("defN 19800101.000000 README.txt"));
  // The archive holds the document and the README as given.
  auto un = process::Run(
      {.argv = {"unzip", "-p", zip.string(), "README.txt"}, .out = process::Stdio::kPipe});
  ASSERT_THAT(un, IsOk());
  EXPECT_EQ(un->out, ReportReadme());
}

TEST(Report, ZipNames) {
  // 08:19:10.123 becomes 081910: the milliseconds are cut off, not rounded.
  EXPECT_EQ(ZipName(kT0, kSID), "sonavel-report-20250131-081910-01234567.zip");
  // Empty, upper-case and too short: the three shapes of an invalid ID each give the name without
  // the session part.
  for (std::string sid :
       {std::string(), std::string("0123456789ABCDEF0123456789ABCDEF"), std::string("0123")}) {
    EXPECT_EQ(ZipName(kT0, sid), "sonavel-report-20250131-081910.zip");
  }
}

TEST(Report, LogEventsReadsTheFilesUpToTheSession) {
  TempDir tmp;
  auto line = [](const Event& e) {
    std::string s;
    base::Ignore(e.appendJSON(s));
    return s + "\n";
  };
  tmp.Write("logs/sonavel-20250101T000000Z-aaaaaaaa.jsonl",
            line(Stamp(Power("suspend"), 1)) + "garbage\n" + line(Stamp(Power("resume"), 2)));
  // "\r\n" is an empty line once the carriage return is off, and it does not decode. The next line
  // is 5 bytes over the limit, so the event with seq 4 behind it is never reached.
  tmp.Write("logs/sonavel-20250102T000000Z-01234567.jsonl",
            line(Stamp(Power("suspend"), 3)) + "\r\n" + std::string((1 << 20) + 5, 'x') + "\n" +
                line(Stamp(Power("resume"), 4)));
  // Belongs to a later session and is read only when no session is given.
  tmp.Write("logs/sonavel-20250103T000000Z-bbbbbbbb.jsonl", line(Stamp(Power("resume"), 5)));

  auto got = LogEvents(tmp / "logs", kSID);
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->events.size(), 3u);  // the long line ends its file
  EXPECT_EQ(got->events[2].Seq, 3u);
  EXPECT_EQ(got->unreadable, 2);  // "garbage" and the empty line

  got = LogEvents(tmp / "logs", "");
  // Seq 1, 2, 3 and 5; the long line hides seq 4 here as well.
  EXPECT_EQ(got->events.size(), 4u);
  // Only the first eight digits differ, and they are all that is matched against file names, so no
  // file belongs to this session.
  got = LogEvents(tmp / "logs", "ffffffff" + kSID.substr(8));
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->events.empty());
  // Unlike an unknown session, a missing folder is an error, passed on from the listing.
  EXPECT_FALSE(LogEvents(tmp / "none", kSID).has_value());
}

}  // namespace
}  // namespace sonavel::diag
