/*
 * Tests the gate with a scripted user. Confirm blocks until it is answered, so it runs in
 * std::async while the test thread takes the question from one queue and replies through another;
 * taking the question also proves that it is up. Gates with a temporary folder exercise the
 * approvals file, those with an empty path the waiting, cancelling and closing. A second gate on
 * the same folder stands for a restart, because a gate reads its file once.
 */
#include "shell/content/localnet_gate.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files/files.h"
#include "contracts/flakeid/flakeid.h"
#include "testing/held.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace fs = std::filesystem;
// cs(1) formats the number 1001, which keeps the tests' small numbers clear of low identifiers
// such as "cs_0", a bad one in FileRules.
std::string cs(int64_t n) { return contracts::flakeid::Format("cs", n + 1000); }

// Answers the questions it is asked in turn: each ask waits for the test's
// answer, so the test sees which question is up.
class Asker {
 public:
  // The function keeps `this`, so an Asker must outlive the gate that uses it; the tests declare
  // it first.
  localNetAsk fn() {
    return [this](const std::string& title, const std::string& detail, const std::string&,
                  const std::string&) -> base::Result<bool> {
      (void)title;
      // The detail is published before the wait for an answer, so a test can check the text while
      // the question is up. The background context does not end: a question without an answer
      // would hang the test.
      asked.Push(base::Context::Background(), detail).value();
      return answers.Pop(base::Context::Background()).value();
    };
  }
  base::Queue<std::string> asked{16};
  base::Queue<bool> answers{16};
};

TEST(LocalNetGate, AsksOnceAndRemembersAcrossRestarts) {
  testing::TempDir dir;
  Asker a;
  auto gate = std::make_shared<LocalNetworkGate>(dir.Path(), a.fn());
  const std::string url = "http://192.168.1.20:8000/live";
  EXPECT_FALSE(gate->Approved(cs(1), url));
  auto answer = std::async(std::launch::async, [&] {
    return gate->Confirm(base::Context::Background(), {1, cs(1), url, "192.168.1.20"});
  });
  // Blocks until the question is up. Its text must carry the host from the request.
  EXPECT_THAT(a.asked.Pop(base::Context::Background()).value(),
              ::testing::HasSubstr("192.168.1.20"));
  a.answers.Push(base::Context::Background(), true).value();
  EXPECT_TRUE(answer.get());
  EXPECT_TRUE(gate->Approved(cs(1), url));

  fs::path file = dir.Path() / kLocalNetFile;
  // Mode 0600: the owner may read and write, nobody else has any right.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto doc = nlohmann::json::parse(*base::files::ReadFile(file, 1 << 20));
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["approved"][cs(1)], urlDigest(url));

  // This gate starts with an empty map, so a yes here can come only from the file the first gate
  // wrote.
  auto again = std::make_shared<LocalNetworkGate>(dir.Path(), a.fn());
  EXPECT_TRUE(again->Approved(cs(1), url));
  // Another address asks again and drops the approval; the last one
  // removed deletes the file.
  EXPECT_FALSE(again->Approved(cs(1), "http://192.168.1.20:8001/live"));
  // The dropped approval was the only one, and saving an empty map deletes the file.
  EXPECT_FALSE(fs::exists(file));
  // Only custom stations are ever approved.
  EXPECT_FALSE(again->Approved("st_1abc", url));
  // Refused by its identifier before any question. Nobody answers the Asker here, so asking would
  // hang the test.
  EXPECT_FALSE(again->Confirm(base::Context::Background(), {1, "st_1abc", url, "h"}));
}

TEST(LocalNetGate, FileRules) {
  testing::TempDir dir;
  fs::path file = dir.Path() / kLocalNetFile;
  // Each bad digest breaks one rule: one is a digit short, the other has the right length but 'g'
  // is not hexadecimal.
  std::string good(64, 'a'), short63(63, 'a'), notHex(64, 'g');
  struct Case {
    std::string name, text;
    std::vector<std::string> approved;
  } cases[] = {
      {"version 2 ignored",
       nlohmann::json{{"version", 2}, {"approved", {{cs(1), good}}}}.dump(),
       {}},
      {"63 digits and non-hex dropped",
       nlohmann::json{{"version", 1},
                      {"approved", {{cs(1), short63}, {cs(2), notHex}, {cs(3), good}}}}
           .dump(),
       {cs(3)}},
      {"bad identifiers dropped",
       nlohmann::json{{"version", 1}, {"approved", {{"st_1abc", good}, {"cs_0", good}}}}.dump(),
       {}},
      {"malformed", "{", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::files::WriteAtomic(file, c.text));
    // A gate reads the file once, so each case needs its own. The empty ask is enough because
    // approve puts no question.
    auto gate = std::make_shared<LocalNetworkGate>(dir.Path(), localNetAsk{});
    // Approving loads the file, adds cs(9) and writes the whole map back, so the file then shows
    // which entries survived loading. cs(9) itself is left out of the comparison below.
    gate->approve(cs(9), "http://10.0.0.9/");
    auto doc = nlohmann::json::parse(*base::files::ReadFile(file, 1 << 20));
    // Holds for the version 2 and malformed cases too, since the file is written anew from the
    // map.
    EXPECT_EQ(doc["version"], 1);
    std::vector<std::string> kept;
    for (auto it = doc["approved"].begin(); it != doc["approved"].end(); ++it) {
      if (it.key() != cs(9)) kept.push_back(it.key());
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.approved);
  }
}

TEST(LocalNetGate, AtMost4096Approvals) {
  testing::TempDir dir;
  nlohmann::json doc = {{"version", 1}, {"approved", nlohmann::json::object()}};
  // Fills cs(0) to cs(4095), exactly the limit: cs(5000) would be number 4097, while cs(7) is
  // already stored.
  for (int i = 0; i < int(kMaxLocalNetApprovals); ++i)
    doc["approved"][cs(i)] = urlDigest(fmt::format("u{}", i));
  ASSERT_TRUE(base::files::WriteAtomic(dir.Path() / kLocalNetFile, doc.dump()));
  Asker a;
  auto gate = std::make_shared<LocalNetworkGate>(dir.Path(), a.fn());
  auto answer = std::async(std::launch::async, [&] {
    return gate->Confirm(base::Context::Background(),
                         {1, cs(5000), "http://10.0.0.1/", "10.0.0.1"});
  });
  a.asked.Pop(base::Context::Background()).value();
  a.answers.Push(base::Context::Background(), true).value();
  // Confirm hands on the user's yes whether or not there was room to store it.
  EXPECT_TRUE(answer.get()) << "plays this once";
  EXPECT_FALSE(gate->Approved(cs(5000), "http://10.0.0.1/")) << "but nothing is stored";
  // A stored identifier passes the limit check, and its digest of "u7" is replaced by that of the
  // new address.
  gate->approve(cs(7), "http://changed/");
  EXPECT_TRUE(gate->Approved(cs(7), "http://changed/")) << "a stored one is updated";
}

TEST(LocalNetGate, TwoQuestionsInTurnAndCancelledWaits) {
  Asker a;
  // With an empty path the gate touches no file, so this test is about the slot alone.
  auto gate = std::make_shared<LocalNetworkGate>(fs::path(), a.fn());
  auto first = std::async(std::launch::async, [&] {
    return gate->Confirm(base::Context::Background(), {1, cs(1), "http://10.0.0.1/", "10.0.0.1"});
  });
  // Once the first question is up, its task holds the slot and later callers have to wait.
  EXPECT_THAT(a.asked.Pop(base::Context::Background()).value(), ::testing::HasSubstr("10.0.0.1"));
  auto second = std::async(std::launch::async, [&] {
    return gate->Confirm(base::Context::Background(), {2, cs(2), "http://10.0.0.2/", "10.0.0.2"});
  });
  // A third caller whose playback is cancelled stops waiting at once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto third = std::async(std::launch::async, [&, c = ctx] {
    return gate->Confirm(c, {3, cs(3), "http://10.0.0.3/", "10.0.0.3"});
  });
  // It makes no difference whether the third caller has reached the slot yet: the first question
  // holds it, so the cancelled wait ends with false either way.
  cancel();
  EXPECT_FALSE(third.get());
  EXPECT_FALSE(a.asked.TryPop()) << "the second question waits for the first answer";
  // A no frees the slot just as a yes does; the second caller then puts its own question and gets
  // its own answer.
  a.answers.Push(base::Context::Background(), false).value();
  EXPECT_FALSE(first.get());
  EXPECT_THAT(a.asked.Pop(base::Context::Background()).value(), ::testing::HasSubstr("10.0.0.2"));
  a.answers.Push(base::Context::Background(), true).value();
  EXPECT_TRUE(second.get());
}

// The question's box belongs to what the ask reaches (the dialogs and
// their application), which may go right after the gate: a gate that goes
// while a box is up, its playback attempt given up, returns only once the
// box was answered. A gate that goes later asks nothing.
TEST(LocalNetGate, GoingWaitsForTheQuestionUp) {
  // Holds the ask inside its callback, like a box nobody has clicked yet, until the test lets it
  // go on.
  auto box = std::make_shared<::sonavel::testing::HeldStep>("box answered");
  auto gate = std::make_shared<LocalNetworkGate>(
      fs::path(),
      [box](const std::string&, const std::string&, const std::string&,
            const std::string&) -> base::Result<bool> {
        box->Hold();
        return true;
      });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto attempt = std::async(std::launch::async, [&, c = ctx] {
    return gate->Confirm(c, {1, cs(1), "http://10.0.0.1/", "10.0.0.1"});
  });
  // Cancelling before the box is up could end Confirm before its task starts, and the gate would
  // then have nothing to wait for.
  ASSERT_TRUE(box->WaitReached());
  cancel();
  EXPECT_FALSE(attempt.get()) << "a given-up attempt stops waiting while the box is up";
  // The gate is destroyed while the box is still held. The recorded order shows that the
  // destructor returned after the answer, not before it.
  EXPECT_THAT(box->OrderWhenGoing([&] { gate.reset(); }, "gate gone"),
              ::testing::ElementsAre("box answered", "gate gone"));

  // Declared before the gate whose ask refers to it, so it is destroyed after that gate.
  std::atomic<int> asked{0};
  LocalNetworkGate closed(fs::path(),
                          [&](const std::string&, const std::string&, const std::string&,
                              const std::string&) -> base::Result<bool> {
                            ++asked;
                            return true;
                          });
  // After Close no new task starts, so Confirm gives its slot back and returns false without
  // reaching the ask.
  closed.Close();
  EXPECT_FALSE(closed.Confirm(base::Context::Background(), {2, cs(2), "http://10.0.0.2/", "h"}));
  EXPECT_EQ(asked.load(), 0) << "a closed gate asks nothing";
}

// The cases cover each way through: an address loses its zone, a name is converted to ASCII, and
// text that is neither has its control and non-ASCII characters escaped. The last one shows the
// cut, 300 letters down to 253 and the mark.
TEST(LocalNetGate, HostTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"fe80::1%eth0", "fe80::1"},
      {"192.168.001.1", "192.168.001.1"},
      {"Bücher.example", "xn--bcher-kva.example"},
      {"radio.local", "radio.local"},
      {"bad\x01host", "bad\\x01host"},
      {"a_b\xc3\xa9", "a_b\\u00e9"},
      {std::string(300, 'a'), std::string(253, 'a') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(localNetHostText(c.in), c.out) << c.in;
  // The title has no place for the host, so it is the same for every station; the detail checked
  // below has the address filled in.
  auto ru = localNetTexts("ru", "10.0.0.1");
  EXPECT_EQ(ru.title, "Включить станцию из локальной сети?");
  auto en = localNetTexts("en", "10.0.0.1");
  EXPECT_EQ(en.detail,
            "This station is at 10.0.0.1, an address on your local network. Play it only if you "
            "trust this station.");
  EXPECT_EQ(en.play, "Play");
  EXPECT_EQ(en.cancel, "Cancel");
}

}  // namespace
}  // namespace sonavel::shell
