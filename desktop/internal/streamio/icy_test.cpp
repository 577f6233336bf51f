#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/event.h"
#include "streamio/readers.h"
#include "streamio/stream.h"
#include "testing/matchers.h"

namespace sonavel::streamio {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOkAndHolds;
namespace io = base::io;

// Bytes from memory, at most `chunk` per read.
class MemReader final : public io::Reader {
 public:
  explicit MemReader(std::string data, size_t chunk = 1 << 20)
      : data_(std::move(data)), chunk_(chunk) {}
  io::ReadResult Read(std::span<std::byte> buf) override {
    if (at_ >= data_.size()) return {0, io::EOFError()};
    size_t n = std::min({buf.size(), chunk_, data_.size() - at_});
    std::memcpy(buf.data(), data_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t at_ = 0;
};

// A metadata block: length byte and text padded with NUL to 16 bytes.
std::string Block(std::string_view text) {
  size_t len = (text.size() + 15) / 16;
  std::string b(1, static_cast<char>(len));
  b += text;
  b.resize(1 + len * 16, '\0');
  return b;
}

struct Seen {
  std::vector<Metadata> metas;
  std::vector<std::string> titles;
  std::vector<diag::Event> events;
};

std::unique_ptr<internal::ICYReader> Reader(std::string data, int64_t metaint, Seen& seen,
                                            size_t chunk = 1 << 20) {
  internal::ICYReader::Hooks h;
  h.onMeta = [&](const Metadata& m) { seen.metas.push_back(m); };
  h.onTitle = [&](const std::string& t) { seen.titles.push_back(t); };
  h.emit = [&](diag::Event e) { seen.events.push_back(std::move(e)); };
  h.gen = 9;
  return std::make_unique<internal::ICYReader>(std::make_unique<MemReader>(std::move(data), chunk),
                                               metaint, std::move(h));
}

std::string ReadAll(io::Reader& r, size_t bufSize, size_t* largest = nullptr,
                    base::Error* err = nullptr) {
  std::string out;
  std::vector<std::byte> buf(bufSize);
  for (;;) {
    io::ReadResult res = r.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (largest) *largest = std::max(*largest, res.n);
    if (res.err) {
      if (err) *err = res.err;
      return out;
    }
  }
}

TEST(ICYReader, StripsBlocksAndNeverCrossesThem) {
  const int64_t metaint = 8192;
  std::string audio, wire;
  for (int i = 0; i < 5; ++i) {
    std::string chunk(metaint, static_cast<char>('a' + i));
    audio += chunk;
    wire += chunk +
            (i % 2 ? std::string(1, '\0') : Block("StreamTitle='Song " + std::to_string(i) + "';"));
  }
  Seen seen;
  auto r = Reader(wire, metaint, seen);
  size_t largest = 0;
  base::Error err;
  EXPECT_EQ(ReadAll(*r, 16 << 10, &largest, &err), audio);
  EXPECT_TRUE(io::IsEOF(err));
  EXPECT_LE(largest, size_t(metaint));
  EXPECT_THAT(seen.titles, ::testing::ElementsAre("Song 0", "Song 2", "Song 4"));
  ASSERT_EQ(seen.metas.size(), 3u);
  EXPECT_EQ(seen.metas[0].Generation, 9u);
  EXPECT_EQ(seen.events.size(), 3u) << "a zero length byte gives no event";
}

TEST(ICYReader, ChangesOnly) {
  const int64_t mi = 16;
  std::string a(mi, 'x');
  std::string wire = a + Block("StreamTitle='';") +  // empty first title
                     a + Block("StreamTitle='One';StreamUrl='http://a.example/';") +  //
                     a + Block("StreamTitle='One';StreamUrl='http://a.example/';") +  // repeat
                     a + Block("StreamTitle='One';StreamUrl='http://b.example/';") +  // new URL
                     a + Block("Other='x';") +                                        // no title
                     a + Block("StreamTitle='';") + a;                                // empty again
  Seen seen;
  auto r = Reader(wire, mi, seen, 5);
  ReadAll(*r, 7);
  ASSERT_EQ(seen.metas.size(), 4u);
  EXPECT_EQ(seen.metas[0].Title, "");
  EXPECT_EQ(seen.metas[2].URL, "http://b.example/");
  EXPECT_EQ(seen.metas[3].Title, "");
  EXPECT_THAT(seen.titles, ::testing::ElementsAre("One", ""))
      << "the first empty title calls nothing";
  ASSERT_EQ(seen.events.size(), 5u);
  EXPECT_EQ(std::get<std::string>(*seen.events[3].Attr("result")), "noTitle");
  EXPECT_EQ(std::get<std::string>(*seen.events[0].Attr("result")), "ok");
}

TEST(ICYReader, BlockCutShort) {
  Seen seen;
  std::string wire = std::string(16, 'x') + "\x02StreamTitle='x'";  // 32 bytes announced, 15 sent
  auto r = Reader(wire, 16, seen);
  base::Error err;
  EXPECT_EQ(ReadAll(*r, 1024, nullptr, &err), std::string(16, 'x'));
  EXPECT_THAT(err, ErrorIs(io::ErrUnexpectedEOF));
}

TEST(ICYReader, PublicReaderAndPassThrough) {
  std::vector<Metadata> metas;
  auto r = NewICYMetaReader(std::make_unique<MemReader>("ab" + Block("StreamTitle='T';") + "cd"), 2,
                            [&](const Metadata& m) { metas.push_back(m); });
  EXPECT_EQ(ReadAll(*r, 64), "abcd");
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].Title, "T");
  auto plain = NewICYMetaReader(std::make_unique<MemReader>("raw\x01stuff"), 0, nullptr);
  EXPECT_EQ(ReadAll(*plain, 64), "raw\x01stuff");
}

TEST(ParseMetaint, Table) {
  EXPECT_THAT(internal::ParseMetaint(" 16000 "), IsOkAndHolds(16000));
  EXPECT_THAT(internal::ParseMetaint("1048576"), IsOkAndHolds(1048576));
  EXPECT_THAT(internal::ParseMetaint(""), IsOkAndHolds(0));
  for (std::string bad : {"1048577", "-5", "8k", "99999999999999999999"}) {
    EXPECT_THAT(internal::ParseMetaint(bad), ErrorIs(ErrProtocolViolation)) << bad;
  }
  EXPECT_THAT(internal::ParseMetaint("8k"),
              ErrorHasText("streamio: protocol violation: icy-metaint \"8k\""));
}

TEST(Credentials, AlwaysRedacted) {
  Credentials c{"user", "s3cret"};
  EXPECT_EQ(fmt::format("{}", c), "streamio.Credentials{redacted}");
  std::ostringstream os;
  os << c;
  EXPECT_EQ(os.str(), "streamio.Credentials{redacted}");
}

}  // namespace
}  // namespace sonavel::streamio
