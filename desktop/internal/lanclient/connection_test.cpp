/*
 * Pins down the connection file format and the helpers around it. One table drives ParseConnection
 * through good and bad documents and compares the exact error word, so it also fixes the order of
 * the checks. The writing test compares whole outputs byte for byte and reads them back. The last
 * two tests cover name cleaning and the choice of hosts for a listen address.
 */
#include "lanclient/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/matchers.h"

namespace sonavel::lanclient {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Lower case matters: the table below has 64 times 'A' refused as a fingerprint.
const std::string kPin(64, 'a');
const std::string kTok = "tok_" + std::string(36, 'T');

// `extra` goes in right after the server value and so has to start with its own comma. Doubled
// braces are literal ones for fmt. File("") is well formed but breaks the rule that https needs a
// fingerprint.
std::string File(std::string extra, std::string server = "https://music.lan:8443") {
  return fmt::format(R"({{"schema_version":1,"kind":"sonavel-lan-connection","server":"{}"{}}})",
                     server, extra);
}

TEST(ConnectionTest, ReadingFollowsTheRulesInOrder) {
  const std::string pin = R"(,"tls_fingerprint":")" + kPin + "\"";
  struct Case {
    std::string doc;
    const char* word;  // null: ok
  };
  const Case cases[] = {
      {File(pin), nullptr},
      {File(R"(,"allow_http":true)", "http://192.168.1.9:8080/"), nullptr},
      {File(pin + R"(,"server_name":"Кухня <&>","server_id":"sv_abcdefghijklmnopqrstuv")"),
       nullptr},
      {std::string(4097, ' '), "size"},
      {R"({"schema_version":2,"kind":"sonavel-lan-connection","server":"https://a"})",
       "schema_version"},
      {R"({"schema_version":"1","kind":"sonavel-lan-connection","server":"https://a"})",
       "schema_version"},
      {R"({"schema_version":1.0,"kind":"sonavel-lan-connection","server":"https://a"})",
       "schema_version"},
      {R"({"schema_version":01,"kind":"sonavel-lan-connection","server":"https://a"})",
       "structure"},
      {R"({"Schema_Version":1,"kind":"sonavel-lan-connection","server":"https://a"})", "structure"},
      {File(pin + R"(,"server":"https://b")"), "structure"},
      {File(pin + R"(,"Server":"https://b")"), "structure"},
      {File(pin + R"(,"extra":1)"), "structure"},
      {File(pin) + "{}", "structure"},
      {R"({"schema_version":1,"kind":"other","server":"https://a"})", "kind"},
      {R"({"schema_version":1,"server":"https://a"})", "kind"},
      {R"({"schema_version":1,"kind":"sonavel-lan-connection"})", "server"},
      {File(pin, "https://music.lan/x"), "server"},
      {File(pin, "HTTPS://music.lan"), "server"},
      {File(pin, "https://music.lan:99999"), "server"},
      {File(pin + R"(,"server_name":"")"), "server_name"},
      {File(pin + R"(,"server_name":"a\u200bb")"), "server_name"},
      {File(pin + R"(,"server_name":null)"), "server_name"},
      {File(pin + R"(,"server_id":"sv_short")"), "server_id"},
      {File(pin + R"(,"allow_http":"true")"), "allow_http"},
      {File(R"(,"tls_fingerprint":")" + std::string(64, 'A') + "\""), "tls_fingerprint"},
      {File(pin + R"(,"access_token":"short")"), "access_token"},
      {File("", "http://music.lan"), "server needs allow_http"},
      {File(R"(,"allow_http":true)" + pin, "http://music.lan"), "tls_fingerprint with http"},
      {File(""), "https needs tls_fingerprint"},
  };
  for (const Case& c : cases) {
    // Cut to 200 characters to keep the trace of the oversized document short.
    SCOPED_TRACE(c.doc.substr(0, 200));
    auto r = ParseConnection(c.doc);
    if (!c.word) {
      EXPECT_THAT(r, IsOk());
      continue;
    }
    EXPECT_THAT(r, ErrorIs(ErrInvalidConnection));
    // The word ends the expected text, so a failure for another reason does not pass just because
    // the error kind fits.
    EXPECT_THAT(r, ErrorHasText(std::string("lanclient: connection file not valid: ") + c.word));
  }
}

TEST(ConnectionTest, WritingReadsBackTheSameConnection) {
  // AllowHTTP is left at false, so the expected text below has no allow_http member.
  Connection c{.ServerName = "Music <&> Room",
               .ServerID = "sv_abcdefghijklmnopqrstuv",
               .Server = "https://music.lan:8443",
               .TLSFingerprint = kPin,
               .AccessToken = Token(kTok)};
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string pretty, EncodeConnection(c, true));
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string compact, EncodeConnection(c, false));
  // Fixes the member order, the indentation and the final line break. "<&>" has to appear as it
  // is, without HTML escaping.
  EXPECT_EQ(
      pretty,
      "{\n  \"schema_version\": 1,\n  \"kind\": \"sonavel-lan-connection\",\n"
      "  \"server_name\": \"Music <&> Room\",\n  \"server_id\": \"sv_abcdefghijklmnopqrstuv\",\n"
      "  \"server\": \"https://music.lan:8443\",\n  \"tls_fingerprint\": \"" +
          kPin + "\",\n  \"access_token\": \"" + kTok + "\"\n}\n");
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // Both layouts must carry the same data; indentation is the only difference allowed.
  for (const std::string& bytes : {pretty, compact}) {
    SONAVEL_ASSERT_OK_AND_ASSIGN(Connection back, ParseConnection(bytes));
    EXPECT_EQ(back.ServerName, c.ServerName);
    EXPECT_EQ(back.ServerID, c.ServerID);
    EXPECT_EQ(back.Server, c.Server);
    EXPECT_EQ(back.TLSFingerprint, c.TLSFingerprint);
    EXPECT_EQ(back.AccessToken.Reveal(), kTok);
    EXPECT_FALSE(back.AllowHTTP);
  }
  // Plain HTTP: allow_http written, no fingerprint; the rules hold for writing too.
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      std::string plain,
      EncodeConnection({.Server = "http://10.0.0.2:8080", .AllowHTTP = true}, false));
  EXPECT_EQ(
      plain,
      R"({"schema_version":1,"kind":"sonavel-lan-connection","server":"http://10.0.0.2:8080","allow_http":true})");
  // Writing has to refuse what reading would refuse, with the same words: first https without a
  // fingerprint, then http without AllowHTTP.
  EXPECT_THAT(EncodeConnection({.Server = "https://music.lan"}, false),
              ErrorHasText("lanclient: connection file not valid: https needs tls_fingerprint"));
  EXPECT_THAT(EncodeConnection({.Server = "http://music.lan"}, false),
              ErrorHasText("lanclient: connection file not valid: server needs allow_http"));
}

TEST(ConnectionTest, FileAndDisplayNames) {
  // The slash and the colon each become a dash, while spaces, the underscore and the non-ASCII
  // letter stay.
  EXPECT_EQ(ConnectionFileName("Living/Room: Ünit_1 - 2"), "Living-Room- Ünit_1 - 2.sonavel-lan");
  EXPECT_EQ(ConnectionFileName("   "), "sonavel-server.sonavel-lan");
  EXPECT_EQ(ConnectionFileName("Музыка"), "Музыка.sonavel-lan");
  // 70 characters: the cut at 64 leaves 63 letters and the space, and the second trim removes the
  // space.
  std::string name70 = std::string(63, 'a') + " " + std::string(6, 'b');
  EXPECT_EQ(ConnectionName(name70), std::string(63, 'a'));
  EXPECT_EQ(ConnectionName("  Kitchen  "), "Kitchen");
  // None of these three bytes is white space, so trimming leaves them and the name rule refuses
  // the text.
  EXPECT_EQ(ConnectionName("\x01\x02\x1f"), "");
  EXPECT_EQ(ConnectionName("a\xe2\x80\x8b"), "");  // U+200B
}

TEST(ConnectionTest, ServerHostCandidates) {
  auto ip = [](const char* s) { return base::netaddr::Addr::Parse(s).value(); };
  // Two private IPv4 addresses, then entries that must not add a host: loopback, IPv6, the first
  // address again in IPv4-mapped form, and a public address.
  std::vector<InterfaceAddr> addrs = {{ip("192.168.1.5"), 24},    {ip("10.0.0.7")},
                                      {ip("127.0.0.1"), 8},       {ip("fd00::1"), 64},
                                      {ip("::ffff:192.168.1.5")}, {ip("8.8.8.8")}};
  // The unspecified address stands for all interfaces, so the private ones are listed, in the
  // order given and without the duplicate.
  auto all = ServerHosts("0.0.0.0:9000", addrs);
  EXPECT_THAT(all.hosts, ::testing::ElementsAre("192.168.1.5", "10.0.0.7"));
  EXPECT_EQ(all.port, "9000");
  auto none = ServerHosts(":8443", {{ip("127.0.0.1"), 8}});
  EXPECT_THAT(none.hosts, ::testing::ElementsAre("127.0.0.1"));
  EXPECT_EQ(none.port, "8443");
  auto named = ServerHosts("music.lan:7000", addrs);
  EXPECT_THAT(named.hosts, ::testing::ElementsAre("music.lan"));
  EXPECT_EQ(named.port, "7000");
  // Without a port the split gives nothing, and the default port is used.
  auto bare = ServerHosts("0.0.0.0", addrs);
  EXPECT_EQ(bare.port, "8443");
  auto v6 = ServerHosts("[::]:8443", {{ip("172.16.3.4"), 12}});
  EXPECT_THAT(v6.hosts, ::testing::ElementsAre("172.16.3.4"));
  // A fixed address is returned alone, even though it is not among `addrs`.
  EXPECT_THAT(ServerHosts("10.1.2.3:8443", addrs).hosts, ::testing::ElementsAre("10.1.2.3"));
}

}  // namespace
}  // namespace sonavel::lanclient
