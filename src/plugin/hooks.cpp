/*
 * Carries out the hooks declared by enabled plugins. eachHook walks every hook of every enabled
 * plugin in the cached catalogue and gives each callback a configuration read on demand; CallHTML,
 * CheckComposeGuard, GuardNicknames, NicknameBadges and Notify filter those hooks by point and
 * type. Content filters take their own path: filtersFor compiles the patterns into a process-wide
 * cache, and ReplaceAll with expand applies each one. ExpandConfig fills "{config:key}"
 * placeholders before any hook text is used.
 */
#include "plugin/hooks.h"

#include <re2/re2.h>

#include <mutex>

#include "core/utf8.h"
#include "plugin/registry.h"
#include "plugin/webhooks.h"
#include "tmpl/template.h"

namespace mq::plugin {
namespace {

// Calls `f(plugin, hook, config)` for every hook of every enabled plugin;
// `config()` reads the plugin's values on first use.
template <class F>
void eachHook(const std::string& dataDir, F&& f) {
  auto cat = CachedPlugins(dataDir);
  if (cat->empty()) return;  // most sites: no settings read per slot
  auto enabled = EnabledSetOrEmpty();
  for (const auto& [name, p] : *cat) {
    if (!enabled.contains(name)) continue;
    // GetConfig runs at most once per plugin, and only if a callback calls config().
    std::optional<std::map<std::string, std::string>> values;
    auto config = [&]() -> const std::map<std::string, std::string>& {
      if (!values) values = GetConfig(p);
      return *values;
    };
    for (const auto& h : p.hooks) f(p, h, config);
  }
}

// Characters of a "{config:key}" key; unlike nameChar, "-" is allowed.
bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool nameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// True when SplitNames yields an entry equal to the nickname under equalFold.
bool namesHold(std::string_view list, std::string_view nickname) {
  for (const auto& n : SplitNames(list))
    if (equalFold(n, nickname)) return true;
  return false;
}

// The compiled content filters of one catalogue and enabled set.
struct Filters {
  // Compared by pointer in filtersFor, so a new catalogue object forces a rebuild even with equal
  // contents.
  std::shared_ptr<const Catalogue> catalogue;
  std::set<std::string> enabled;
  // Compiled pattern and replacement template, in catalogue then manifest order, the order
  // CallFilter applies them.
  std::vector<std::pair<std::shared_ptr<const re2::RE2>, std::string>> list;
};

struct FilterCache {
  std::mutex mu;
  // Replaced whole and never modified, so a caller's shared_ptr snapshot stays valid after the
  // lock is released or the cache is rebuilt.
  std::shared_ptr<const Filters> current;
};

FilterCache& filterCache() {
  static FilterCache c;
  return c;
}

std::shared_ptr<const Filters> filtersFor(const std::string& dataDir) {
  auto cat = CachedPlugins(dataDir);
  auto enabled = EnabledSetOrEmpty();
  auto& c = filterCache();
  std::lock_guard lock(c.mu);
  // Reused only when both the catalogue pointer and the enabled set match; otherwise the list is
  // rebuilt under the lock.
  if (c.current && c.current->catalogue == cat && c.current->enabled == enabled) return c.current;
  auto f = std::make_shared<Filters>();
  f->catalogue = cat;
  f->enabled = enabled;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& [name, p] : *cat) {
    if (!enabled.contains(name)) continue;
    for (const auto& h : p.hooks) {
      if (h.hook != "content_filter" || h.type != "filter" || h.match.empty()) continue;
      auto re = std::make_shared<const re2::RE2>(h.match, opts);
      if (!re->ok()) continue;  // a broken pattern is skipped without a word
      f->list.emplace_back(std::move(re), h.replace);
    }
  }
  c.current = f;
  return f;
}

// Appends the expansion of `tmpl` for one match.
void expand(std::string& out, const re2::RE2& re, std::string_view tmpl, const std::vector<re2::StringPiece>& groups) {
  // `ref` is either a decimal index or a group name; a group with null data did not take part in
  // the match and appends nothing.
  auto group = [&](std::string_view ref) {
    if (ref.empty()) return;
    if (digit(ref[0])) {
      size_t n = 0;
      for (char c : ref) {
        // Stops once n exceeds the group count, so a long digit run cannot overflow: with 3
        // groups, "12" reaches n=12 and appends nothing.
        if (!digit(c) || n > groups.size()) return;
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      if (n < groups.size() && groups[n].data()) out.append(groups[n].data(), groups[n].size());
      return;
    }
    const auto& named = re.NamedCapturingGroups();
    auto it = named.find(std::string(ref));
    if (it != named.end() && static_cast<size_t>(it->second) < groups.size() && groups[it->second].data())
      out.append(groups[it->second].data(), groups[it->second].size());
  };
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '$' || i + 1 == tmpl.size()) {
      out += tmpl[i++];
      continue;
    }
    char next = tmpl[i + 1];
    if (next == '$') {
      out += '$';
      i += 2;
    } else if (next == '{') {
      size_t close = tmpl.find('}', i + 2);
      std::string_view ref = close == std::string_view::npos ? std::string_view() : tmpl.substr(i + 2, close - i - 2);
      bool ok = !ref.empty();
      for (char c : ref) ok = ok && nameChar(c);
      // An unclosed, empty or otherwise invalid brace emits "$" alone and resumes at "{", so "${a
      // b}" is copied literally.
      if (!ok) {
        out += tmpl[i++];
        continue;
      }
      group(ref);
      i = close + 1;
    } else if (digit(next)) {
      size_t j = i + 1;
      while (j < tmpl.size() && digit(tmpl[j])) ++j;
      group(tmpl.substr(i + 1, j - i - 1));
      i = j;
    } else if (nameChar(next)) {
      // Greedy runs: "$12x" asks for group 12 then copies "x"; "$a1b" asks for group "a1b".
      size_t j = i + 1;
      while (j < tmpl.size() && nameChar(tmpl[j])) ++j;
      group(tmpl.substr(i + 1, j - i - 1));
      i = j;
    } else {
      out += tmpl[i++];
    }
  }
}

}  // namespace

std::string ExpandConfig(std::string_view text, const std::map<std::string, std::string>& config, bool escape) {
  static constexpr std::string_view open = "{config:";
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(open, i);
    if (at == std::string_view::npos) break;
    size_t j = at + open.size();
    while (j < text.size() && keyChar(text[j])) ++j;
    // No key, no "}" before the text ends, or another character after the key: the text so far is
    // copied and scanning resumes at j.
    if (j == at + open.size() || j == text.size() || text[j] != '}') {
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    out.append(text.substr(i, at - i));
    // A missing key appends nothing: "a{config:k}b" gives "ab" without k, "avb" with k="v".
    auto it = config.find(std::string(text.substr(at + open.size(), j - at - open.size())));
    if (it != config.end()) {
      if (escape) out += tmpl::escapeHTML(it->second);
      else out += it->second;
    }
    i = j + 1;
  }
  out.append(text.substr(i));
  return out;
}

std::optional<std::string> ReplaceAll(const re2::RE2& re, std::string_view text, std::string_view replacement,
                                      size_t maxBytes) {
  // Slot 0 holds the whole match and slots 1..n the capturing groups, the layout expand indexes.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  std::string out;
  size_t search = 0, lastEnd = 0;
  re2::StringPiece whole(text.data(), text.size());
  // Using <= lets an empty match be found at the very end of the text.
  while (search <= text.size()) {
    if (!re.Match(whole, search, text.size(), re2::RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size())))
      break;
    const size_t start = static_cast<size_t>(groups[0].data() - text.data());
    const size_t end = start + groups[0].size();
    out.append(text.substr(lastEnd, start - lastEnd));
    // An empty match right after the previous match is no match of its own.
    if (end > lastEnd || start == 0) expand(out, re, replacement, groups);
    // Checked after every expansion, so an exploding replacement stops early instead of building
    // the whole result.
    if (out.size() > maxBytes) return std::nullopt;
    lastEnd = end;
    // Step past the match, at least one character.
    size_t width = 1;
    if (search < text.size()) {
      size_t k = search;
      // decodeRune moves k past the character at search, so a step never splits a multibyte UTF-8
      // character.
      decodeRune(text, k);
      width = k - search;
    }
    // Empty or short matches advance one character; longer ones jump to their end. With "x*" and
    // "-" on "axxb": "-" at 0, "-" for "xx", the empty match at 3 touches it and is dropped, "-"
    // at 4, giving "-a-b-".
    if (search + width > end) search += width;
    else search = end;
  }
  out.append(text.substr(lastEnd));
  if (out.size() > maxBytes) return std::nullopt;
  return out;
}

// Only the expanded values are escaped; the snippet text is appended as written.
std::string CallHTML(const std::string& dataDir, std::string_view slot) {
  std::string out;
  eachHook(dataDir, [&](const Plugin&, const HookDef& h, auto& config) {
    if (h.type == "html" && h.hook == slot && !h.html.empty()) out += ExpandConfig(h.html, config(), true);
  });
  return out;
}

std::string CallFilter(const std::string& dataDir, std::string content) {
  // Returns before the catalogue or the filter cache is read.
  if (content.empty()) return content;
  auto filters = filtersFor(dataDir);
  for (const auto& [re, replacement] : filters->list) {
    // A nullopt result skips that filter, leaving content as the previous filter left it.
    if (auto next = ReplaceAll(*re, content, replacement)) content = std::move(*next);
  }
  return content;
}

std::optional<GuardResult> CheckComposeGuard(const std::string& dataDir, std::string_view nickname) {
  nickname = trimSpace(nickname);
  if (nickname.empty()) return std::nullopt;
  GuardResult r;
  bool matched = false;
  eachHook(dataDir, [&](const Plugin&, const HookDef& h, auto& config) {
    if (h.type != "guard" || h.hook != "compose_guard") return;
    // Guards add up: Require turns true if any asks for "admin", labels accumulate in hook order,
    // the first non-empty message wins; a match without any of these still returns a result.
    if (!namesHold(ExpandConfig(h.nicknames, config(), false), nickname)) return;
    if (h.require == "admin") r.Require = true;
    if (!h.label.empty()) r.Labels.push_back(ExpandConfig(h.label, config(), false));
    if (r.Message.empty() && !h.message.empty()) r.Message = ExpandConfig(h.message, config(), false);
    matched = true;
  });
  if (!matched) return std::nullopt;
  return r;
}

std::vector<std::string> GuardNicknames(const std::string& dataDir) {
  std::vector<std::string> out;
  eachHook(dataDir, [&](const Plugin&, const HookDef& h, auto& config) {
    // Only guards requiring "admin" count; a name listed by several guards appears once per guard.
    if (h.type != "guard" || h.hook != "compose_guard" || h.require != "admin") return;
    for (auto& n : SplitNames(ExpandConfig(h.nicknames, config(), false))) out.push_back(std::move(n));
  });
  return out;
}

std::vector<std::string> NicknameBadges(const std::string& dataDir, std::string_view nickname) {
  std::vector<std::string> out;
  nickname = trimSpace(nickname);
  if (nickname.empty()) return out;
  eachHook(dataDir, [&](const Plugin&, const HookDef& h, auto& config) {
    if (h.type != "badge" || h.hook != "post_badge" || h.label.empty()) return;
    if (namesHold(ExpandConfig(h.nicknames, config(), false), nickname))
      out.push_back(ExpandConfig(h.label, config(), false));
  });
  return out;
}

Map WithMeta(std::string_view event, const Map& payload, std::string_view now) {
  Map out = payload;
  out["event"] = Value(event);
  out["time"] = Value(now);
  return out;
}

void Notify(const std::string& dataDir, std::string_view event, const Map& payload, std::string_view now) {
  std::string body;
  eachHook(dataDir, [&](const Plugin&, const HookDef& h, auto&) {
    if (h.type != "http" || h.hook != event || h.url.empty()) return;
    // Built on the first matching hook only and shared by every delivery.
    if (body.empty()) body = toJSON(Value(WithMeta(event, payload, now)));
    EnqueueWebhook(Delivery{h.url, std::string(event), body});
  });
}

}  // namespace mq::plugin
