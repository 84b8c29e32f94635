#pragma once
// Front-site accounts: sign-in, sign-out, registration, and the e-mailed
// registration code required whenever the site has an outgoing mail server.
// Also the in-memory attempt counter that limits code sends and wrong codes.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/request.h"
#include "http/response.h"

namespace mq::web {

void LoginPage(http::Request& req, http::Response& res);
void LoginSubmit(http::Request& req, http::Response& res);
void Logout(http::Request& req, http::Response& res);
void RegisterPage(http::Request& req, http::Response& res);
void RegisterSubmit(http::Request& req, http::Response& res);
void RegisterCode(http::Request& req, http::Response& res);

// An attempt table: key → (count, until). An entry is live while the clock
// has not passed `until`; a lapsed entry counts as absent. Every failure
// pushes the window to ten minutes after it, and at most once an hour a
// failure also sweeps out every lapsed entry so abandoned keys do not pile
// up. The clock is a parameter so the windows can be exercised directly.
class AttemptTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::minutes(10);
  static constexpr auto kSweepEvery = std::chrono::hours(1);

  explicit AttemptTable(Clock::time_point start = Clock::now()) : lastSweep_(start) {}

  // A live entry with a count of `limit` or more; a lapsed entry is removed.
  bool blocked(const std::string& key, Clock::time_point now, int limit = 5);
  void fail(const std::string& key, Clock::time_point now);
  void reset(const std::string& key);
  // The live count, or 0; removes nothing.
  int count(const std::string& key, Clock::time_point now);
  // Entries held, live or lapsed.
  size_t size();

 private:
  struct Entry {
    int count = 0;
    Clock::time_point until;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point lastSweep_;
};

// The process-wide code table ("vcode:", "send:" and "sendip:" keys).
bool codeTryBlocked(const std::string& key);
void codeTryFail(const std::string& key);
void codeTryReset(const std::string& key);
int codeTryCount(const std::string& key);

// A uniform-ish number in [0, n) from four bytes of the system's
// cryptographic source read as a big-endian unsigned integer.
uint32_t randomInt(uint32_t n);

// 3–20 characters, each an ASCII letter, digit or underscore, or a CJK
// ideograph U+4E00–U+9FA5.
bool validUsername(std::string_view name);

// One RFC 5322 address: a bare addr-spec, or a display name (or nothing)
// followed by an addr-spec in angle brackets, with comments and folding
// white space where the grammar allows them. Returns the bare address
// (local part re-quoted only when it needs quoting); nothing when the text
// is not exactly one address.
std::optional<std::string> parseAddress(std::string_view text);

// The message as a query value: "&" → "%26", "+" → "%2B", nothing else.
std::string urlQueryEscape(std::string_view text);

// Whether `next` is a path on this site: "/" not followed by "/" or "\".
bool localRedirect(std::string_view next);

}  // namespace mq::web
