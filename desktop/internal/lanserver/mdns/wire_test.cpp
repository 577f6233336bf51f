/*
 * Exercises the DNS message code with packets built byte by byte. Header and Q produce the parts
 * of a query and Parse hands the joined bytes to parse, while readName, encodeName, srvData,
 * txtData and encodeMessage are called directly. Most limits are probed from both sides, one value
 * that fits and the next that does not, so a bound that moves by one breaks a test.
 */
#include "lanserver/mdns/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/matchers.h"

namespace sonavel::lanserver::mdns {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// Builds the 12-byte DNS header: six 16-bit fields, of which the last three, the record counts,
// stay zero. A message made with it therefore announces questions and nothing else.
std::string Header(uint16_t id, uint16_t flags, uint16_t qd) {
  std::string h;
  for (uint16_t v : {id, flags, qd, uint16_t{0}, uint16_t{0}, uint16_t{0}}) {
    // Network byte order puts the high byte first: 0x1234 becomes 0x12, 0x34.
    h.push_back(static_cast<char>(v >> 8));
    h.push_back(static_cast<char>(v));
  }
  return h;
}
std::string Q(const Name& n, uint16_t type = kTypePTR, uint16_t klass = kClassIN) {
  std::string b;
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function that returns void.
  EXPECT_THAT(putQuestion(b, n, type, klass), IsOk());
  return b;
}
base::Result<Query> Parse(const std::string& m) { return parse(base::AsBytes(m)); }

const Name kType = {"_sonavel-lan", "_tcp", "local"};

TEST(Wire, QueriesAreReadWithinTheirLimits) {
  // One byte short of the fixed header.
  EXPECT_THAT(Parse(std::string(11, '\0')), ErrorIs(ErrBadPacket));
  // 12 + 8989 = 9001 bytes, one above the largest message.
  EXPECT_THAT(Parse(Header(1, 0, 0) + std::string(9000 - 12 + 1, '\0')), ErrorIs(ErrBadPacket));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Query empty, Parse(Header(0x1234, 0, 0)));
  EXPECT_EQ(empty.id, 0x1234);
  EXPECT_TRUE(empty.questions.empty());
  // In the DNS flags word these are the response bit, an opcode other than a standard query, and a
  // nonzero response code.
  for (uint16_t flags : {0x8000, 0x0800, 0x0001}) {
    EXPECT_THAT(Parse(Header(1, flags, 0)), ErrorIs(ErrBadPacket)) << flags;
  }
  EXPECT_THAT(Parse(Header(1, 0x0200, 0)), IsOk());  // truncated: fine
  std::string sixteen = Header(1, 0, 16), seventeen = Header(1, 0, 17);
  for (int i = 0; i < 16; ++i) sixteen += Q(kType);
  // A question is 29 bytes here, so 17 of them make 12 + 493 = 505 bytes. The refusal comes from
  // the count and not from the message size.
  for (int i = 0; i < 17; ++i) seventeen += Q(kType);
  EXPECT_THAT(Parse(sixteen), ::sonavel::testing::IsOkAndHolds(
                                  ::testing::Field(&Query::questions, ::testing::SizeIs(16))));
  EXPECT_THAT(Parse(seventeen), ErrorIs(ErrBadPacket));
  std::string shortQ = Header(1, 0, 1) + Q(kType);
  // Cuts the last byte of the class, so the name and type are whole and the fixed fields are not.
  shortQ.resize(shortQ.size() - 1);
  EXPECT_THAT(Parse(shortQ), ErrorIs(ErrBadPacket));
}

TEST(Wire, NamesFollowOnlyBackwardPointers) {
  // A name at 12, then a question whose name points back to it.
  std::string base = Header(1, 0, 2) + Q(kType);
  // The two top bits of 0xC0 mark a pointer and the other 14 bits hold the offset, here 12. The
  // explicit lengths matter because the literals contain zero bytes, at which a plain conversion
  // would stop.
  std::string m = base + std::string("\xC0\x0C", 2) + std::string("\x00\x10\x00\x01", 4);
  SONAVEL_ASSERT_OK_AND_ASSIGN(Query q, Parse(m));
  ASSERT_EQ(q.questions.size(), 2u);
  EXPECT_TRUE(equal(q.questions[1].name, kType));
  EXPECT_EQ(q.questions[1].type, kTypeTXT);  // read 2 bytes after the pointer
  // A pointer to itself, and one forward.
  std::string self = Header(1, 0, 1) + std::string("\xC0\x0C", 2) + std::string(4, '\0');
  // The pointer stands at offset 12 and names offset 12; following it would loop.
  EXPECT_THAT(Parse(self), ErrorIs(ErrBadPacket));
  // Offset 0x20 is 32, inside this 54-byte message, so it is the direction that is refused and not
  // a target past the end.
  std::string fwd = Header(1, 0, 1) + std::string("\xC0\x20", 2) + std::string(40, '\0');
  EXPECT_THAT(Parse(fwd), ErrorIs(ErrBadPacket));
  // A chain of 16 backward pointers is read, 17 are not.
  auto chain = [](int n) {
    // Each pointer names the one before it: "a" is at 12, the first pointer at 15 leads to 12, the
    // second at 17 leads to 15. With 16 pointers reading starts at 45 and takes 16 jumps to reach
    // the label.
    std::string m(12, '\0');
    // The literal is split because "a" is a hex digit and would otherwise be taken into the \x01
    // escape.
    m += std::string(
        "\x01"
        "a\x00",
        3);  // the name at 12
    size_t prev = 12;
    for (int i = 0; i < n; ++i) {
      size_t here = m.size();
      m.push_back(static_cast<char>(0xC0 | prev >> 8));
      m.push_back(static_cast<char>(prev & 0xFF));
      prev = here;
    }
    return std::make_pair(m, prev);
  };
  auto [m16, at16] = chain(16);
  EXPECT_THAT(readName(base::AsBytes(m16), at16), IsOk());
  auto [m17, at17] = chain(17);
  EXPECT_THAT(readName(base::AsBytes(m17), at17), ErrorIs(ErrBadPacket));
  // The top bits 01 mark neither a label length (00) nor a pointer (11).
  std::string bad = std::string(12, '\0') + "\x40";
  EXPECT_THAT(readName(base::AsBytes(bad), 12), ErrorIs(ErrBadPacket));
  // Labels whose lengths plus one add up to 255 are read; 256 are not.
  auto sized = [](size_t total) {
    std::string m;
    while (total > 0) {
      // A label holds at most 63 bytes. 255 splits into labels of 63, 63, 63 and 62, and 256 into
      // four of 63, so both names have valid labels and differ in their total alone.
      size_t l = std::min<size_t>(63, total - 1);
      m.push_back(static_cast<char>(l));
      m += std::string(l, 'x');
      total -= l + 1;
    }
    return m + std::string(1, '\0');
  };
  EXPECT_THAT(readName(base::AsBytes(sized(255)), 0), IsOk());
  EXPECT_THAT(readName(base::AsBytes(sized(256)), 0), ErrorIs(ErrBadPacket));
}

TEST(Wire, NamesCompareWithoutCase) {
  EXPECT_TRUE(equal({"_SONAVEL-LAN", "_TCP", "LOCAL"}, kType));
  // A name that is a mere prefix of the other is not equal to it.
  EXPECT_FALSE(equal({"_sonavel-lan", "_tcp"}, kType));
}

TEST(Wire, EncodingRefusesWhatDoesNotFit) {
  // An empty label would be written as a zero length byte, which ends a name on the wire.
  EXPECT_THAT(encodeName({"a", ""}), ErrorIs(ErrBadPacket));
  EXPECT_THAT(encodeName({std::string(64, 'x')}), ErrorIs(ErrBadPacket));
  EXPECT_THAT(encodeName({std::string(63, 'x'), "local"}), IsOk());
  EXPECT_EQ(*encodeName({}), std::string(1, '\0'));
  // srvData reports a target it cannot encode by an empty string instead of an error.
  EXPECT_EQ(srvData(1, {""}), "");
  // Each string follows its length byte: 1 + 3 and 1 + 5 make 10 bytes.
  EXPECT_EQ(txtData({"v=1", "tls=1"}), std::string("\x03v=1\x05tls=1", 10));
  EXPECT_EQ(txtData({}), std::string(1, '\0'));
  // A response of 9000 bytes is made, one of 9001 is not.
  auto sized = [](size_t dataBytes) {
    Record r{{"a"}, kTypeTXT, kClassIN, 1, std::string(dataBytes, 'x')};
    return encodeMessage(0, kResponseFlags, {}, {r}, {});
  };
  // The fixed fields are type 2, class 2, TTL 4 and data length 2. The overhead is 25, so 8975
  // data bytes fill the message exactly.
  const size_t overhead = 12 + 3 + 10;  // header, name "a", fixed record fields
  EXPECT_THAT(sized(9000 - overhead), ::sonavel::testing::IsOkAndHolds(::testing::SizeIs(9000)));
  EXPECT_THAT(sized(9001 - overhead), ErrorIs(ErrBadPacket));
}

}  // namespace
}  // namespace sonavel::lanserver::mdns
