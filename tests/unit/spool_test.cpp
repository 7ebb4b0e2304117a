/*
 * Exercises the message spool through its calls for enqueueing, peeking, counting and draining,
 * and compares their answers with the SQLite table underneath. Most tests use one spool id under a
 * temporary base directory: rows go in through enqueue or raw SQL, a spool call runs, and the rows
 * left waiting are examined. Raw SQL supplies what enqueue takes no argument for, such as creation
 * times, deferral or a blob as sender. A drain marks rows as delivered and keeps them in the
 * table; a peek leaves them waiting but purges expired ones, so the order of calls within a test
 * matters.
 */
#include "common/spool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <tuple>

#include "common/local_clock.h"
#include "platform/fs.h"
#include "test_support.h"

namespace tarn {
namespace {

constexpr char kId[] = "w";

// A spool under a temporary base directory, with direct access to its file for fixtures.
class SpoolTest : public testing::TempHomeTest {
 protected:
  Path base() const { return temp_.path() / "base"; }
  Path spool_file() const { return base() / kId / "spool.db"; }

  // Opens the spool's file directly (after the spool itself has created it).
  Database raw() {
    // The spool's own open comes first, so that the directory, the file and the table exist before
    // the direct connection is made.
    auto opened = open_spool(kId, base());
    EXPECT_TRUE(opened) << opened.error().text();
    auto db = Database::open_wal(spool_file());
    EXPECT_TRUE(db) << db.error().text();
    return std::move(db.value());
  }
  // Runs one or more statements on a connection of its own. A failed ASSERT ends only this helper,
  // so the calling test carries on with the failure recorded.
  void exec(const std::string& sql) {
    Database db = raw();
    Status done = db.exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
  // Returns the first column of the first row. A failed prepare or conversion gives -1, which no
  // COUNT query can produce, so the caller's comparison fails too.
  int64_t scalar(const std::string& sql) {
    Database db = raw();
    auto statement = db.prepare(sql);
    EXPECT_TRUE(statement) << sql;
    if (!statement) return -1;
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << sql;
    auto value = statement->column_int64(0);
    EXPECT_TRUE(value) << sql;
    return value ? *value : -1;
  }
  // Adds an undelivered row with a chosen time, lifetime and deferral. The texts are pasted
  // between single quotes as they are, so they must not contain a single quote themselves.
  void insert(const std::string& from, const std::string& body, int64_t created_at, int64_t ttl = 0,
              int deferred = 0) {
    exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES ('" +
         from + "', '" + body + "', " + std::to_string(created_at) + ", " + std::to_string(ttl) +
         ", " + std::to_string(deferred) + ")");
  }
  // Goes through peek_pending, which also purges expired rows, so a test that counts such rows has
  // to do it before calling this.
  std::vector<std::string> pending_bodies() {
    auto rows = peek_pending(kId, base());
    EXPECT_TRUE(rows) << rows.error().text();
    std::vector<std::string> bodies;
    if (rows) {
      for (const PendingMessage& row : *rows) bodies.push_back(row.body);
    }
    return bodies;
  }
};

using Texts = std::vector<std::string>;

// SQLite keeps the column part of a CREATE TABLE statement as it was written, so this comparison
// includes line breaks and indentation. Changing even the layout of the statement means changing
// this text with it.
TEST_F(SpoolTest, SchemaIsTheMessagesTableAsCreated) {
  Database db = raw();
  auto statement =
      db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'");
  ASSERT_TRUE(statement);
  auto row = statement->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(statement->column_text(0).value(),
            "CREATE TABLE messages (\n"
            "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "            from_id TEXT NOT NULL,\n"
            "            body TEXT NOT NULL,\n"
            "            created_at INTEGER NOT NULL,\n"
            "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
            "            delivered INTEGER NOT NULL DEFAULT 0,\n"
            "            deferred INTEGER NOT NULL DEFAULT 0\n"
            "        )");
  auto mode = db.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && mode->step().value());
  EXPECT_EQ(mode->column_text(0).value(), "wal");
}

// Nothing was enqueued for either id. Peek and count create the spool they are asked about and
// report it as empty, so a caller need not tell a new spool from a drained one.
TEST_F(SpoolTest, ReadingOperationsCreateTheSpoolToo) {
  auto rows = peek_pending(kId, base());
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(os::path_exists(spool_file()));
  auto count = count_deliverable("other", base());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0);
  EXPECT_TRUE(os::path_exists(base() / "other" / "spool.db"));
}

TEST_F(SpoolTest, DrainsGiveEnvelopesInArrivalOrderAndOnlyOnce) {
  // This reading and the later now_secs() bracket the time that enqueue stamps, so the checks hold
  // even if the second changes in between.
  int64_t before = now_secs();
  ASSERT_TRUE(enqueue(kId, "a", "hi", base()));
  ASSERT_TRUE(enqueue(kId, "", "hi", base()));
  ASSERT_TRUE(enqueue(kId, "b", "two\nlines\n", base()));
  auto peeked = peek_pending(kId, base());
  ASSERT_TRUE(peeked);
  ASSERT_EQ(peeked->size(), 3u);
  EXPECT_EQ((*peeked)[0].from_id, "a");
  EXPECT_GE((*peeked)[0].created_at, before);
  EXPECT_LE((*peeked)[0].created_at, now_secs());
  EXPECT_LT((*peeked)[0].id, (*peeked)[1].id);

  auto drained = drain_deliverable(kId, base());
  ASSERT_TRUE(drained) << drained.error().text();
  // A sender puts a reply line before the body, while the empty sender of the second message
  // leaves the bare "hi". Line feeds inside and at the end of a body come through unchanged.
  EXPECT_EQ(*drained, (Texts{"__REPLY_TO__:a\nhi", "hi", "__REPLY_TO__:b\ntwo\nlines\n"}));
  // The first drain marked the three rows as delivered. drain_all looks past the deferred flag but
  // not past this mark, so it finds nothing either.
  EXPECT_EQ(drain_deliverable(kId, base()).value(), Texts{});
  EXPECT_EQ(drain_all(kId, base()).value(), Texts{});
  EXPECT_TRUE(pending_bodies().empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE delivered = 1"), 3)
      << "marking never deletes";
}

// The third row has creation time 50, older than the 100 of the two before it, and still comes out
// third. Sorting by created_at would move it to the front.
TEST_F(SpoolTest, RowsComeOutInIdOrderWhateverTheirCreationTimes) {
  insert("a", "first", 100);
  insert("b", "second", 100);
  insert("", "third", 50);
  insert("c", "fourth", 200);
  auto drained = drain_with_times(kId, base());
  ASSERT_TRUE(drained) << drained.error().text();
  ASSERT_EQ(drained->size(), 4u);
  std::vector<std::tuple<std::string, std::string, int64_t>> got;
  // This drain hands out sender, body and time as separate fields, so the body carries no reply
  // line.
  for (const TimedMessage& m : *drained) got.emplace_back(m.from_id, m.body, m.created_at);
  EXPECT_EQ(
      got,
      (std::vector<std::tuple<std::string, std::string, int64_t>>{
          {"a", "first", 100}, {"b", "second", 100}, {"", "third", 50}, {"c", "fourth", 200}}));
  EXPECT_TRUE(pending_bodies().empty());
}

// A deferred row shows up in a peek, but the deliverable count and drain pass over it without
// holding up the row behind it. It waits until drain_all or drain_with_times takes it.
TEST_F(SpoolTest, DeferredRowsAreLeftByTheDeliverablePathOnly) {
  int64_t now = now_secs();
  insert("a", "one", now);
  insert("b", "held", now, 0, 1);
  insert("c", "three", now);
  EXPECT_EQ(count_deliverable(kId, base()).value(), 2);
  EXPECT_EQ(pending_bodies(), (Texts{"one", "held", "three"}));
  EXPECT_EQ(drain_deliverable(kId, base()).value(),
            (Texts{"__REPLY_TO__:a\none", "__REPLY_TO__:c\nthree"}));
  EXPECT_EQ(pending_bodies(), Texts{"held"});
  EXPECT_EQ(count_deliverable(kId, base()).value(), 0);
  EXPECT_EQ(drain_all(kId, base()).value(), Texts{"__REPLY_TO__:b\nheld"});
  EXPECT_TRUE(pending_bodies().empty());

  insert("d", "held again", now, 0, 1);
  auto timed = drain_with_times(kId, base());
  ASSERT_TRUE(timed);
  ASSERT_EQ(timed->size(), 1u);
  EXPECT_EQ((*timed)[0].body, "held again");
}

TEST_F(SpoolTest, TimeToLiveBoundaryForCountAndPurge) {
  // The boundary moves with the clock's second, so each attempt starts as a new second begins,
  // keeps the work inside that second small, and is retried when the second ended anyway (a
  // loaded machine, or Wine, can make a few spool openings take that long).
  for (int attempt = 0; attempt < 10; ++attempt) {
    // A retry must not add its five rows to those of the attempt before. This first opening also
    // creates the spool before the timed second starts.
    exec("DELETE FROM messages");
    int64_t now = testing::wait_for_next_second();
    // Each text ends in a semicolon, so the five inserts can be joined and run over one
    // connection, which saves time within the second.
    auto row = [](const std::string& body, int64_t created_at, int64_t ttl, int delivered) {
      return "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered) VALUES ('', "
             "'" +
             body + "', " + std::to_string(created_at) + ", " + std::to_string(ttl) + ", " +
             std::to_string(delivered) + ");";
    };
    // A row expires when its age is greater than its lifetime: with a lifetime of 10, age 10 still
    // counts and age 11 does not. Zero and negative lifetimes switch expiry off, so those rows
    // stay although they were created at 0. That leaves three to count. The fifth row is delivered
    // and expired, and shows what the purge does with such rows.
    exec(row("at the boundary", now - 10, 10, 0) + row("expired", now - 11, 10, 0) +
         row("never expires", 0, 0, 0) + row("negative ttl", 0, -1, 0) +
         row("delivered, expired", now - 11, 10, 1));
    // The order is part of the test: the total has to be read between the count and the peek,
    // because the peek purges and would hide whether counting had removed anything.
    auto count = count_deliverable(kId, base());
    int64_t rows_after_count = scalar("SELECT COUNT(*) FROM messages");
    Texts pending = pending_bodies();
    // If the second is still the same here, the count and the peek both worked with the value of
    // now used for the rows. The total read afterwards does not depend on the clock.
    if (now_secs() != now) continue;
    int64_t rows_after_purge = scalar("SELECT COUNT(*) FROM messages");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 3);
    EXPECT_EQ(rows_after_count, 5) << "counting does not purge";
    EXPECT_EQ(pending, (Texts{"at the boundary", "never expires", "negative ttl"}));
    EXPECT_EQ(rows_after_purge, 3) << "the purge deletes delivered rows as well";
    return;
  }
  FAIL() << "the clock kept crossing second boundaries";
}

TEST_F(SpoolTest, OlderSchemaGainsDeliveredAndDeferred) {
  ASSERT_TRUE(os::create_directories(base() / kId));
  {
    // The inner block ends this connection's life before the spool opens the file and adds the two
    // columns to the older table.
    auto db = Database::open_wal(spool_file());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
        "0);"
        "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old', 1)"));
  }
  EXPECT_EQ(pending_bodies(), Texts{"old"});
  // The existing row gets 0 in both added columns, so it still counts as waiting and can be
  // drained.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0"), 1);
  EXPECT_EQ(drain_deliverable(kId, base()).value(), Texts{"__REPLY_TO__:a\nold"});
}

TEST_F(SpoolTest, DrainFailingPartWayLeavesEveryRowWaiting) {
  for (const char* body : {"one", "two", "three"}) ASSERT_TRUE(enqueue(kId, "a", body, base()));
  // The new table numbers the rows 1 to 3, so the failure comes after row 1 and before row 3.
  // ABORT undoes only the failing statement; a row marked by an earlier statement waits again only
  // if the drain rolls back its transaction.
  exec(
      "CREATE TRIGGER refuse_second BEFORE UPDATE ON messages WHEN NEW.id = 2 "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // The lambda is generic because the drains return different types, plain texts or timed
  // messages.
  auto expect_boom = [](const auto& drained) {
    ASSERT_FALSE(drained);
    EXPECT_NE(drained.error().text().find("boom"), std::string::npos) << drained.error().text();
  };
  // Each later drain fails on row 2 only because the one before it left the rows unmarked.
  expect_boom(drain_deliverable(kId, base()));
  expect_boom(drain_all(kId, base()));
  expect_boom(drain_with_times(kId, base()));
  EXPECT_EQ(pending_bodies(), (Texts{"one", "two", "three"}));
}

TEST_F(SpoolTest, ValueThatDoesNotConvertFailsTheWholeDrain) {
  ASSERT_TRUE(enqueue(kId, "a", "fine", base()));
  // SQLite stores a blob in a TEXT column without converting it, and reading this sender as text
  // fails. The good row before it is not handed out either, and both rows stay undelivered.
  exec("INSERT INTO messages (from_id, body, created_at) VALUES (X'6869', 'blob sender', 1)");
  EXPECT_FALSE(drain_deliverable(kId, base()));
  EXPECT_FALSE(peek_pending(kId, base()));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE delivered = 0"), 2);
}

TEST_F(SpoolTest, UnopenableSpoolIsAnError) {
  ASSERT_TRUE(os::create_directories(base()));
  // A regular file in the place of the spool's directory keeps the spool from being created. The
  // count must then be an error and not 0, which would look like an empty spool.
  ASSERT_TRUE(os::write_file(base() / kId, "a file where the directory should be"));
  EXPECT_FALSE(enqueue(kId, "a", "hi", base()));
  EXPECT_FALSE(drain_deliverable(kId, base()));
  EXPECT_FALSE(count_deliverable(kId, base()));
}

TEST_F(SpoolTest, ConcurrentEnqueuersAndOneDrainerLoseAndRepeatNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 30;
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread takes t by value because the loop changes it. The rest is held by reference,
    // which requires the join below before those locals go out of scope.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!enqueue(kId, "t" + std::to_string(t), std::to_string(i), base())) ++failures;
      }
      ++done;
    });
  }
  // A multiset keeps repeats, so a message drained twice is visible as a count of 2.
  std::multiset<std::string> seen;
  auto take = [&] {
    auto texts = drain_deliverable(kId, base());
    ASSERT_TRUE(texts) << texts.error().text();
    seen.insert(texts->begin(), texts->end());
  };
  // A failed ASSERT inside take ends only the lambda, so the loop has to ask for a fatal failure
  // itself in order to stop.
  while (done < kThreads && !::testing::Test::HasFatalFailure()) {
    take();
    std::this_thread::yield();
  }
  for (std::thread& writer : writers) writer.join();
  // Messages can arrive between the last drain in the loop and the end of the writers. Once the
  // threads are joined, one more drain collects what is left.
  take();
  EXPECT_EQ(failures, 0);
  // Four writers with 30 messages each make 120. The counts per text below also catch a lost
  // message whose absence is made up for by a repeat.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(seen.count("__REPLY_TO__:t" + std::to_string(t) + "\n" + std::to_string(i)), 1u);
    }
  }
}

TEST(DrainedText, EnvelopeWithoutTheFinalLineFeed) {
  EXPECT_EQ(drained_text("a", "hi"), "__REPLY_TO__:a\nhi");
  EXPECT_EQ(drained_text("", "hi"), "hi");
  // The line feed after the sender belongs to the header, so it is there even when the body is
  // empty.
  EXPECT_EQ(drained_text("a", ""), "__REPLY_TO__:a\n");
}

}  // namespace
}  // namespace tarn
