#pragma once
// Declarative hooks: what the `hooks` of enabled plugins' manifests do to
// the site without any script — HTML snippets in page slots, content
// filters, webhooks on events, nickname guards and badges.
//
// Hooks come from every enabled plugin of the cached catalogue (registry.h)
// in name order, and within a plugin in manifest order; hook points and
// types are compared exactly. A broken hook never fails a page or a post:
// an invalid pattern is skipped, a missing configuration key expands to "".
//
// Configuration placeholders "{config:<key>}" (key of A-Z a-z 0-9 _ -) are
// replaced by the plugin's effective value: HTML-escaped inside snippets,
// as is inside nicknames, labels and messages.
//
// Content filters. The patterns (RE2 syntax) of the enabled plugins are
// compiled once per catalogue and enabled set, not per call, and run
// without a lock. Each filter rewrites the output of the one before; one
// whose result would grow past kMaxFilteredBytes is skipped, so a pattern
// that matches everywhere cannot multiply a post's size. Replacement
// templates (ExpandReplacement):
//   $n, ${n}    capture group n (digits only: "$1x" is group 1, then "x")
//   $name, ${name}  the named group (letters, digits, "_", not starting with
//                   a digit: "$ab" is group "ab")
//   $$          one "$"
// A group that does not exist, or did not take part in the match, gives
// "". A "$" followed by anything else stays as written.
//
// Threading: every function may be called from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "plugin/manifest.h"

namespace re2 {
class RE2;
}

namespace mq::plugin {

// The largest text a content filter may produce.
inline constexpr size_t kMaxFilteredBytes = 1u << 20;

// A hook plugin's demand on a nickname.
struct GuardResult {
  bool Require = false;             // reserved for administrators
  std::vector<std::string> Labels;  // badges to show with the post
  std::string Message;              // shown when the poster is no administrator
};

// The snippets of every "html" hook of `slot`, concatenated.
std::string CallHTML(const std::string& dataDir, std::string_view slot);
// Content rewritten by every "filter" hook of "content_filter".
std::string CallFilter(const std::string& dataDir, std::string content);
// The guards naming the nickname (trimmed, any letter case); nullopt when
// none does.
std::optional<GuardResult> CheckComposeGuard(const std::string& dataDir, std::string_view nickname);
// Every nickname reserved for administrators by a guard.
std::vector<std::string> GuardNicknames(const std::string& dataDir);
// Labels of the "badge" hooks naming the nickname, one per hook.
std::vector<std::string> NicknameBadges(const std::string& dataDir, std::string_view nickname);

// The payload plus "event" and "time" (replacing entries of those names).
Map WithMeta(std::string_view event, const Map& payload, std::string_view now);
// Queues one webhook delivery per "http" hook of `event` (see webhooks.h);
// returns at once.
void Notify(const std::string& dataDir, std::string_view event, const Map& payload, std::string_view now);

// --- Pieces, exposed for their tests -----------------------------------

// "{config:key}" expanded from `config`, values HTML-escaped when `escape`.
std::string ExpandConfig(std::string_view text, const std::map<std::string, std::string>& config, bool escape);
// Every non-overlapping match of `re` in `text` replaced by the template
// (rules above); nullopt when the result would pass `maxBytes`.
std::optional<std::string> ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view replacement,
                                      size_t maxBytes = kMaxFilteredBytes);

}  // namespace mq::plugin
