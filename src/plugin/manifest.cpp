/*
 * Decodes plugin.json bytes into a Plugin with a Reader that walks the JSON tree and keeps only
 * the first type mismatch, so one bad member spoils the whole result. DecodeManifest parses the
 * bytes and runs the Reader; UsableIdentity checks the name and slug. ParseStrict and ParseLenient
 * chain the size, byte-order-mark, decode and identity checks, each with its own message. The
 * remaining functions derive values from a decoded manifest: slugs with a SHA-1 fallback, table
 * names, the entry path, the timeout, the permission test, and a compatibility warning built from
 * hook types and VersionLess.
 */
#include "plugin/manifest.h"

#include <openssl/evp.h>

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/config.h"
#include "core/unzip.h"
#include "core/utf8.h"

namespace mq::plugin {
namespace {

using json = nlohmann::ordered_json;

// A member of the wrong JSON type spoils the whole manifest, as a typed
// decoder would; null leaves the member as it was.
struct Reader {
  // Holds the first mismatch as a message and stays empty while the manifest is usable; wrong
  // never overwrites it, so the reported key is the earliest one met in file order.
  std::string problem;

  void text(const json& v, std::string_view key, std::string& out) {
    if (v.is_null()) return;
    if (!v.is_string()) return wrong(key, "字符串");
    out = v.get<std::string>();
  }
  void texts(const json& v, std::string_view key, std::vector<std::string>& out) {
    if (v.is_null()) return;
    if (!v.is_array()) return wrong(key, "字符串数组");
    // The array replaces any earlier value, so when a key appears twice in different letter cases,
    // the later one in the file wins.
    out.clear();
    for (const auto& e : v) {
      std::string s;
      // A null element becomes an empty string rather than being dropped, so ["a", null] gives
      // {"a", ""}; any other non-string stops the read at once.
      if (!e.is_null() && !e.is_string()) return wrong(key, "字符串数组");
      if (e.is_string()) s = e.get<std::string>();
      out.push_back(std::move(s));
    }
  }
  void integer(const json& v, std::string_view key, int64_t& out) {
    if (v.is_null()) return;
    // Only JSON integers that fit int64 are accepted: an unsigned 9223372036854775808 is refused,
    // and so is a float such as 1.5, because is_number_integer is false for it.
    if (v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      out = v.get<int64_t>();
      return;
    }
    wrong(key, "整数");
  }
  void wrong(std::string_view key, std::string_view want) {
    if (problem.empty()) problem = fmt::format("字段 {} 应为{}", key, want);
  }

  // Calls `f(lowercase key, value)` for every member of an object, in file
  // order; a non-object spoils the manifest.
  template <class F>
  void members(const json& v, std::string_view what, F&& f) {
    if (v.is_null()) return;
    if (!v.is_object()) return wrong(what, "对象");
    for (const auto& [k, val] : v.items()) {
      // Checked before each member, so visiting stops right after the member that recorded the
      // problem and no later member is read.
      if (!problem.empty()) return;
      // Keys are lowered before the callbacks compare them with lower-case literals, so "Name" and
      // "NAME" both fill the name.
      f(asciiLower(k), val);
    }
  }

  RuntimeSpec runtime(const json& v) {
    RuntimeSpec r;
    members(v, "runtime", [&](const std::string& k, const json& val) {
      if (k == "engine") text(val, "runtime.engine", r.engine);
      else if (k == "entry") text(val, "runtime.entry", r.entry);
      else if (k == "timeout_ms") integer(val, "runtime.timeout_ms", r.timeoutMs);
    });
    return r;
  }

  ConfigField field(const json& v) {
    ConfigField f;
    members(v, "config", [&](const std::string& k, const json& val) {
      if (k == "key") text(val, "config.key", f.key);
      else if (k == "label") text(val, "config.label", f.label);
      else if (k == "type") text(val, "config.type", f.type);
      else if (k == "default") text(val, "config.default", f.defaultValue);
      else if (k == "help") text(val, "config.help", f.help);
      else if (k == "options") texts(val, "config.options", f.options);
    });
    return f;
  }

  HookDef hook(const json& v) {
    HookDef h;
    // Pairs each lower-case key with the field it fills, so one loop replaces a chain of branches;
    // the message key is built as "hooks." plus the name.
    std::pair<std::string_view, std::string*> keys[] = {
        {"hook", &h.hook},       {"type", &h.type},           {"html", &h.html},       {"match", &h.match},
        {"replace", &h.replace}, {"url", &h.url},             {"nicknames", &h.nicknames},
        {"require", &h.require}, {"label", &h.label},         {"message", &h.message}};
    members(v, "hooks", [&](const std::string& k, const json& val) {
      for (auto& [name, out] : keys)
        if (k == name) text(val, fmt::format("hooks.{}", name), *out);
    });
    return h;
  }

  template <class T, class F>
  void list(const json& v, std::string_view key, std::vector<T>& out, F&& each) {
    if (v.is_null()) return;
    if (!v.is_array()) return wrong(key, "数组");
    out.clear();
    for (const auto& e : v) {
      // The element is pushed even when its decoding failed; the recorded problem makes
      // DecodeManifest discard the whole Plugin anyway.
      out.push_back(each(e));
      if (!problem.empty()) return;
    }
  }

  Plugin plugin(const json& doc) {
    Plugin p;
    // A top-level array or bare string gets this message of its own instead of one from wrong.
    if (!doc.is_object()) {
      problem = "顶层应为 JSON 对象";
      return p;
    }
    members(doc, "plugin.json", [&](const std::string& k, const json& val) {
      if (k == "kind") text(val, "kind", p.kind);
      else if (k == "name") text(val, "name", p.name);
      else if (k == "slug") text(val, "slug", p.slug);
      else if (k == "version") text(val, "version", p.version);
      else if (k == "author") text(val, "author", p.author);
      else if (k == "description") text(val, "description", p.description);
      else if (k == "requires") text(val, "requires", p.minVersion);
      else if (k == "runtime") {
        // A null runtime leaves the optional unset rather than holding an empty spec, so EntryPath
        // and Timeout treat it as absent.
        if (!val.is_null()) p.runtime = runtime(val);
      } else if (k == "permissions") texts(val, "permissions", p.permissions);
      else if (k == "config") list(val, "config", p.config, [&](const json& e) { return field(e); });
      else if (k == "hooks") list(val, "hooks", p.hooks, [&](const json& e) { return hook(e); });
    });
    return p;
  }
};

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

}  // namespace

Result<Plugin> DecodeManifest(std::string_view bytes) {
  // nlohmann's reader skips a byte-order mark; a manifest must not have one.
  if (bytes.starts_with(kBOM)) return fail("invalid character 'ï' looking for beginning of value");
  json doc;
  try {
    // Parse errors come as exceptions; their text becomes the returned error.
    doc = json::parse(bytes);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  Reader r;
  Plugin p = r.plugin(doc);
  // Any recorded mismatch fails the decode, and the partly filled Plugin is dropped.
  if (!r.problem.empty()) return fail(r.problem);
  return p;
}

// Refuses identities that would break folders, log rows or log lines.
Status UsableIdentity(const Plugin& p) {
  // Bytes below 0x20 and 0x7f are refused; bytes from 0x80 up pass here and are judged by the
  // UTF-8 test.
  for (unsigned char ch : p.name)
    if (ch < 0x20 || ch == 0x7f) return fail("plugin.json 的 name 含有控制字符");
  if (!isValidUTF8(p.name) || !isValidUTF8(p.slug)) return fail("plugin.json 的 name 或 slug 不是有效的 UTF-8");
  const std::string folder = p.Folder();
  // The folder is the name's last path element, measured in bytes. The leading-dot test also
  // covers "." and "..".
  if (folder.empty() || folder.starts_with('.') || folder.size() > kMaxFolderBytes)
    return fail("plugin.json 的 name 不能用作插件目录名");
  // SlugOf is never empty because of its hash fallback, so only its byte length needs checking.
  if (p.SlugOf().size() > kMaxSlugBytes)
    return fail(fmt::format("插件标识 slug 过长（最多 {} 个字符）", kMaxSlugBytes));
  return {};
}

namespace {

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// The first `n` lower-case hex digits of the SHA-1 of `data`.
std::string sha1Hex(std::string_view data, size_t n) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest yields n zeros rather than an error, so SlugOf still returns a slug.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr) != 1) return std::string(n, '0');
  std::string out;
  // Two hex digits per digest byte: n = 8 stops after four bytes, and substr trims the extra digit
  // when n is odd.
  for (unsigned i = 0; i < len && out.size() < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out.substr(0, n);
}

int64_t versionPart(std::string_view s) {
  s = trimSpace(s);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Anything that is not wholly a base-10 integer after trimming gives 0, for example "3-beta", ""
  // or a value that overflows int64.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return v;
}

}  // namespace

Result<Plugin> ParseStrict(std::string_view bytes) {
  // The size is checked first, so oversized input is never scanned for the mark or parsed.
  if (bytes.size() > kMaxManifestBytes) return fail("plugin.json 过大（超过 1MB）");
  if (bytes.starts_with(kBOM)) return fail("plugin.json 含有 UTF-8 BOM，请另存为「UTF-8 无 BOM」");
  auto p = DecodeManifest(bytes);
  if (!p) return fail("plugin.json 解析失败: " + p.error().message(), p.error());
  // Strict refuses a blank name such as "  ", while ParseLenient refuses only an empty one.
  if (trimSpace(p->name).empty()) return fail("plugin.json 缺少 name 字段");
  if (auto ok = UsableIdentity(*p); !ok) return std::unexpected(ok.error());
  return p;
}

Result<Plugin> ParseLenient(std::string_view bytes) {
  if (bytes.size() > kMaxManifestBytes) return fail("plugin.json 过大（超过 1MB）");
  auto p = DecodeManifest(bytes);
  if (!p) return fail("plugin.json 解析失败: " + p.error().message(), p.error());
  if (p->name.empty()) return fail("plugin.json 缺少 name 字段");
  if (auto ok = UsableIdentity(*p); !ok) return std::unexpected(ok.error());
  return p;
}

// Trace of "  Hello, World!  ": trimmed and lowered to "hello, world!", then ", " is one gap
// giving "hello-world". A gap before the first kept character adds nothing because out is still
// empty, and a trailing gap never adds a "-". Bytes of non-ASCII characters count as gaps, so a
// name made only of them normalises to "".
std::string NormalizeSlug(std::string_view text) {
  std::string s = asciiLower(trimSpace(text));
  std::string out;
  bool gap = false;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      if (gap && !out.empty()) out += '-';
      gap = false;
      out += c;
    } else {
      gap = true;
    }
  }
  return out;
}

bool VersionLess(std::string_view a, std::string_view b) {
  // Skips i dots and reads up to the next dot; when there are too few dots the component is 0.
  auto part = [](std::string_view v, int i) -> int64_t {
    for (int k = 0; k < i; ++k) {
      size_t dot = v.find('.');
      if (dot == std::string_view::npos) return 0;
      v.remove_prefix(dot + 1);
    }
    return versionPart(v.substr(0, v.find('.')));
  };
  // Example: "1.2" against "1.2.1" compares 1,2,0 with 1,2,1 and gives true. "1.10" against "1.9"
  // compares 10 with 9 and gives false. Components after the third are ignored.
  for (int i = 0; i < 3; ++i) {
    int64_t x = part(a, i), y = part(b, i);
    if (x != y) return x < y;
  }
  // All three components equal gives false, so a version is never less than itself.
  return false;
}

std::string LastElement(std::string_view name) { return std::string(unzip::lastElement(name)); }

std::vector<std::string> SplitNames(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string t = trimmed(cur);
    if (!t.empty()) out.push_back(std::move(t));
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\n' || c == '\r' || c == ',' || c == ';') {
      flush();
      ++i;
    } else if (text.substr(i).starts_with("，") || text.substr(i).starts_with("；")) {
      flush();
      i += 3;
    } else {
      cur += c;
      ++i;
    }
  }
  flush();
  return out;
}

// Anything but "app", including an empty kind, counts as declarative.
std::string Plugin::KindOf() const { return asciiLower(trimSpace(kind)) == "app" ? "app" : "declarative"; }

std::string Plugin::SlugOf() const {
  if (auto s = NormalizeSlug(slug); !s.empty()) return s;
  if (auto s = NormalizeSlug(name); !s.empty()) return s;
  // Reached when neither the slug nor the name keeps any a-z, 0-9 or "_", for example a name made
  // only of non-ASCII characters.
  return "plugin-" + sha1Hex(name, 8);
}

std::string Plugin::Folder() const { return LastElement(name); }

std::chrono::milliseconds Plugin::Timeout() const {
  // A timeout_ms of 0 (also the value when it is unset) or 45000 falls back to the 1500 ms
  // default.
  if (runtime && runtime->timeoutMs >= 1 && runtime->timeoutMs <= kMaxTimeoutMs)
    return std::chrono::milliseconds(runtime->timeoutMs);
  return kDefaultTimeout;
}

bool Plugin::HasPermission(std::string_view perm) const {
  perm = trimSpace(perm);
  // An empty request never matches, even when an empty permission is declared.
  if (perm.empty()) return false;
  for (const auto& p : permissions)
    if (asciiEqualFold(trimSpace(p), perm)) return true;
  return false;
}

std::string Plugin::TablePrefix() const {
  std::string s = SlugOf();
  // Slug "my-app" gives "pl_my_app_".
  for (char& c : s)
    if (c == '-') c = '_';
  return "pl_" + s + "_";
}

std::string Plugin::TableName(std::string_view shortName) const {
  // With slug "my-app", "Log Entries" becomes "log-entries", then "log_entries", then
  // "pl_my_app_log_entries".
  std::string s = NormalizeSlug(shortName);
  if (s.empty()) return "";
  for (char& c : s)
    if (c == '-') c = '_';
  return TablePrefix() + s;
}

std::string Plugin::EntryPath() const {
  if (!runtime) return "";
  std::string e = trimmed(runtime->entry);
  // Backslashes are turned into slashes before the checks, so "\x.js" counts as absolute. Any
  // "..", even in "a..b.js", refuses the path.
  for (char& c : e)
    if (c == '\\') c = '/';
  if (e.empty() || e.starts_with('/') || e.find("..") != std::string::npos) return "";
  return e;
}

std::string Plugin::CheckCompat() const {
  std::vector<std::string> unknown;
  // Collects each unknown non-empty type once, in first-seen order. The version test runs only
  // when every type is known.
  for (const auto& h : hooks) {
    if (h.type.empty()) continue;
    bool known = false;
    for (auto t : kHookTypes) known = known || h.type == t;
    if (known) continue;
    bool seen = false;
    for (const auto& u : unknown) seen = seen || u == h.type;
    if (!seen) unknown.push_back(h.type);
  }
  if (!unknown.empty())
    return fmt::format("该插件使用了当前版本不支持的钩子类型：{}，请升级表白墙后再启用", fmt::join(unknown, "、"));
  if (!minVersion.empty() && VersionLess(kVersion, minVersion))
    return fmt::format("该插件要求表白墙版本 ≥ {}，当前版本为 {}", minVersion, kVersion);
  return "";
}

}  // namespace mq::plugin
