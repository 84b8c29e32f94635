/*
 * Enforces per-client rate limits and refuses repeated post text. checkFlood takes an action's
 * default count and window from kRules and lets the stored settings override them, clamped to the
 * accepted maxima. It skips limits that are off and exempt administrators, then names the client's
 * buckets and asks a HitStore to record one hit under all of them at once; a nonzero wait becomes
 * a 429 that names the wait. MemoryHitStore keeps a sorted log of hit times per key under one
 * mutex, and DatabaseHitStore hands the same call to the shared database. checkDuplicate instead
 * reads the posts table for the newest identical text.
 */
#include "web/flood.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/log.h"
#include "db/shared_state.h"

namespace mq::web {
namespace {

// Defaults only; ruleOf finds an entry by its action, so the order of entries does not matter. For
// example, Post allows 3 hits per 600 seconds unless the settings say otherwise.
constexpr std::array<FloodRule, 7> kRules{{
    {FloodAction::Post, "flood_posts", "发帖", "发帖", 3, 600},
    {FloodAction::Comment, "flood_comments", "评论", "评论", 10, 60},
    {FloodAction::Like, "flood_likes", "点赞", "点赞", 60, 60},
    {FloodAction::Report, "flood_reports", "举报", "举报", 10, 3600},
    {FloodAction::Register, "flood_registers", "注册", "注册", 5, 3600},
    {FloodAction::ApiPost, "flood_api_posts", "API 发帖（每个密钥）", "API 发帖", 30, 60},
    // Each page of results is one search: a reader scrolling through
    // results asks a few a minute, a scraper hundreds.
    {FloodAction::Search, "flood_searches", "搜索", "搜索", 60, 60},
}};

constexpr int64_t kSweepEvery = 60;

const FloodRule& ruleOf(FloodAction a) {
  for (const auto& r : kRules)
    if (r.action == a) return r;
  // Every FloodAction value has an entry, so this fallback is reached only by a value outside the
  // enum.
  return kRules.front();
}

// A stored number within [0, max]; absent or unreadable gives the default.
Outcome<int64_t> numberSetting(Ctx& c, const std::string& key, int64_t fallback, int64_t max) {
  // A read failure is passed up as an error rather than defaulted. A negative or unparseable value
  // falls back to the default, and a value above max is clamped, so "20000" becomes 10000.
  auto v = c.svc().requireSetting(key);
  if (!v) return std::unexpected(v.error());
  auto n = parseInt64(trimASCIISpace(*v));
  if (!n || *n < 0) return fallback;
  return std::min(*n, max);
}

// When the caller already exempts the request, the admin lookup is skipped.
Outcome<bool> exemptAdmin(Ctx& c, bool exempt) {
  if (exempt) return true;
  auto admin = c.admin();
  if (!admin) return std::unexpected(admin.error());
  return *admin != nullptr;
}

}  // namespace

int64_t MemoryHitStore::take(std::span<const std::string> keys, int64_t limit, int64_t windowSeconds, int64_t now) {
  std::lock_guard lock(mu_);
  sweep(now);
  const int64_t from = now - windowSeconds;  // hits at or before it have left the window
  int64_t wait = 0;
  for (const auto& k : keys) {
    auto it = buckets_.find(k);
    if (it == buckets_.end()) continue;
    auto& hits = it->second.hits;
    // upper_bound drops every hit at or before `from`. With now=1000 and window=60, from=940: a
    // hit at 940 is dropped and one at 941 stays.
    hits.erase(hits.begin(), std::upper_bound(hits.begin(), hits.end(), from));
    if (static_cast<int64_t>(hits.size()) >= limit) {
      // The hit that must leave for one more to fit.
      int64_t leaves = hits[hits.size() - static_cast<size_t>(limit)] + windowSeconds;
      wait = std::max(wait, std::max<int64_t>(1, leaves - now));
    }
  }
  // The first pass only measures, so no key records a hit unless all of them have room.
  if (wait > 0) return wait;
  for (const auto& k : keys) {
    Bucket& b = buckets_[k];
    b.hits.push_back(now);
    // max keeps the longest window's expiry when keys are shared by calls with different windows.
    b.keepUntil = std::max(b.keepUntil, now + windowSeconds);
  }
  return 0;
}

void MemoryHitStore::sweep(int64_t now) {
  // lastSweep_ starts at 0, so the first call always sweeps.
  if (now - lastSweep_ < kSweepEvery) return;
  lastSweep_ = now;
  std::erase_if(buckets_, [now](const auto& kv) { return kv.second.keepUntil <= now; });
}

size_t MemoryHitStore::size() {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

int64_t DatabaseHitStore::take(std::span<const std::string> keys, int64_t limit, int64_t windowSeconds,
                               int64_t now) {
  auto wait = db::takeHits(*db_, keys, limit, windowSeconds, now);
  if (wait) return *wait;
  // Let it through: the work that follows needs the same database and
  // answers "unavailable" itself, which tells the client the truth.
  logWarn("频率限制计数失败: {}", wait.error().message());
  return 0;
}

std::shared_ptr<HitStore> processHitStore() {
  // A function-local static is built once, even with concurrent first calls, and every caller
  // shares it.
  static const std::shared_ptr<HitStore> store = std::make_shared<MemoryHitStore>();
  return store;
}

std::shared_ptr<HitStore> hitStoreFor(const std::shared_ptr<db::Database>& db) {
  if (db && db->kind() == "mysql") return std::make_shared<DatabaseHitStore>(db);
  return processHitStore();
}

std::span<const FloodRule> floodRules() { return kRules; }

std::string addressBucket(std::string_view ip) {
  std::string host(ip);
  unsigned char b[16];
  // Anything that does not parse as IPv6, including a plain IPv4 address, is returned unchanged.
  if (::inet_pton(AF_INET6, host.c_str(), b) != 1) return host;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b, b + 12, kMapped)) return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // Only the first four 16-bit groups are kept, in hex without leading zeros. For example,
  // 2001:db8:1:2:a:b:c:d gives "2001:db8:1:2::/64".
  return fmt::format("{:x}:{:x}:{:x}:{:x}::/64", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
                     b[6] << 8 | b[7]);
}

std::string waitText(int64_t seconds) {
  // Minutes and hours round up: 61 seconds shows as 2 分钟 and 3601 as 2 小时.
  if (seconds < 60) return fmt::format("{} 秒", std::max<int64_t>(1, seconds));
  if (seconds < 3600) return fmt::format("{} 分钟", (seconds + 59) / 60);
  return fmt::format("{} 小时", (seconds + 3599) / 3600);
}

Done checkFlood(Ctx& c, FloodAction action, std::string_view apiKey, bool exempt) {
  const FloodRule& rule = ruleOf(action);
  const std::string key(rule.key);
  auto limit = numberSetting(c, key, rule.limit, kMaxFloodLimit);
  if (!limit) return std::unexpected(limit.error());
  auto window = numberSetting(c, key + "_window", rule.window, kMaxFloodWindow);
  if (!window) return std::unexpected(window.error());
  // A zero count or window turns the limit off before any admin lookup or store write.
  if (*limit == 0 || *window == 0) return {};
  auto skip = exemptAdmin(c, exempt);
  if (!skip) return std::unexpected(skip.error());
  if (*skip) return {};

  std::vector<std::string> keys;
  if (action == FloodAction::ApiPost) {
    keys.push_back(key + "|key:" + std::string(apiKey));
  } else {
    keys.push_back(key + "|ip:" + addressBucket(c.ip()));
    if (!c.fingerprint().empty()) keys.push_back(key + "|fp:" + c.fingerprint());
  }
  // Services without a store of their own count in the process store.
  HitStore& store = c.svc().hits ? *c.svc().hits : *processHitStore();
  int64_t wait = store.take(keys, *limit, *window, c.svc().unixNow());
  if (wait == 0) return {};
  return tooMany(wait, fmt::format("{}过于频繁，请 {}后再试", rule.verb, waitText(wait)));
}

Done checkDuplicate(Ctx& c, std::string_view content, bool exempt) {
  auto window = numberSetting(c, std::string(kDuplicateWindowKey), kDuplicateWindowDefault, kMaxFloodWindow);
  if (!window) return std::unexpected(window.error());
  if (*window == 0) return {};
  auto skip = exemptAdmin(c, exempt);
  if (!skip) return std::unexpected(skip.error());
  if (*skip) return {};
  // Read from the posts themselves: only texts that were really published
  // (or held) count, a refused attempt can be sent again, and every
  // instance sharing the database sees the same answer.
  const int64_t now = c.svc().unixNow();
  auto row = c.db().queryRow(
      "SELECT IFNULL(MAX(created_at),'') AS latest FROM posts WHERE created_at>=? AND content=?",
      formatRFC3339(now - *window), content);
  if (!row) return dbFault(row.error(), "查询重复内容失败");
  std::string latest = *row ? (**row).getText("latest") : "";
  int64_t at = 0;
  if (latest.empty() || !parseRFC3339(latest, at)) return {};
  // IFNULL yields '' when nothing matches, which passes above. Otherwise the wait runs until the
  // newest match leaves the window: with window 600 and a match 100 seconds ago, the wait is 500.
  return tooMany(at + *window - now, "相同的内容刚刚已经发布过，请勿重复发布");
}

}  // namespace mq::web
