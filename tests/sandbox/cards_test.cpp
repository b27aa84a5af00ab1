// Card filters and paging, generation, and the counts the batch routes answer.
#include <gtest/gtest.h>

#include <set>

#include "harness.hpp"

namespace sbt {
namespace {

// Each test gets a new fixture, and so its own Sandbox, because gtest constructs the fixture per
// test; SetUp logs in as tenant_a and every request below sends that token.
class Cards : public ::testing::Test {
 protected:
  void SetUp() override { token = sb.login("tenant_a"); }
  // The query is appended to the URL as it stands, so callers must percent-encode it themselves. A
  // status other than 200 is a non-fatal failure and the body is still returned, so later lookups
  // such as ["items"][0] then run against whatever came back.
  json page(const std::string& query) {
    auto r = sb.get("/api/desktop/cards?" + query, token);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body;
  }
  Sandbox sb;
  std::string token;
};

// The dashboard counts, the status filter, paging, the software filter and keyword search must all
// describe the same set of cards.
TEST_F(Cards, FiltersAndPagingAgreeWithTheTotals) {
  json dash = sb.get("/api/desktop/dashboard", token).body;
  // "total" is expected to count every matching card whatever page_size is, so a page of 20 still
  // gives the full count.
  int64_t all = page("page=1&page_size=20")["total"];
  EXPECT_EQ(all, dash["total_cards"]);
  int64_t sum = 0;
  // Each status is checked against the dashboard field named after it; for example, "used" is
  // compared with dash["used_cards"]. Only the first 50 items of each status are checked for their
  // status value.
  for (const std::string s : {"unused", "used", "expired", "banned"}) {
    json p = page("status=" + s + "&page=1&page_size=50");
    EXPECT_EQ(p["total"], dash[s + "_cards"]) << s;
    for (const auto& c : p["items"]) EXPECT_EQ(c["status"], s);
    sum += p["total"].get<int64_t>();
  }
  // If the four totals add up to the unfiltered total, no card has a fifth status and no card is
  // counted under two statuses.
  EXPECT_EQ(sum, all) << "every card has one of the four statuses";

  // Pages tile the list: no overlap, the last one partial, past the end empty.
  std::set<int64_t> seen;
  // This is ceiling division by the page size. For example, all = 1201 gives (1201 + 499) / 500 =
  // 3 pages, the last one holding 201 cards. With all = 0 no page is fetched.
  int64_t pages = (all + 499) / 500;
  for (int64_t n = 1; n <= pages; ++n) {
    json items = page("page=" + std::to_string(n) + "&page_size=500")["items"];
    for (const auto& c : items) seen.insert(c["id"].get<int64_t>());
  }
  // Ids collapse in the set, so a page that repeated earlier cards instead of new ones would leave
  // the count below all.
  EXPECT_EQ(static_cast<int64_t>(seen.size()), all);
  EXPECT_TRUE(page("page=" + std::to_string(pages + 1) + "&page_size=500")["items"].empty());
  // This only passes if the data holds at least 20 cards, because the first page must be full.
  EXPECT_EQ(page("page=1&page_size=20")["items"].size(), 20u);

  // The software filter and the keyword in each searchable field.
  auto soft = sb.get("/api/desktop/software", token).body;
  int64_t per_software = 0;
  // No page_size is sent, so this relies on "total" and not on the items returned. The sum equals
  // all only if every card belongs to exactly one of the tenant's software.
  for (const auto& s : soft) per_software += page("software_id=" + std::to_string(s["id"].get<int64_t>()) + "&page=1")["total"].get<int64_t>();
  EXPECT_EQ(per_software, all);
  // Any used card will do. Its key, hwid and first_ip are read as strings below, so they must be
  // present and not null.
  json used = page("status=used&page=1&page_size=1")["items"][0];
  for (const std::string field : {"key", "hwid", "first_ip"}) {
    std::string value = used[field];
    // The value goes into the query unescaped, so it must contain no characters that need
    // percent-encoding.
    json hits = page("keyword=" + value + "&page=1&page_size=50");
    bool found = false;
    // Only the first 50 hits are scanned for the card.
    for (const auto& c : hits["items"]) found |= c["id"] == used["id"];
    EXPECT_TRUE(found) << "keyword on " << field;
  }
  // The remark is set through the single-card edit, and it must be stored before the searches
  // below can find it.
  ASSERT_EQ(sb.put("/api/desktop/cards/" + std::to_string(used["id"].get<int64_t>()), {{"remarks", "渠道_100%专用"}}, token).status, 200);
  // The keyword is percent-encoded in the query. Exactly one hit means only the card just edited
  // matches, so the remark field itself is searched.
  EXPECT_EQ(page("keyword=%E6%B8%A0%E9%81%93_100%25&page=1")["total"], 1) << "remarks are searched";
  // %25 decodes to a single "%". One hit means only the remark containing a real percent sign
  // matches; a wildcard would match every card.
  EXPECT_EQ(page("keyword=%25&page=1")["total"], 1) << "% is a literal character, not a wildcard";
  // Keys arrive pasted from chats: white space around the keyword is not part of it.
  std::string key = used["key"];
  // %20, %09 and %0A are a space, a tab and a line feed around the key. Once they are trimmed, the
  // key matches exactly one card.
  EXPECT_EQ(page("keyword=%20%09" + key + "%0A%20&page=1")["total"], 1) << "a pasted key with spaces, a tab and a line end";
  // Trimming leaves an empty keyword, and an empty keyword applies no filter, so the total is
  // every card.
  EXPECT_EQ(page("keyword=%20%20&page=1")["total"], all) << "a keyword of only spaces filters nothing";
  // An unknown status is refused with 400 instead of returning an empty list.
  EXPECT_EQ(sb.get("/api/desktop/cards?status=lost&page=1", token).status, 400);
}

TEST_F(Cards, GenerationHonoursPrefixAndLimits) {
  // The first software in the tenant's list is used, so the list must not be empty.
  int64_t sid = sb.get("/api/desktop/software", token).body[0]["id"];
  int64_t before = page("page=1")["total"];
  auto r = sb.post("/api/desktop/cards/batch",
                   {{"software_id", sid}, {"count", 5}, {"duration_unit", "day"}, {"duration_value", 30},
                    {"unbind_limit", 2}, {"prefix", "VIP-"}, {"remarks", "批次"}},
                   token);
  // status / 100 == 2 accepts any 2xx answer, such as 200 or 201.
  ASSERT_EQ(r.status / 100, 2) << r.raw;
  std::set<std::string> keys;
  for (const auto& k : r.body["keys"]) {
    std::string key = k;
    // rfind with position 0 only tries a match at the start, so it returns 0 exactly when the key
    // starts with "VIP-".
    EXPECT_EQ(key.rfind("VIP-", 0), 0u) << key;
    keys.insert(key);
  }
  // Five entries in the set means the five returned keys are all distinct.
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(page("page=1")["total"], before + 5);
  // The keyword matches the remark sent with the batch, and the first hit is taken to be one of
  // the five new cards.
  json card = page("keyword=批次&page=1")["items"][0];
  EXPECT_EQ(card["status"], "unused");
  EXPECT_EQ(card["unbind_limit"], 2);
  EXPECT_TRUE(card["hwid"].is_null());

  // Bad pairs a request body with the reason printed if that body is not refused.
  struct Bad {
    json body;
    const char* why;
  };
  // Each row differs from a valid request in one field: count must be 1 to 500, the unit must be a
  // known one, and "day" needs a duration_value of at least 1.
  const Bad bad[] = {
      {{{"software_id", sid}, {"count", 0}, {"duration_unit", "day"}, {"duration_value", 1}}, "count below 1"},
      {{{"software_id", sid}, {"count", 501}, {"duration_unit", "day"}, {"duration_value", 1}}, "count above 500"},
      {{{"software_id", sid}, {"count", 1}, {"duration_unit", "week"}, {"duration_value", 1}}, "unknown unit"},
      {{{"software_id", sid}, {"count", 1}, {"duration_unit", "day"}}, "day without a value"},
      {{{"software_id", sid}, {"count", 1}, {"duration_unit", "day"}, {"duration_value", 0}}, "value below 1"},
  };
  for (const auto& b : bad) {
    auto rr = sb.post("/api/desktop/cards/batch", b.body, token);
    EXPECT_EQ(rr.status, 400) << b.why;
    // value("detail", "") yields "" when the field is missing, so this requires a non-empty
    // explanation.
    EXPECT_FALSE(rr.body.value("detail", "").empty()) << b.why;
  }
  // A permanent unit needs no duration_value, and a count of 500 is accepted, so 500 is the
  // inclusive upper bound.
  auto permanent = sb.post("/api/desktop/cards/batch", {{"software_id", sid}, {"count", 500}, {"duration_unit", "permanent"}}, token);
  EXPECT_EQ(permanent.body["keys"].size(), 500u) << permanent.raw;
}

TEST_F(Cards, BatchRoutesCountOnlyWhatTheyChange) {
  json items = page("status=unused&page=1&page_size=3")["items"];
  json banned_one = page("status=banned&page=1&page_size=1")["items"][0];
  // The list holds three unused cards, one card that is already banned, and an id that is taken
  // not to exist.
  json ids = json::array({items[0]["id"], items[1]["id"], items[2]["id"], banned_one["id"], 99999999});

  // Only rows whose value actually changes are counted.
  EXPECT_EQ(sb.post("/api/desktop/cards/status", {{"card_ids", ids}, {"status", "banned"}}, token).body["updated"], 3)
      << "the one already banned and the unknown id are not counted";
  // Now four cards are banned: the three just banned and the one banned before. All four return,
  // and the unknown id is still skipped.
  EXPECT_EQ(sb.post("/api/desktop/cards/status", {{"card_ids", ids}, {"status", "unused"}}, token).body["updated"], 4);
  EXPECT_EQ(sb.post("/api/desktop/cards/batch-remarks", {{"card_ids", ids}, {"remarks", "x"}}, token).body["updated"], 4);
  // Going from "x" back to an empty remark is again a change for each of the four cards.
  EXPECT_EQ(sb.post("/api/desktop/cards/batch-remarks", {{"card_ids", ids}, {"remarks", ""}}, token).body["updated"], 4);
  // An empty remark is stored as null, not as an empty string.
  EXPECT_TRUE(page("keyword=" + items[0]["key"].get<std::string>() + "&page=1")["items"][0]["remarks"].is_null())
      << "an empty remark clears it";
  // A null limit is accepted in the batch route and counted for all four existing cards.
  EXPECT_EQ(sb.post("/api/desktop/cards/batch-unbind-limit", {{"card_ids", ids}, {"unbind_limit", nullptr}}, token).body["updated"], 4);

  json used = page("status=used&page=1&page_size=2")["items"];
  // Two used cards that carry a HWID, and items[0], which has none.
  json hw = json::array({used[0]["id"], used[1]["id"], items[0]["id"]});
  EXPECT_EQ(sb.post("/api/desktop/cards/batch-reset-hwid", {{"card_ids", hw}, {"status", "unused"}}, token).body["updated"], 2)
      << "a card without a HWID is not counted";

  // Repeating card_ids in the query forms the list. The third id does not exist.
  std::string q = "card_ids=" + std::to_string(items[0]["id"].get<int64_t>()) + "&card_ids=" +
                  std::to_string(items[1]["id"].get<int64_t>()) + "&card_ids=99999999";
  EXPECT_EQ(sb.del("/api/desktop/cards?" + q, token).body["deleted"], 2);
  // Deleting the same ids again is not an error; it reports 0.
  EXPECT_EQ(sb.del("/api/desktop/cards?" + q, token).body["deleted"], 0);
  // An empty id list is refused.
  EXPECT_EQ(sb.post("/api/desktop/cards/status", {{"card_ids", json::array()}, {"status", "banned"}}, token).status, 400);
  // "used" is not accepted as a target status.
  EXPECT_EQ(sb.post("/api/desktop/cards/status", {{"card_ids", ids}, {"status", "used"}}, token).status, 400);
}

TEST_F(Cards, FirstIpBanCountsNewKnownAndMissingAddresses) {
  // Several of these cards may share a first IP, and the set collapses duplicates.
  json used = page("status=used&page=1&page_size=4")["items"];
  std::set<std::string> distinct;
  json ids = json::array();
  for (const auto& c : used) {
    ids.push_back(c["id"]);
    distinct.insert(c["first_ip"].get<std::string>());
  }
  // A card that was never activated has no first IP.
  ids.push_back(page("status=unused&page=1&page_size=1")["items"][0]["id"]);  // never activated

  std::set<std::string> listed;
  for (const auto& e : sb.get("/api/desktop/blacklist", token).body)
    if (e["type"] == "ip") listed.insert(e["value"].get<std::string>());
  int64_t known = 0;
  // count returns 0 or 1, so known is the number of distinct first IPs already on the IP
  // blacklist.
  for (const auto& ip : distinct) known += listed.count(ip);

  auto first = sb.post("/api/desktop/cards/batch-ban-first-ip", {{"card_ids", ids}, {"status", "unused"}}, token).body;
  // Each new IP is banned once. For example, cards with IPs A, A, B and C, where C is already
  // listed, give distinct = 3 and known = 1, so banned = 2.
  EXPECT_EQ(first["banned"], static_cast<int64_t>(distinct.size()) - known);
  // The count is per card. In the same example, the second A and the listed C make 4 - 2 = 2.
  EXPECT_EQ(first["already_exists"], 4 - first["banned"].get<int64_t>());
  EXPECT_EQ(first["skipped_no_ip"], 1);
  auto again = sb.post("/api/desktop/cards/batch-ban-first-ip", {{"card_ids", ids}, {"status", "unused"}}, token).body;
  // On a repeat, every IP is already listed, so nothing new is banned.
  EXPECT_EQ(again, json({{"banned", 0}, {"already_exists", 4}, {"skipped_no_ip", 1}}));
  // Banning the IPs does not change the cards themselves.
  for (const auto& c : used)
    EXPECT_EQ(page("keyword=" + c["key"].get<std::string>() + "&page=1")["items"][0]["status"], "used")
        << "the cards themselves keep their status";
}

TEST_F(Cards, UnbanningRestoresTheStatusTheCardWouldHave) {
  // one takes the first card with a given status; now fetches the same card again by searching for
  // its key.
  auto one = [&](const std::string& status) { return page("status=" + status + "&page=1&page_size=1")["items"][0]; };
  auto now = [&](const json& c) { return page("keyword=" + c["key"].get<std::string>() + "&page=1")["items"][0]; };
  for (const std::string was : {"used", "unused", "expired"}) {
    SCOPED_TRACE(was);
    json card = one(was);
    // On an empty page, ["items"][0] yields null. The assertion ends the test if the data has no
    // card with this status.
    ASSERT_FALSE(card.is_null());
    json ids = json::array({card["id"]});
    ASSERT_EQ(sb.post("/api/desktop/cards/status", {{"card_ids", ids}, {"status", "banned"}}, token).status, 200);
    ASSERT_EQ(now(card)["status"], "banned");
    // The console asks for "unused", as it always has; the card gets back what it had.
    ASSERT_EQ(sb.post("/api/desktop/cards/status", {{"card_ids", ids}, {"status", "unused"}}, token).status, 200);
    // The whole card is compared, so every field, not only the status, must come back as it was
    // before the ban.
    EXPECT_EQ(now(card), card);
  }
}

TEST_F(Cards, SingleEditChangesOnlyTheKeysSent) {
  json card = page("status=used&page=1&page_size=1")["items"][0];
  std::string path = "/api/desktop/cards/" + std::to_string(card["id"].get<int64_t>());
  // The PUT body sends unbind_count alone.
  ASSERT_EQ(sb.put(path, {{"unbind_count", 0}}, token).status, 200);
  json after = page("keyword=" + card["key"].get<std::string>() + "&page=1")["items"][0];
  json expected = card;
  expected["unbind_count"] = 0;
  // The whole card is compared, so every field except unbind_count must keep its old value.
  EXPECT_EQ(after, expected);
  // Sending null for unbind_limit clears it.
  ASSERT_EQ(sb.put(path, {{"unbind_limit", nullptr}}, token).status, 200);
  EXPECT_TRUE(page("keyword=" + card["key"].get<std::string>() + "&page=1")["items"][0]["unbind_limit"].is_null());
  // This route takes no body.
  ASSERT_EQ(sb.post_empty(path + "/reset-hwid", token).status, 200);
  EXPECT_TRUE(page("keyword=" + card["key"].get<std::string>() + "&page=1")["items"][0]["hwid"].is_null());
  EXPECT_EQ(sb.put(path, {{"status", "lost"}}, token).status, 400);
  // Both an unknown status and a negative limit are refused.
  EXPECT_EQ(sb.put(path, {{"unbind_limit", -1}}, token).status, 400);
}

}  // namespace
}  // namespace sbt
