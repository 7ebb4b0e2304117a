/*
 * Exercises the agent registry, an SQLite file named .registry that maps an agent's id to its
 * address, pid and start time. Tests register, look up, list and deregister through functions that
 * take the directory as their last argument, so the file is the state these calls share. Raw SQL
 * goes in where a test needs rows that registration would not produce. Lookups report failure as
 * an empty optional, while the other calls return a testable status or result.
 */
#include "common/registry.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/warren.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "test_support.h"

namespace tarn {
namespace {

class RegistryTest : public testing::TempHomeTest {
 protected:
  Path dir() { return warren_dir(); }
  // The ASSERTs here return only from exec, so after a failure the calling test carries on.
  void exec(const std::string& sql) {
    auto db = open_registry(dir());
    ASSERT_TRUE(db) << db.error().text();
    Status done = db->exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }
};

TEST_F(RegistryTest, RegisteringTwiceKeepsOneRowWithTheSecondAddress) {
  ASSERT_TRUE(register_agent("w", {"127.0.0.1", 50123}, dir()));
  ASSERT_TRUE(register_agent("w", {"127.0.0.1", 50124}, dir()));
  // Registered last but expected first, so the list is ordered by id and not by insertion. The
  // brackets in [::1]:7 keep the port apart from the colons of the IPv6 address.
  ASSERT_TRUE(register_agent("v", {"::1", 7}, dir()));
  auto rows = list_agents(dir());
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "v");
  EXPECT_EQ((*rows)[0].address, "[::1]:7");
  EXPECT_EQ((*rows)[1].id, "w");
  EXPECT_EQ((*rows)[1].address, "127.0.0.1:50124");
  // No pid is passed to register_agent: the row gets that of the calling process.
  EXPECT_EQ((*rows)[1].pid, os::current_process_id());
  EXPECT_TRUE(std::regex_match((*rows)[1].started,
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))")))
      << (*rows)[1].started;
  EXPECT_EQ(lookup_address("w", dir()), "127.0.0.1:50124");
  EXPECT_EQ(lookup_pid("w", dir()), os::current_process_id());
}

TEST_F(RegistryTest, LookupAfterDeregisterGivesNothingAndAbsentIdsDeregisterFine) {
  ASSERT_TRUE(register_agent("w", {"127.0.0.1", 1}, dir()));
  ASSERT_TRUE(register_agent("keep", {"127.0.0.1", 2}, dir()));
  ASSERT_TRUE(deregister_agent("w", dir()));
  EXPECT_EQ(lookup_address("w", dir()), std::nullopt);
  EXPECT_EQ(lookup_pid("w", dir()), std::nullopt);
  // Removing an id a second time, or one that was never there, succeeds, so callers need not check
  // first.
  EXPECT_TRUE(deregister_agent("w", dir()));
  EXPECT_TRUE(deregister_agent("never", dir()));
  EXPECT_EQ(lookup_address("keep", dir()), "127.0.0.1:2");
}

TEST_F(RegistryTest, LookupCreatesAMissingRegistryWithItsTable) {
  // Makes sure that the lookup below is what creates the file.
  ASSERT_FALSE(os::path_exists(dir() / ".registry"));
  EXPECT_EQ(lookup_address("w", dir()), std::nullopt);
  EXPECT_TRUE(os::path_exists(dir() / ".registry"));
  auto db = open_registry(dir());
  ASSERT_TRUE(db);
  auto statement = db->prepare("SELECT sql FROM sqlite_master WHERE name = 'agents'");
  ASSERT_TRUE(statement && statement->step().value());
  // SQLite keeps the column list as it was written, so even a change of indentation in the schema
  // fails this comparison.
  EXPECT_EQ(statement->column_text(0).value(),
            "CREATE TABLE agents (\n"
            "            id TEXT PRIMARY KEY,\n"
            "            address TEXT NOT NULL,\n"
            "            pid INTEGER NOT NULL,\n"
            "            started TEXT NOT NULL\n"
            "        )");
}

TEST_F(RegistryTest, PidsOutsideTheUnsignedRangeReadAsNothing) {
  // 4294967295 is the largest 32-bit unsigned value; -1 and 4294967296 lie just outside the range
  // on either side. SQLite stores 'x' as text despite the INTEGER column, because it can't be
  // converted.
  exec(
      "INSERT INTO agents VALUES ('neg', 'a', -1, 's'), ('big', 'a', 4294967296, 's'), "
      "('max', 'a', 4294967295, 's'), ('text', 'a', 'x', 's')");
  EXPECT_EQ(lookup_pid("neg", dir()), std::nullopt);
  EXPECT_EQ(lookup_pid("big", dir()), std::nullopt);
  EXPECT_EQ(lookup_pid("max", dir()), 4294967295u);
  EXPECT_EQ(lookup_pid("text", dir()), std::nullopt);
  // A pid that can't be used leaves the rest of the row readable.
  EXPECT_EQ(lookup_address("neg", dir()), "a");
}

TEST_F(RegistryTest, MissingDirectoryIsNotCreated) {
  // Two levels are missing. Opening and both writes fail, while lookups give the same empty result
  // as for an unknown id.
  Path missing = home() / "no" / "such";
  EXPECT_FALSE(open_registry(missing));
  EXPECT_FALSE(register_agent("w", {"127.0.0.1", 1}, missing));
  EXPECT_FALSE(deregister_agent("w", missing));
  EXPECT_EQ(lookup_address("w", missing), std::nullopt);
  EXPECT_EQ(lookup_pid("w", missing), std::nullopt);
  // Checked last, so that it covers a directory created by any of the calls above.
  EXPECT_FALSE(os::path_exists(missing));
}

}  // namespace
}  // namespace tarn
