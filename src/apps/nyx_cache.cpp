// The `nyx` members cache and crypto.
//
// The cache is one process-wide map keyed by slug + NUL + key, so apps
// never see each other's entries. Each app may hold kCacheBytesPerApp bytes
// (the JSON size of its values and keys plus a fixed overhead per entry): a
// set past it first drops the app's expired entries, then fails. Lifetimes
// are capped at one day; expired entries go when read or when their app
// needs room; every entry of an app goes when the app is unloaded.
#include "apps/nyx_cache.h"

#include <fmt/format.h>
#include <openssl/hmac.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "apps/coerce.h"
#include "apps/nyx_support.h"
#include "core/base64.h"
#include "core/password.h"
#include "core/random.h"
#include "core/utf8.h"

namespace mq::apps {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Longer lifetimes are clamped to this value: a ttl of 100000 seconds gives an expiry 86400
// seconds after the set.
constexpr int64_t kMaxTtlSeconds = 86400;
// Charged on top of key and JSON value size. For slug "x" and key "a", the stored key is "x\0a" (3
// bytes), and the value 1 serialises as "1", so the entry counts 3 + 1 + 64 = 68 bytes.
constexpr size_t kEntryOverhead = 64;

// An empty expiry means the entry stays until deleted, overwritten or dropped with its app. bytes
// is fixed at set time, so removal subtracts exactly what was added.
struct Entry {
  Value value;
  std::optional<SteadyClock::time_point> expiry;
  size_t bytes = 0;
};

// mu guards both maps. For each slug, used holds the sum of bytes of that slug's entries, and a
// slug whose total reaches zero is removed from it.
struct Store {
  std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  std::unordered_map<std::string, size_t> used;  // by slug

  // The NUL keeps apps apart: slug "ab" with key "c" gives "ab\0c", while slug "a" with key "bc"
  // gives "a\0bc".
  static std::string keyOf(std::string_view slug, std::string_view key) {
    std::string k(slug);
    k += '\0';
    k += key;
    return k;
  }
  // Requiring the NUL right after the slug stops slug "ab" from matching entries of "abc", whose
  // key has 'c' at that position.
  static bool ofApp(const std::string& k, std::string_view slug) {
    return k.size() > slug.size() && k.compare(0, slug.size(), slug) == 0 && k[slug.size()] == '\0';
  }
  // Removes an entry; the lock is held.
  void erase(std::unordered_map<std::string, Entry>::iterator it, std::string_view slug) {
    // The subtraction is clamped at zero so the unsigned total cannot wrap, and an emptied total
    // is removed so cacheBytes reports 0 for it.
    auto u = used.find(std::string(slug));
    if (u != used.end()) {
      u->second -= std::min(u->second, it->second.bytes);
      if (u->second == 0) used.erase(u);
    }
    entries.erase(it);
  }
};

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
Store& store() {
  static Store s;
  return s;
}

// A missing key and an expired one both return the same default Value. An expired entry is removed
// by the read, which frees its bytes.
Result<Value> cacheGet(Runtime& rt, JS::CallArgs& args) {
  if (auto p = requirePerm(rt, "cache"); !p) return std::unexpected(p.error());
  if (args.length() == 0) return fail("nyx.cache.get(key) 需要一个参数");
  auto k = argAt(rt, args, 0);
  if (!k) return k;
  Store& s = store();
  std::lock_guard lk(s.mu);
  auto it = s.entries.find(Store::keyOf(rt.spec().slug, strOf(*k)));
  if (it == s.entries.end()) return Value();
  // Expiry uses the steady clock, so changes to the wall clock neither shorten nor extend a
  // lifetime.
  if (it->second.expiry && *it->second.expiry <= SteadyClock::now()) {
    s.erase(it, rt.spec().slug);
    return Value();
  }
  return it->second.value;
}

Result<Value> cacheSet(Runtime& rt, JS::CallArgs& args) {
  if (auto p = requirePerm(rt, "cache"); !p) return std::unexpected(p.error());
  if (args.length() < 2) return fail("nyx.cache.set(key, value, ttlSec?) 至少需要两个参数");
  auto list = argsOf(rt, args);
  if (!list) return std::unexpected(list.error());
  const std::string& slug = rt.spec().slug;
  std::string key = Store::keyOf(slug, strOf((*list)[0]));
  Entry e;
  e.value = (*list)[1];
  e.bytes = key.size() + toJSON(e.value).size() + kEntryOverhead;
  // A ttl that is absent, zero or negative leaves the entry without expiry.
  if (list->size() > 2) {
    int64_t ttl = intOf((*list)[2]);
    if (ttl > 0) e.expiry = SteadyClock::now() + std::chrono::seconds(std::min(ttl, kMaxTtlSeconds));
  }
  // Formatted once because both quota failures below use it.
  std::string full = fmt::format("缓存已满：每个插件最多缓存 {} 字节", kCacheBytesPerApp);
  // An entry larger than the whole quota fails here, without taking the lock.
  if (e.bytes > kCacheBytesPerApp) return fail(full);

  Store& s = store();
  std::lock_guard lk(s.mu);
  // Removing the old value first frees its bytes before the quota check, so overwriting with a
  // value of the same size succeeds even at the limit.
  if (auto old = s.entries.find(key); old != s.entries.end()) s.erase(old, slug);
  // operator[] creates a zero total on an app's first set. The reference stays valid because only
  // the entries map is modified below.
  size_t& used = s.used[slug];
  if (used + e.bytes > kCacheBytesPerApp) {
    auto now = SteadyClock::now();
    // Scans every app's entries but removes only this app's expired ones. Advancing it before
    // erasing cur keeps the loop iterator valid.
    for (auto it = s.entries.begin(); it != s.entries.end();) {
      auto cur = it++;
      if (Store::ofApp(cur->first, slug) && cur->second.expiry && *cur->second.expiry <= now) {
        used -= std::min(used, cur->second.bytes);
        s.entries.erase(cur);
      }
    }
    // Live entries are never evicted; if expired ones did not free enough room, the set fails.
    if (used + e.bytes > kCacheBytesPerApp) return fail(full);
  }
  // Example: with the 4194304-byte limit, used at 4194300 and a 68-byte entry, the first check
  // sees 4194368 and sweeps; the set succeeds only if the sweep freed at least 64 bytes.
  used += e.bytes;
  s.entries[key] = std::move(e);
  return Value();
}

// Deleting a missing key does nothing and returns the same result as a successful delete.
Result<Value> cacheDel(Runtime& rt, JS::CallArgs& args) {
  if (auto p = requirePerm(rt, "cache"); !p) return std::unexpected(p.error());
  if (args.length() == 0) return fail("nyx.cache.del(key) 需要一个参数");
  auto k = argAt(rt, args, 0);
  if (!k) return k;
  Store& s = store();
  std::lock_guard lk(s.mu);
  if (auto it = s.entries.find(Store::keyOf(rt.spec().slug, strOf(*k))); it != s.entries.end())
    s.erase(it, rt.spec().slug);
  return Value();
}

// ---- crypto ----

std::string hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// The cost of a $2a$/$2b$/$2y$ hash; nullopt when the text is not one.
std::optional<int> bcryptCost(std::string_view h) {
  // Cost is the two characters at positions 4 and 5, so "$2b$12$..." gives 12. Any non-digit
  // character at position 5 fails the end-pointer test. A sign, as in "$2b$-5$", parses to -5,
  // which the range check in verify then refuses.
  if (h.size() < 7 || h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$' ||
      h[6] != '$')
    return std::nullopt;
  int cost = 0;
  auto [p, ec] = std::from_chars(h.data() + 4, h.data() + 6, cost);
  if (ec != std::errc() || p != h.data() + 6) return std::nullopt;
  return cost;
}

// bcrypt uses only the first 72 bytes, so longer passwords are refused rather than cut. The limit
// counts bytes, so 24 three-byte UTF-8 characters already reach it.
Result<Value> cryptoBcrypt(Runtime& rt, JS::CallArgs& args) {
  if (args.length() == 0) return fail("nyx.crypto.bcrypt(pwd) 需要一个参数");
  auto p = argAt(rt, args, 0);
  if (!p) return p;
  std::string pwd = strOf(*p);
  if (pwd.size() > 72) return fail("bcrypt: password length exceeds 72 bytes");
  auto h = HashPassword(pwd);
  if (!h) return std::unexpected(h.error());
  return Value(*h);
}

// A hash's cost decides how long checking it takes: one of cost 31 would
// hold the worker for days, so only the costs a site would use are checked.
Result<Value> cryptoVerify(Runtime& rt, JS::CallArgs& args) {
  // A text that is not a bcrypt hash returns false, while a well-formed hash whose cost is out of
  // range is an error. So "$2b$31$..." fails, and "$2b$10$..." is checked.
  if (args.length() < 2) return fail("nyx.crypto.verify(hash, pwd) 需要两个参数");
  auto list = argsOf(rt, args);
  if (!list) return std::unexpected(list.error());
  std::string hash = strOf((*list)[0]);
  auto cost = bcryptCost(hash);
  if (!cost) return Value(false);
  if (*cost < kMinBcryptCost || *cost > kMaxBcryptCost)
    return fail(fmt::format("bcrypt 代价 {} 超出允许范围（{}–{}）", *cost, kMinBcryptCost, kMaxBcryptCost));
  return Value(CheckPassword(hash, strOf((*list)[1])));
}

// SHA-256 yields 32 bytes, returned as 64 hex characters.
Result<Value> cryptoHmac(Runtime& rt, JS::CallArgs& args) {
  if (args.length() < 2) return fail("nyx.crypto.hmacSha256(key, msg) 需要两个参数");
  auto list = argsOf(rt, args);
  if (!list) return std::unexpected(list.error());
  std::string key = strOf((*list)[0]), msg = strOf((*list)[1]);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
            msg.size(), out, &len))
    return fail("HMAC 计算失败");
  return Value(hex(out, len));
}

Result<Value> cryptoRandomHex(Runtime& rt, JS::CallArgs& args) {
  auto n = argAt(rt, args, 0);
  if (!n) return n;
  int64_t count = intOf(*n);
  // Any count outside 1 to 64 becomes 16, so both 0 and 100 give 16.
  if (count < 1 || count > 64) count = 16;
  return Value(RandomHex(static_cast<size_t>(count)));
}

// Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10, which makes a
// random version-4 UUID. The 32 hex characters are then split 8-4-4-4-12.
Result<Value> cryptoUuid(Runtime&, JS::CallArgs&) {
  std::string b = randomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string h = hex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
  return Value(fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                           h.substr(20)));
}

Result<Value> cryptoB64Encode(Runtime& rt, JS::CallArgs& args) {
  auto s = argAt(rt, args, 0);
  if (!s) return s;
  return Value(base64Encode(strOf(*s)));
}

Result<Value> cryptoB64Decode(Runtime& rt, JS::CallArgs& args) {
  auto s = argAt(rt, args, 0);
  if (!s) return s;
  // Only surrounding whitespace is trimmed, so a trailing newline is accepted.
  auto out = base64Decode(trimSpace(strOf(*s)));
  if (!out) return fail("base64 解码失败");
  return Value(std::move(*out));
}

}  // namespace

// erase returns the next iterator, so the loop stays valid while removing. The slug's total is
// removed with its entries.
void dropCache(std::string_view slug) {
  Store& s = store();
  std::lock_guard lk(s.mu);
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    if (Store::ofApp(it->first, slug)) it = s.entries.erase(it);
    else ++it;
  }
  s.used.erase(std::string(slug));
}

// Expired entries that no read or sweep has removed yet still count.
size_t cacheBytes(std::string_view slug) {
  Store& s = store();
  std::lock_guard lk(s.mu);
  auto it = s.used.find(std::string(slug));
  return it == s.used.end() ? 0 : it->second;
}

// The numbers are the argument counts each function reports as its length.
Status installCacheCrypto(Runtime& rt, JS::HandleObject nyx) {
  JSContext* cx = rt.cx();
  if (!defineObject(cx, nyx, "cache",
                    {{"get", native<cacheGet>, 1}, {"set", native<cacheSet>, 2}, {"del", native<cacheDel>, 1}}))
    return fail("安装 nyx.cache 失败");
  if (!defineObject(cx, nyx, "crypto",
                    {{"bcrypt", native<cryptoBcrypt>, 1},
                     {"verify", native<cryptoVerify>, 2},
                     {"hmacSha256", native<cryptoHmac>, 2},
                     {"randomHex", native<cryptoRandomHex>, 1},
                     {"uuid", native<cryptoUuid>, 0},
                     {"base64Encode", native<cryptoB64Encode>, 1},
                     {"base64Decode", native<cryptoB64Decode>, 1}}))
    return fail("安装 nyx.crypto 失败");
  return {};
}

}  // namespace mq::apps
