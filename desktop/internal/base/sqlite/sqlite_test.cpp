/*
 * Runs the SQLite layer against real database files and checks what callers rely on: bound values
 * coming back unchanged, open transactions undone at scope exit, failures carrying the right
 * sentinel, and memory maps shared or given back. The fixture gives each test a fresh temporary
 * directory and deletes it afterwards, so a name like "t.db" can repeat between tests. The map
 * tests at the end build their files with WriteRows, open them with the options from ReadOnly and
 * read them with ReadRows, then look at Mappings and ResidentKiB for the path.
 */
#include "base/sqlite/sqlite.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::base::sqlite {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::sonavel::testing::Mappings;
using ::sonavel::testing::ResidentKiB;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer; dir_ is taken only after that call has filled in the real name.
    std::string tmpl = (fs::temp_directory_path() / "sqlite-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // Runs after the test body has returned, so connections held in its locals are already closed
  // when their files are removed.
  void TearDown() override { fs::remove_all(dir_); }

  // `name` may also be an absolute path: joining dir_ with an absolute path yields that path
  // alone. The check is EXPECT because a gtest ASSERT can only be used in a function returning
  // void.
  Database OpenOrDie(const std::string& name, OpenOptions opts = {}) {
    auto db = Database::Open((dir_ / name).string(), opts);
    EXPECT_THAT(db, IsOk());
    return std::move(*db);
  }
  // A table name cannot be bound as a parameter, so it is joined into the SQL; callers pass
  // literals. The statement is finalized on return and so does not hold up a later Close.
  static int64_t Count(Database& db, const char* table) {
    auto st = db.Prepare(std::string("SELECT count(*) FROM ") + table);
    EXPECT_THAT(st, IsOk());
    EXPECT_THAT(st->Step(), IsOkAndHolds(true));
    return st->ColumnInt64(0);
  }

  fs::path dir_;
};

TEST_F(SqliteTest, TypedBindsRoundTrip) {
  Database db = OpenOrDie("t.db");
  // Column x has no declared type, so SQLite applies no conversion and stores each value with the
  // type it was bound as. With a TEXT column the integers would come back as text and the type
  // check would fail.
  ASSERT_THAT(db.Exec("CREATE TABLE v(k INTEGER PRIMARY KEY, x)"), IsOk());
  // The explicit lengths matter: built from the bare literal, the string would end at the first
  // NUL, leaving the blob empty. For the text, "naïve" takes 6 bytes in UTF-8, the NUL 1 and
  // "after-nul" 9, which makes 16.
  const std::string blob("\0\x01\xff\0tail", 7);
  const std::string text("naïve\0after-nul", 16);
  struct Case {
    const char* name;
    std::function<Result<void>(Statement&, int)> byIndex;
    std::function<Result<void>(Statement&)> byName;
    Type type;
    std::function<void(const Statement&)> check;
  };
  // Each case binds the same value by index and by name. -0.125 is a power of two, so it compares
  // exactly. The empty cases pass a default string_view, whose data pointer is null; SQLite's own
  // bind calls turn a null pointer into NULL, so these cases hold the layer to keeping empty and
  // NULL apart.
  const Case cases[] = {
      {"int64 min", [](Statement& s, int i) { return s.BindInt64(i, INT64_MIN); },
       [](Statement& s) { return s.BindInt64(":x", INT64_MIN); }, Type::kInteger,
       [](const Statement& s) { EXPECT_EQ(s.ColumnInt64(0), INT64_MIN); }},
      {"int64 max", [](Statement& s, int i) { return s.BindInt64(i, INT64_MAX); },
       [](Statement& s) { return s.BindInt64(":x", INT64_MAX); }, Type::kInteger,
       [](const Statement& s) { EXPECT_EQ(s.ColumnInt64(0), INT64_MAX); }},
      {"double", [](Statement& s, int i) { return s.BindDouble(i, -0.125); },
       [](Statement& s) { return s.BindDouble(":x", -0.125); }, Type::kFloat,
       [](const Statement& s) { EXPECT_EQ(s.ColumnDouble(0), -0.125); }},
      {"text with NUL", [&](Statement& s, int i) { return s.BindText(i, text); },
       [&](Statement& s) { return s.BindText(":x", text); }, Type::kText,
       [&](const Statement& s) { EXPECT_EQ(s.ColumnText(0), text); }},
      {"empty text is not NULL", [](Statement& s, int i) { return s.BindText(i, {}); },
       [](Statement& s) { return s.BindText(":x", {}); }, Type::kText,
       [](const Statement& s) { EXPECT_EQ(s.ColumnText(0), ""); }},
      {"blob with NUL", [&](Statement& s, int i) { return s.BindBlob(i, blob); },
       [&](Statement& s) { return s.BindBlob(":x", blob); }, Type::kBlob,
       [&](const Statement& s) { EXPECT_EQ(s.ColumnBlob(0), blob); }},
      {"empty blob is not NULL", [](Statement& s, int i) { return s.BindBlob(i, {}); },
       [](Statement& s) { return s.BindBlob(":x", {}); }, Type::kBlob,
       [](const Statement& s) { EXPECT_EQ(s.ColumnBlob(0), ""); }},
      {"null", [](Statement& s, int i) { return s.BindNull(i); },
       [](Statement& s) { return s.BindNull(":x"); }, Type::kNull,
       [](const Statement& s) { EXPECT_TRUE(s.ColumnIsNull(0)); }},
  };
  auto ins = db.Prepare("INSERT INTO v(k, x) VALUES(?1, ?2)");
  auto insNamed = db.Prepare("INSERT INTO v(k, x) VALUES(:k, :x)");
  auto sel = db.Prepare("SELECT x FROM v WHERE k = ?");
  ASSERT_THAT(ins, IsOk());
  ASSERT_THAT(insNamed, IsOk());
  ASSERT_THAT(sel, IsOk());
  int64_t key = 0;
  for (const Case& c : cases) {
    for (bool named : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (named ? " by name" : " by index"));
      Statement& st = named ? *insNamed : *ins;
      // SQLite refuses to bind to a statement that has been stepped and not reset, so both
      // statements are reset before they take new values. On the first pass the reset has nothing
      // to undo.
      ASSERT_THAT(st.Reset(), IsOk());
      // Only the chosen branch of the conditional runs, so key grows by one per pass: the first
      // case writes row 1 by index and row 2 by name, and the eight cases end at key 16.
      ASSERT_THAT(named ? st.BindInt64(":k", ++key) : st.BindInt64(1, ++key), IsOk());
      ASSERT_THAT(named ? c.byName(st) : c.byIndex(st, 2), IsOk());
      ASSERT_THAT(st.Run(), IsOk());
      ASSERT_THAT(sel->Reset(), IsOk());
      ASSERT_THAT(sel->BindInt64(1, key), IsOk());
      ASSERT_THAT(sel->Step(), IsOkAndHolds(true));
      EXPECT_EQ(sel->ColumnType(0), c.type);
      c.check(*sel);
    }
  }
  // Reset first, so that the errors below come from the parameter lookup and not from binding to a
  // finished statement. The statement has parameters 1 and 2, which makes 3 the first index out of
  // range.
  ASSERT_THAT(ins->Reset(), IsOk());
  EXPECT_THAT(ins->BindInt64(":nope", 1), ErrorIs(ErrRange));
  EXPECT_THAT(ins->BindInt64(3, 1), ErrorIs(ErrRange));
}

// Debian's SQLite reads "file:" names as URIs even without SQLITE_OPEN_URI;
// a path is a file name all the same, never a set of URI options.
TEST_F(SqliteTest, AFileColonPathIsAFileNameNotAUri) {
  // The name under test is relative, so the working directory has to be dir_. That setting is
  // shared by the whole process; Back restores it on every way out of the test, including a failed
  // ASSERT, and before TearDown deletes the directory.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{before};
  // Read as a URI, this name would ask for an in-memory database and leave nothing on disk. The
  // file found under the full literal name at the end shows that it was not.
  const std::string name = "file:u.db?mode=memory";
  auto db = Database::Open(name);
  ASSERT_THAT(db, IsOk());
  ASSERT_THAT(db->Exec("CREATE TABLE t(x)"), IsOk());
  ASSERT_THAT(db->Close(), IsOk());
  EXPECT_TRUE(fs::exists(dir_ / name));
}

TEST_F(SqliteTest, FileUrisEscapeThePathAndSortTheParameters) {
  // The slashes stay, while the space, "?", "=" and "#" in the path are escaped, so the only bare
  // "?" is the one that starts the parameters. The keys come out sorted: immutable before mode,
  // though given the other way round.
  EXPECT_EQ(FileURI("/a b/x?mode=rw#.db", {{"mode", "ro"}, {"immutable", "1"}}),
            "file:/a%20b/x%3Fmode%3Drw%23.db?immutable=1&mode=ro");
  // The percent sign is itself escaped, giving "%2541"; left as "%41" it would decode to "A" and
  // name another file. The two _pragma entries share a key and keep their given order.
  EXPECT_EQ(FileURI("/p%41.db", {{"_pragma", "query_only(1)"}, {"_pragma", "trusted_schema(0)"}}),
            "file:/p%2541.db?_pragma=query_only%281%29&_pragma=trusted_schema%280%29");
}

TEST_F(SqliteTest, AnImmutableOpenReadsAFileWhoseNameLooksLikeParameters) {
  // Put into a URI unescaped, this name would end at "index", and the rest would be read as
  // options asking for a writable, creatable database.
  const std::string path = (dir_ / "index?mode=rwc&immutable=0#1.db").string();
  {
    // The inner scope closes the writing connection before the immutable open, which requires that
    // the file no longer changes.
    Database db = OpenOrDie(path);
    ASSERT_THAT(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES(7);"), IsOk());
  }
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      Database ro, Database::OpenImmutable(
                       path, {.pragmas = {"PRAGMA query_only = 1", "PRAGMA trusted_schema = 0"}}));
  SONAVEL_ASSERT_OK_AND_ASSIGN(Statement st, ro.Prepare("SELECT x FROM t"));
  EXPECT_THAT(st.Step(), IsOkAndHolds(true));
  EXPECT_EQ(st.ColumnInt64(0), 7);
  EXPECT_THAT(ro.Exec("INSERT INTO t VALUES(8)"), ::testing::Not(IsOk()));
  // Nothing was made beside it: no journal, no file named by a cut-off path.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ElementsAre("index?mode=rwc&immutable=0#1.db"));
  EXPECT_THAT(Database::OpenImmutable((dir_ / "missing.db").string()), ::testing::Not(IsOk()));
}

TEST_F(SqliteTest, PrepareTakesExactlyOneStatement) {
  Database db = OpenOrDie("t.db");
  EXPECT_THAT(db.Exec("CREATE TABLE a(x); CREATE TABLE b(y);"), IsOk());
  EXPECT_THAT(db.Prepare("SELECT 1; -- trailing comment\n"), IsOk());
  EXPECT_THAT(db.Prepare("SELECT 1; DROP TABLE a"), ErrorHasText(HasSubstr("more than one")));
  EXPECT_THAT(db.Prepare("  -- nothing"), ErrorHasText(HasSubstr("empty statement")));
  EXPECT_THAT(db.Prepare("SELEC 1"), ErrorHasText(HasSubstr("sqlite: near \"SELEC\"")));
  // Table a can still be counted, so the DROP after the first statement was refused along with it
  // and did not run.
  EXPECT_EQ(Count(db, "a"), 0);
}

// Every way out of a transaction's scope without Commit undoes its work.
TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Database db = OpenOrDie("t.db");
  ASSERT_THAT(db.Exec("CREATE TABLE t(x)"), IsOk());
  // The transaction lives in this lambda's scope, and `after` decides how the scope is left. Each
  // call begins a new transaction on the same connection, which SQLite refuses while another is
  // open, so a rollback that failed to happen would also break the next call.
  auto insertThen = [&](auto&& after) -> Result<void> {
    SONAVEL_ASSIGN_OR_RETURN(Transaction tx, Transaction::Begin(db, TxMode::kImmediate));
    SONAVEL_RETURN_IF_ERROR(db.Exec("INSERT INTO t VALUES(1)"));
    return after(tx);
  };
  // Early return with an error.
  EXPECT_THAT(insertThen([](Transaction&) -> Result<void> { return Error::New("x: stop"); }),
              ErrorHasText("x: stop"));
  EXPECT_EQ(Count(db, "t"), 0);
  EXPECT_FALSE(db.InTransaction());
  // An exception leaving the scope.
  EXPECT_THROW(insertThen([](Transaction&) -> Result<void> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_EQ(Count(db, "t"), 0);
  // Explicit rollback, then commit.
  EXPECT_THAT(insertThen([](Transaction& tx) { return tx.Rollback(); }), IsOk());
  EXPECT_EQ(Count(db, "t"), 0);
  EXPECT_THAT(insertThen([](Transaction& tx) { return tx.Commit(); }), IsOk());
  // One row after four inserts: the three undone attempts left nothing behind for the commit to
  // carry along.
  EXPECT_EQ(Count(db, "t"), 1);
}

TEST_F(SqliteTest, SecondWriterGetsBusyAndConstraintAndCorruptAreNamed) {
  Database a = OpenOrDie("shared.db");
  // A zero timeout makes b report the lock at once; with the default it would wait five seconds
  // for each of the two refusals below.
  Database b = OpenOrDie("shared.db", {.busyTimeout = std::chrono::milliseconds(0)});
  ASSERT_THAT(a.Exec("CREATE TABLE t(x UNIQUE)"), IsOk());
  auto tx = Transaction::Begin(a, TxMode::kImmediate);
  ASSERT_THAT(tx, IsOk());
  EXPECT_THAT(Transaction::Begin(b, TxMode::kImmediate), ErrorIs(ErrBusy));
  EXPECT_THAT(b.Exec("INSERT INTO t VALUES(1)"), ErrorIs(ErrBusy));
  ASSERT_THAT(tx->Commit(), IsOk());
  ASSERT_THAT(b.Exec("INSERT INTO t VALUES(1)"), IsOk());

  // The row with value 1 was inserted through b, so the duplicate is found in the shared file and
  // not in anything a wrote itself.
  Result<void> dup = a.Exec("INSERT INTO t VALUES(1)");
  EXPECT_THAT(dup, ErrorIs(ErrConstraint));
  ASSERT_FALSE(dup);
  const SqliteError* e = As<SqliteError>(dup.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, SQLITE_CONSTRAINT);
  EXPECT_EQ(e->ExtendedCode, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().Text(), "sqlite: UNIQUE constraint failed: t.x");

  // SQLite does not read the header when it opens a file, so opening this junk succeeds and the
  // error appears at the first read, here the user_version query.
  std::ofstream(dir_ / "junk.db") << std::string(4096, 'j');
  Database junk = OpenOrDie("junk.db");
  EXPECT_THAT(junk.UserVersion(), ErrorIs(ErrCorrupt));
}

TEST_F(SqliteTest, ProgressHandlerAndInterruptStopAStatement) {
  Database db = OpenOrDie("t.db");
  // The recursion has no end condition and max() needs every row, so Step can return only by being
  // stopped.
  const char* forever =
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c) SELECT max(i) FROM c";
  int calls = 0;
  db.SetProgressHandler(1000, [&] { return ++calls >= 5; });
  auto st = db.Prepare(forever);
  ASSERT_THAT(st, IsOk());
  EXPECT_THAT(st->Step(), ErrorIs(ErrInterrupted));
  EXPECT_EQ(calls, 5);
  // The handler must go before the next part: calls is already 5, so it would answer true again
  // and stop the query itself, hiding whether Interrupt works.
  db.SetProgressHandler(0, nullptr);
  EXPECT_THAT(db.UserVersion(), IsOkAndHolds(0));

  // From another thread: repeated until the statement ends, because an
  // interrupt arriving before the statement starts is dropped.
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done) {
      db.Interrupt();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_THAT(st->Reset(), IsOk());
  EXPECT_THAT(st->Step(), ErrorIs(ErrInterrupted));
  // Set only after Step has returned, so the other thread keeps interrupting until the statement
  // has really stopped; the join then ends it before `done` and db go out of scope.
  done = true;
  stopper.join();
}

TEST_F(SqliteTest, PragmasUserVersionAndExtensions) {
  Database db = OpenOrDie("t.db", {.pragmas = {"PRAGMA foreign_keys = ON"}});
  auto fk = db.Prepare("PRAGMA foreign_keys");
  ASSERT_THAT(fk, IsOk());
  ASSERT_THAT(fk->Step(), IsOkAndHolds(true));
  EXPECT_EQ(fk->ColumnInt64(0), 1);

  EXPECT_THAT(db.UserVersion(), IsOkAndHolds(0));
  ASSERT_THAT(db.SetUserVersion(28), IsOk());
  EXPECT_THAT(db.UserVersion(), IsOkAndHolds(28));
  // The header keeps user_version as a 32-bit number, so 2 to the power 40 must be refused, not
  // cut down to its low bits.
  EXPECT_THAT(db.SetUserVersion(int64_t{1} << 40), ErrorIs(ErrRange));

  ASSERT_THAT(db.Exec("CREATE VIRTUAL TABLE doc USING fts5(title, body)"), IsOk());
  auto ins = db.Prepare("INSERT INTO doc(title, body) VALUES(?, ?)");
  ASSERT_THAT(ins, IsOk());
  for (auto [t, b] :
       {std::pair{"Jazz night", "smooth saxophone"}, std::pair{"News", "morning headlines"}}) {
    ASSERT_THAT(ins->Reset(), IsOk());
    ASSERT_THAT(ins->BindText(1, t), IsOk());
    ASSERT_THAT(ins->BindText(2, b), IsOk());
    ASSERT_THAT(ins->Run(), IsOk());
  }
  auto q = db.Prepare("SELECT title FROM doc WHERE doc MATCH ? ORDER BY rank");
  ASSERT_THAT(q, IsOk());
  // The star makes a prefix query: "saxo*" matches "saxophone" in the first row's body, and
  // nothing in the second row starts that way.
  ASSERT_THAT(q->BindText(1, "saxo*"), IsOk());
  std::vector<std::string> hits;
  while (q->Step().value_or(false)) hits.push_back(q->ColumnText(0));
  EXPECT_THAT(hits, ElementsAre("Jazz night"));

  // JSON path indexes start at 0, so $.a[1] is the second element, and json_extract returns a
  // string without its quotes.
  auto js = db.Prepare("SELECT json_extract(?, '$.a[1]')");
  ASSERT_THAT(js, IsOk());
  ASSERT_THAT(js->BindText(1, R"({"a":[1,"two"]})"), IsOk());
  ASSERT_THAT(js->Step(), IsOkAndHolds(true));
  EXPECT_EQ(js->ColumnText(0), "two");
}

TEST_F(SqliteTest, BackupCopiesAndReplacesAtomically) {
  Database db = OpenOrDie("live.db");
  ASSERT_THAT(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES('a'), ('b'); "
                      "PRAGMA user_version = 12"),
              IsOk());
  std::string copy = (dir_ / "live.db.v12.bak").string();
  // The target already exists and is not a database, so the backup has to replace it as a whole.
  std::ofstream(copy) << "an older backup";
  ASSERT_THAT(db.BackupTo(copy), IsOk());
  auto back = Database::Open(copy);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(Count(*back, "t"), 2);
  EXPECT_THAT(back->UserVersion(), IsOkAndHolds(12));

  // The parent directory does not exist, so the backup cannot create its file there. The scan that
  // follows checks that no temporary file is left in dir_.
  EXPECT_THAT(db.BackupTo((dir_ / "missing" / "x.bak").string()), ErrorHasText(HasSubstr("open")));
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST_F(SqliteTest, CloseRefusesWhileAStatementLives) {
  Database db = OpenOrDie("t.db");
  {
    auto st = db.Prepare("SELECT 1");
    ASSERT_THAT(st, IsOk());
    // The refused Close must leave the connection usable: the same object closes without error
    // once the block has ended and finalized the statement.
    EXPECT_THAT(db.Close(), ErrorIs(ErrBusy));
  }
  EXPECT_THAT(db.Close(), IsOk());
}

// A database of `rows` rows of 1,000 bytes each at `path`, each row's text
// made of `fill`.
void WriteRows(const fs::path& path, int rows, char fill, const char* journal = "DELETE") {
  auto db = Database::Open(path.string());
  ASSERT_THAT(db, IsOk());
  // WAL mode is recorded in the file and holds for later connections, which is how the caller's
  // choice reaches the connections opened afterwards.
  ASSERT_THAT(db->Exec(fmt::format("PRAGMA journal_mode = {}", journal)), IsOk());
  ASSERT_THAT(db->Exec("CREATE TABLE t(v TEXT)"), IsOk());
  for (int i = 0; i < rows; ++i) {
    auto st = db->Prepare("INSERT INTO t VALUES(?)");
    ASSERT_THAT(st, IsOk());
    ASSERT_THAT(st->BindText(1, std::string(1000, fill)), IsOk());
    ASSERT_THAT(st->Run(), IsOk());
  }
  ASSERT_THAT(db->Close(), IsOk());
}

// The count of rows and their distinct fill characters.
using Rows = std::pair<int64_t, std::string>;

// Every row read.
Rows ReadRows(Database& db) {
  // substr makes SQLite read the text of each row, not just count rows. A file with one fill gives
  // "a"; one holding two fills would list both.
  auto st = db.Prepare("SELECT count(*), group_concat(DISTINCT substr(v, 1, 1)) FROM t");
  EXPECT_THAT(st, IsOk());
  if (!st) return {};
  EXPECT_THAT(st->Step(), IsOkAndHolds(true));
  return {st->ColumnInt64(0), st->ColumnText(1)};
}

// mmap_size is 256 MiB, far above the size of the test files, so SQLite may map them whole.
// shareMap takes effect only together with the read-only flag.
OpenOptions ReadOnly(bool shareMap) {
  return {.flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
          .pragmas = {"PRAGMA mmap_size = 268435456"},
          .shareMap = shareMap};
}

TEST_F(SqliteTest, ReadOnlyConnectionsToOneFileShareOneMapOfIt) {
  const fs::path path = dir_ / "snapshot.db";
  ASSERT_NO_FATAL_FAILURE(WriteRows(path, 300, 'a'));
  struct Case {
    bool shareMap;
    int maps;  // of the file while three connections read it
  };
  for (const Case c : {Case{false, 3}, Case{true, 1}}) {
    SCOPED_TRACE(c.shareMap ? "shared" : "each its own");
    // Keeps the connections open together, so the maps are counted while all three are in use.
    std::vector<Database> open;
    for (int i = 0; i < 3; ++i) {
      auto db = Database::Open(path.string(), ReadOnly(c.shareMap));
      ASSERT_THAT(db, IsOk());
      EXPECT_EQ(ReadRows(*db), Rows(300, "a"));
      open.push_back(std::move(*db));
    }
    EXPECT_EQ(Mappings(path), c.maps);
    for (auto& db : open) EXPECT_THAT(db.Close(), IsOk());
    // Checked only after the last Close: a shared map has to last as long as any of its users, and
    // no longer.
    EXPECT_EQ(Mappings(path), 0) << "a map outlived its connections";
  }
}

TEST_F(SqliteTest, ASharedMapIsOfTheFileNotOfItsName) {
  const fs::path path = dir_ / "snapshot.db", next = dir_ / "next.db";
  ASSERT_NO_FATAL_FAILURE(WriteRows(path, 300, 'a'));
  auto first = Database::Open(path.string(), ReadOnly(true));
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(ReadRows(*first), Rows(300, "a"));
  // Another file put in its place: a later open reads that one.
  ASSERT_NO_FATAL_FAILURE(WriteRows(next, 200, 'b'));
  // The rename gives the name to another file, while `first` keeps the old one open. A shared map
  // looked up by path alone would hand `second` the 300 old rows instead of the 200 new ones.
  fs::rename(next, path);
  auto second = Database::Open(path.string(), ReadOnly(true));
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(ReadRows(*second), Rows(200, "b"));
  EXPECT_EQ(ReadRows(*first), Rows(300, "a"));
  EXPECT_EQ(Mappings(path), 1);
  // A file in WAL mode is read as without the shared map.
  const fs::path wal = dir_ / "wal.db";
  ASSERT_NO_FATAL_FAILURE(WriteRows(wal, 50, 'c', "WAL"));
  auto third = Database::Open(wal.string(), ReadOnly(true));
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(ReadRows(*third), Rows(50, "c"));
}

TEST_F(SqliteTest, AConnectionGivesBackItsSharedMapsPagesAndStillReads) {
  const fs::path path = dir_ / "snapshot.db";
  ASSERT_NO_FATAL_FAILURE(WriteRows(path, 300, 'a'));  // about 300 KiB
  struct Case {
    bool shareMap;
    bool released;  // the pages a read mapped are given back
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.shareMap ? "shared" : "each its own");
    auto first = Database::Open(path.string(), ReadOnly(c.shareMap));
    auto second = Database::Open(path.string(), ReadOnly(c.shareMap));
    ASSERT_THAT(first, IsOk());
    ASSERT_THAT(second, IsOk());
    EXPECT_EQ(ReadRows(*first), Rows(300, "a"));
    // The limit sits well below the roughly 300 KiB of rows, so it shows that the bulk of the file
    // is resident without depending on exact page counts.
    EXPECT_GT(ResidentKiB(path), 200);
    // Only `first` gives pages back, but with a shared map `second` reads through the same one.
    // Its read below therefore checks that released pages are loaded again for the other
    // connection too.
    first->ReleaseMappedPages();
    if (c.released) {
      EXPECT_EQ(ResidentKiB(path), 0);
    } else {
      EXPECT_GT(ResidentKiB(path), 200);  // SQLite's own map is left alone
    }
    // Either connection reads the same rows again.
    EXPECT_EQ(ReadRows(*second), Rows(300, "a"));
    EXPECT_EQ(ReadRows(*first), Rows(300, "a"));
    EXPECT_GT(ResidentKiB(path), 200);
  }
}

}  // namespace
}  // namespace sonavel::base::sqlite
