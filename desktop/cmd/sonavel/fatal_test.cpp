/*
 * Checks the texts, the mail link and the dialog choice without opening a real dialog. The
 * FatalAlert fixture writes small shell scripts named zenity and xmessage into a temporary folder
 * and makes it the whole PATH, so lookup and exit-status handling run for real. A test calls
 * program() for each fake it wants, then onlyFakes(); TearDown puts the old PATH back.
 */
#include "fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "buildinfo/buildinfo.h"
#include "testing/temp_dir.h"

namespace sonavel::startup {
namespace {

using ::testing::HasSubstr;

TEST(FatalMessage, WhatAloneOrWithTheErrorCutTo300) {
  EXPECT_EQ(fatalMessage("no stations", {}), "no stations");
  EXPECT_EQ(fatalMessage("run", base::Error::New("display gone")), "run: display gone");
  std::string long_(1000, 'x');
  std::string m = fatalMessage("run", base::Error::New(long_));
  EXPECT_TRUE(m.starts_with("run: x"));
  EXPECT_LE(m.size(), std::string("run: ").size() + 300 + 8);  // the scrubber's cut mark
  EXPECT_LT(m.size(), 400u);
}

TEST(PanicText, ErrorsTextsAndNumbersInTheirDefaultForm) {
  // make_exception_ptr keeps the exact type of v, so each call reaches the catch clause for that
  // type.
  auto text = [](auto v) { return panicText(std::make_exception_ptr(v)); };
  EXPECT_EQ(text(std::runtime_error("boom")), "boom");
  EXPECT_EQ(text(std::string("a text")), "a text");
  EXPECT_EQ(text(42), "42");
  EXPECT_EQ(text(1.5), "1.5");
  EXPECT_EQ(text(base::Error::New("lib: broke")), "lib: broke");
  EXPECT_EQ(panicText(nullptr), "unknown exception");
}

TEST(CrashMail, SubjectAndBodyAreEscapedQueryComponents) {
  std::string link = crashMailLink("1.2.3", "/tmp/a b.jsonl", "x&y=z");
  // The "&" and "=" of the panic text become %26 and %3D; left bare, "&" would start a new field
  // of the link.
  EXPECT_EQ(link, "mailto:" + std::string(buildinfo::kSupportAddress) +
                      "?subject=Sonavel+crash+report&body=Version%3A+1.2.3%0APlatform%3A+linux%0A"
                      "Log%3A+%2Ftmp%2Fa+b.jsonl%0A%0APanic%3A+x%26y%3Dz");
  EXPECT_THAT(crashMailLink("", "p", "q"), HasSubstr("Version%3A+unknown"));
}

// A folder of fake dialog programs as the only search path.
class FatalAlert : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    oldPath_ = p ? p : "";
  }
  void TearDown() override { ::setenv("PATH", oldPath_.c_str(), 1); }
  void program(const std::string& name, int status) {
    auto path = bin_.Path() / name;
    // The script runs under this narrowed PATH because /bin/sh is named by its full path and
    // printf is normally a shell builtin.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit " << status
                        << "\n";
    ::chmod(path.c_str(), 0755);
  }
  void onlyFakes() { ::setenv("PATH", bin_.Path().c_str(), 1); }
  ::sonavel::testing::TempDir bin_;
  std::string oldPath_;
};

TEST_F(FatalAlert, ZenityFirstWithItsButtons) {
  program("zenity", 0);
  program("xmessage", 100);
  onlyFakes();
  auto args = fatalAlertArgs("Sonavel crashed", "text");
  ASSERT_EQ(args.size(), 7u);
  // Both fakes would answer "Send Log", so the path in args[0] is what proves zenity wins.
  EXPECT_EQ(args[0], (bin_.Path() / "zenity").string());
  EXPECT_EQ(args[3], "--title=Sonavel crashed");
  EXPECT_EQ(args[5], "--ok-label=Send Log");
  EXPECT_EQ(args[6], "--extra-button=Close");
  EXPECT_TRUE(showFatalAlertLinux("Sonavel crashed", "text"));
}

TEST_F(FatalAlert, TheAnswersOfEachProgram) {
  struct Case {
    std::string prog;
    int status;
    bool send;
  };
  // Status 0 means send for zenity but not for xmessage, so the codes cannot be shared.
  const Case cases[] = {{"zenity", 0, true},     {"zenity", 1, false},     {"zenity", 5, false},
                        {"xmessage", 100, true}, {"xmessage", 101, false}, {"xmessage", 0, false}};
  for (const Case& c : cases) {
    ::sonavel::testing::TempDir fresh;
    // A new folder for each case: a zenity left from an earlier one would be found first and hide
    // xmessage.
    std::swap(bin_, fresh);
    program(c.prog, c.status);
    onlyFakes();
    EXPECT_EQ(showFatalAlertLinux("T", "text"), c.send) << c.prog << " " << c.status;
    std::swap(bin_, fresh);
  }
}

TEST_F(FatalAlert, NoDialogProgramShowsNothing) {
  // The folder is still empty, so neither name is found.
  onlyFakes();
  EXPECT_TRUE(fatalAlertArgs("T", "x").empty());
  EXPECT_FALSE(showFatalAlertLinux("T", "x"));
}

}  // namespace
}  // namespace sonavel::startup
