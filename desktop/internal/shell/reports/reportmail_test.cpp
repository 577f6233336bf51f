#include "shell/reports/reportmail.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/url/url.h"

namespace sonavel::shell {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ReportMails, TheThreeMailsInEnglishAndRussian) {
  struct Case {
    const char* name;
    ReportMail got;
    ReportMail want;
  };
  const Case cases[] = {
      {"station, en",
       buildReport("en_US", "1.4.2", "linux", "Radio\tOne\n", "st_1a", "httpStatus"),
       {"Sonavel: problem with station Radio One",
        "Describe the problem here.\n\n---\nStation: Radio One\nID: st_1a\nError code: "
        "httpStatus\nVersion: 1.4.2\nSystem: linux\n"}},
      {"station, ru",
       buildReport("RU_ru", "1.4.2", "linux", "Радио", "st_1a", "x"),
       {"Sonavel: проблема со станцией Радио",
        "Опишите проблему здесь.\n\n---\nСтанция: Радио\nИдентификатор: st_1a\nКод ошибки: "
        "x\nВерсия: 1.4.2\nСистема: linux\n"}},
      {"request, en",
       buildRequest("en", "1.4.2", "linux", "  Jazz   FM\tLondon "),
       {"Sonavel: station request",
        "Station request: Jazz FM London\n\n---\nVersion: 1.4.2\nSystem: linux\n"}},
      {"request, ru",
       buildRequest("ru", "1.4.2", "linux", "Джаз"),
       {"Sonavel: запрос станции", "Запрос станции: Джаз\n\n---\nВерсия: 1.4.2\nСистема: linux\n"}},
      {"app, en",
       buildAppReport("de_DE", "1.4.2", "linux"),
       {"Sonavel: problem with the app",
        "Describe the problem here.\n\n---\nVersion: 1.4.2\nSystem: linux\n"}},
      {"app, ru",
       buildAppReport("ru_RU.UTF-8", "1.4.2", "linux"),
       {"Sonavel: проблема с приложением",
        "Опишите проблему здесь.\n\n---\nВерсия: 1.4.2\nСистема: linux\n"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.Subject, c.want.Subject) << c.name;
    EXPECT_EQ(c.got.Body, c.want.Body) << c.name;
  }
}

TEST(ReportMails, OneLine) {
  EXPECT_EQ(oneLine("  a\n\tb  c \u00a0 d "), "a b c d");
  EXPECT_EQ(oneLine(std::string(130, 'x')), std::string(120, 'x'));
  // Code points, not bytes.
  std::string cyr;
  for (int i = 0; i < 130; ++i) cyr += "ж";
  EXPECT_EQ(oneLine(cyr), cyr.substr(0, 240));
  EXPECT_EQ(oneLine(""), "");
}

TEST(ReportMails, CutRedacted) {
  const std::string a100(100, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"short", "hello world", "hello world"},
      {"exactly 120", std::string(120, 'b'), std::string(120, 'b')},
      {"cut before a space", std::string(120, 'b') + " more", std::string(120, 'b')},
      {"cut before a space, trailing", std::string(119, 'b') + "  x", std::string(119, 'b')},
      {"cut inside an address", a100 + " see https://example.com/very/long/path", a100 + " see"},
      {"cut inside an e-mail", a100 + " mail someone.with.long.name@example.com now",
       a100 + " mail"},
      {"cut inside a word", a100 + " " + std::string(40, 'w'), a100 + " " + std::string(19, 'w')},
      {"one long address", "https://example.com/" + std::string(180, 'p'), ""},
      {"one long word", std::string(200, 'q'), std::string(120, 'q')},
  };
  for (const Case& c : cases) EXPECT_EQ(cutRedacted(c.in), c.want) << c.name;
}

TEST(ReportMails, RequestAddressesAreRedacted) {
  ReportMail m =
      buildRequest("en", "1", "linux", "add https://me:secret@radio.example/live?token=abc");
  EXPECT_THAT(m.Body, Not(HasSubstr("secret")));
  EXPECT_THAT(m.Body, Not(HasSubstr("token=abc")));
  EXPECT_THAT(m.Body, HasSubstr("radio.example"));
  EXPECT_EQ(redactWords("plain words only"), "plain words only");
}

TEST(ReportMails, MailTo) {
  ReportMail m{"Отчёт о сбое a+b", "line one\nline two\n"};
  const std::string link = m.MailTo("support@example.invalid");
  EXPECT_EQ(link,
            "mailto:support@example.invalid?body=line%20one%0Aline%20two%0A&subject="
            "%D0%9E%D1%82%D1%87%D1%91%D1%82%20%D0%BE%20%D1%81%D0%B1%D0%BE%D0%B5%20a%2Bb");
  EXPECT_THAT(link, Not(HasSubstr("+")));
  auto q = base::url::ParseQuery(link.substr(link.find('?') + 1));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Get("subject"), m.Subject);
  EXPECT_EQ(q->Get("body"), m.Body);
}

}  // namespace
}  // namespace sonavel::shell
