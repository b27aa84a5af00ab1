// No global lock: reads go on while a change waits, and no interleaving of one tenant's
// checks and changes touches another tenant's rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "harness.hpp"

namespace sbt {
namespace {

// The test holds the database's write lock from outside, so a change request has to wait
// for it however fast the machine is; while it waits, other tenants' reads must still answer.
TEST(Concurrency, ReadsAnswerWhileAChangeWaitsForTheDatabase) {
  Sandbox sb;
  std::string a = sb.login("tenant_a"), b = sb.login("tenant_b");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((sb.dir / "data" / "sandbox.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

  std::atomic<bool> change_answered{false};
  Reply change;
  std::thread writer([&] {
    change = sb.post("/api/desktop/blacklist", {{"type", "ip"}, {"value", "10.200.0.1"}}, a);
    change_answered = true;
  });
  // Give the change time to reach the database; the reads below then overlap its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 10; ++i) {
    auto r = sb.get("/api/desktop/cards?page=1&page_size=20", b);
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_FALSE(change_answered) << "read " << i << " had to wait for the held change";
  }
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  writer.join();
  EXPECT_EQ(change.status, 201) << "the change went through once the lock was free: " << change.raw;
}

// Tenant B updates and deletes its own rows in parallel while tenant A creates rows (which may
// reuse the ids B's deletions free). Every check and its change are one step, so A's rows
// come out exactly as A made them.
TEST(Concurrency, ParallelCheckThenChangeNeverReachesAnotherTenant) {
  Sandbox sb;
  std::string a = sb.login("tenant_a"), b = sb.login("tenant_b");
  int64_t sa = sb.get("/api/desktop/software", a).body[0]["id"], sbid = sb.get("/api/desktop/software", b).body[0]["id"];
  const int rounds = 25;
  std::thread tenant_a([&] {
    for (int i = 0; i < rounds; ++i) {
      auto r = sb.post("/api/desktop/cloud-vars", {{"software_id", sa}, {"key", "a" + std::to_string(i)}, {"value", "a"}}, a);
      EXPECT_EQ(r.status, 201) << r.raw;
      auto n = sb.post("/api/desktop/announcements", {{"title", "a" + std::to_string(i)}, {"content", "a"}}, a);
      EXPECT_EQ(n.status, 201) << n.raw;
    }
  });
  for (int i = 0; i < rounds; ++i) {
    auto v = sb.post("/api/desktop/cloud-vars", {{"software_id", sbid}, {"key", "b" + std::to_string(i)}, {"value", "b"}}, b);
    auto n = sb.post("/api/desktop/announcements", {{"title", "b" + std::to_string(i)}, {"content", "b"}}, b);
    ASSERT_EQ(v.status, 201) << v.raw;
    ASSERT_EQ(n.status, 201) << n.raw;
    std::string var = "/api/desktop/cloud-vars/" + std::to_string(v.body["id"].get<int64_t>());
    std::string note = "/api/desktop/announcements/" + std::to_string(n.body["id"].get<int64_t>());
    std::thread change([&] {
      sb.put(var, {{"key", "hijacked"}, {"value", "b"}}, b);
      sb.put(note, {{"title", "hijacked"}, {"content", "b"}}, b);
    });
    EXPECT_EQ(sb.del(var, b).status / 100, 2);
    EXPECT_EQ(sb.del(note, b).status / 100, 2);
    change.join();
  }
  tenant_a.join();
  auto vars = sb.get("/api/desktop/cloud-vars", a).body;
  int made = 0;
  for (const auto& v : vars) {
    EXPECT_NE(v["key"], "hijacked") << v.dump();
    if (v["key"].get<std::string>().rfind("a", 0) == 0 && v["value"] == "a") ++made;
  }
  EXPECT_EQ(made, rounds);
  int notes = 0;
  for (const auto& n : sb.get("/api/desktop/announcements", a).body) {
    EXPECT_NE(n["title"], "hijacked") << n.dump();
    if (n["content"] == "a") ++notes;
  }
  EXPECT_EQ(notes, rounds);
}

}  // namespace
}  // namespace sbt
