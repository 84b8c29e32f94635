/*
 * Builds, publishes and serves the process-wide template set, and supplies the site's template
 * functions. SetupTemplates records the embedded files and marks the state ready. Each
 * RebuildTemplates call holds its own mutex for the whole build. It copies the registered
 * functions, files and folder provider under the state mutex, parses the embedded templates, lays
 * plugin folders over them and finalizes. It then swaps the shared pointer atomically and bumps
 * the counter. Readers keep a set alive by holding the shared_ptr. RenderTemplate stands apart: it
 * confines a plugin view to its folder and parses it into a fresh set on every call.
 */
#include "tmpl/site.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/log.h"
#include "tmpl/ast.h"

namespace mq::tmpl {
namespace {

namespace fs = std::filesystem;

// The single process state, reached only through site(); mu is held just long enough to copy or
// change fields, so registration never waits on a parse.
struct SiteState {
  std::mutex mu;         // guards the fields below
  // Held for the whole of RebuildTemplates, so two rebuilds cannot interleave and publish their
  // sets in the opposite order to the one they started in.
  std::mutex rebuildMu;  // one rebuild at a time
  FuncMap extra;
  TemplateDirsProvider dirs;
  std::span<const embedded::File> files;
  // False until SetupTemplates; RebuildTemplates returns at once while it is false, so
  // RegisterFuncs or SetTemplateDirsProvider called earlier build nothing.
  bool ready = false;
  std::shared_ptr<const TemplateSet> current;  // read and written with atomic_load/atomic_store
  std::atomic<uint64_t> number{0};              // moved after each store of `current`
};

// A function-local static, constructed on first call; the language makes that first initialization
// thread-safe.
SiteState& site() {
  static SiteState s;
  return s;
}

// Byte length of a UTF-8 sequence from its lead byte, e.g. 0xE4 gives 3 since 0xE4 & 0xF0 is 0xE0.
// Continuation bytes (0x80–0xBF) and 0xF8 and above give 0, which snippet steps over as one byte
// and substr0 replaces.
size_t utf8Len(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;  // not a lead byte
}

// Both plain and trusted-HTML strings are accepted; null is read as empty text, so a missing map
// key reaches the functions as "".
Result<std::string_view> textArg(std::string_view fn, const Value& v) {
  if (v.isString() || v.isHtml()) return std::string_view(v.asString());
  if (v.isNull()) return std::string_view();
  return fail(fmt::format("{}: expected text, got {}", fn, v.kindName()));
}

Result<int64_t> intArg(std::string_view fn, const Value& v) {
  if (v.isInt()) return v.asInt();
  // A double passes only when it compares equal to asInt()'s result for it, and that integer is
  // returned.
  if (v.isDouble() && v.asDouble() == static_cast<double>(v.asInt())) return v.asInt();
  return fail(fmt::format("{}: expected an integer, got {}", fn, v.kindName()));
}

Status argCount(std::string_view fn, std::span<const Value> a, size_t n) {
  if (a.size() != n) return fail(fmt::format("wrong number of args for {}: want {} got {}", fn, n, a.size()));
  return {};
}

// Only files directly inside templates/ that end in ".html" are parsed, each under its bare file
// name; the first parse error is returned, and RebuildTemplates makes it fatal.
Status parseEmbedded(TemplateSet& set, std::span<const embedded::File> files) {
  for (const auto& f : files) {
    if (!f.path.starts_with("templates/") || !f.path.ends_with(".html")) continue;
    std::string_view base = f.path.substr(f.path.rfind('/') + 1);
    // 10 is the length of "templates/", so "templates/a/b.html" still holds a '/' after it and is
    // skipped.
    if (f.path.substr(10).find('/') != std::string_view::npos) continue;  // only the folder itself
    if (auto st = set.parse(base, f.data); !st) return st;
  }
  return {};
}

// Case-insensitive, so "A.HTML" counts. RebuildTemplates uses this only to decide whether a folder
// is applied; the file list itself matches ".html" exactly.
bool lowerEndsWithHtml(const std::string& name) {
  if (name.size() < 5) return false;
  std::string tail = name.substr(name.size() - 5);
  return asciiLower(tail) == ".html";
}

// Binary mode keeps the bytes as stored; the whole file is copied through its stream buffer.
Result<std::string> readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(fmt::format("open {}: 无法读取", p.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(fmt::format("read {}: 读取失败", p.string()));
  return ss.str();
}

// Applies one plugin template folder; false with the error when a file
// fails (files parsed before it stay in the set).
Status applyFolder(TemplateSet& set, const std::vector<fs::path>& files) {
  // Files are parsed in the order given, so a later file's definition replaces an earlier one of
  // the same name; the first failure stops the loop.
  for (const auto& p : files) {
    auto text = readFile(p);
    if (!text) return std::unexpected(text.error());
    if (auto st = set.parse(p.filename().string(), *text); !st) return st;
  }
  return {};
}

}  // namespace

// Escaping comes first so the inserted tags stay markup while the text cannot add any, e.g.
// "a<b\nc" becomes "a&lt;b<br>c". A "\r" before the line feed is kept.
Html nl2br(std::string_view text) {
  std::string esc = escapeHTML(text);
  std::string out;
  out.reserve(esc.size() + 8);
  for (char c : esc) {
    if (c == '\n') out += "<br>";
    else out += c;
  }
  return Html{std::move(out)};
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts January and February as months 11 and 12 of the year before, so the leap day is the
  // last day of its computed year.
  y -= m <= 2;
  // Floors the division for negative years so each era spans exactly 400 years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March: 1 March gives (0 + 2) / 5 + 1 - 1 = 0.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Traced for 1970-01-01: y = 1969, era 4, yoe 369, doy 306, doe 135080, and 4·146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The instant of the stored form "YYYY-MM-DDTHH:MM:SSZ", read by position;
// false for any other text (then the general parser decides).
bool storedInstant(std::string_view s, int64_t& out) {
  // Every separator must sit at its fixed place, e.g. "2024-05-01T08:30:00Z"; any other length or
  // shape falls back to parseRFC3339.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return false;
  auto num = [&](size_t at, size_t n, int& v) {
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, se))
    return false;
  // The day check allows 29 February only in leap years: 2024-02-29 passes, 2023-02-29 does not.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap) || h > 23 || mi > 59 || se > 59)
    return false;
  // Seconds since the epoch in UTC, e.g. "1970-01-02T00:00:01Z" gives 86401.
  out = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  return true;
}

}  // namespace

std::string datefmt(const std::string& text) {
  int64_t secs = 0;
  // Stored instants take the fast path below; other RFC 3339 text goes through the general parser
  // and formatLocalTime; anything unparseable comes back unchanged.
  if (!storedInstant(text, secs)) {
    if (!parseRFC3339(text, secs)) return text;
    return formatLocalTime(secs, "%m-%d %H:%M");
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  // If the local-time conversion fails, the general formatter is used instead.
  if (!localtime_r(&t, &local)) return formatLocalTime(secs, "%m-%d %H:%M");
  // Writes "MM-DD hh:mm" digit by digit; tm_mon counts from 0, so January prints as "01".
  char out[12] = {
      static_cast<char>('0' + (local.tm_mon + 1) / 10), static_cast<char>('0' + (local.tm_mon + 1) % 10), '-',
      static_cast<char>('0' + local.tm_mday / 10),      static_cast<char>('0' + local.tm_mday % 10),      ' ',
      static_cast<char>('0' + local.tm_hour / 10),      static_cast<char>('0' + local.tm_hour % 10),      ':',
      static_cast<char>('0' + local.tm_min / 10),       static_cast<char>('0' + local.tm_min % 10),       0};
  // Eleven characters, leaving out the terminating zero.
  return std::string(out, 11);
}

// Counts code points by lead byte; a stray byte counts as one. "你好ab" with n = 2 stops at byte 6
// and returns "你好...". When the end is reached, including through a sequence cut short, the text
// is returned whole without "...". A negative n acts as 0, so non-empty text becomes just "...".
std::string snippet(std::string_view text, int64_t n) {
  if (n < 0) n = 0;
  size_t i = 0;
  int64_t count = 0;
  while (i < text.size() && count < n) {
    size_t len = utf8Len(static_cast<unsigned char>(text[i]));
    i += len == 0 ? 1 : len;
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "...";
}

// Empty text gives the fixed placeholder character. A lead byte that is invalid, longer than the
// text, or followed by a non-continuation byte gives U+FFFD.
std::string substr0(std::string_view text) {
  if (text.empty()) return "匿";
  size_t len = utf8Len(static_cast<unsigned char>(text[0]));
  if (len == 0 || len > text.size()) return "\xEF\xBF\xBD";  // U+FFFD for a broken first byte
  for (size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80) return "\xEF\xBF\xBD";
  }
  return std::string(text.substr(0, len));
}

// The set already executing on this thread is preferred, so a nested page renders from the same
// set even after a rebuild has swapped in another. held keeps the current set alive for the call.
// Errors are logged and replaced by a fixed fragment, so a failing inner page does not fail the
// page around it.
Html pageContent(std::string_view name, const Value& data) {
  std::shared_ptr<const TemplateSet> held;
  const TemplateSet* set = detail::executingSet();
  if (!set) {
    held = currentSet();
    set = held.get();
  }
  if (!set) return Html{};
  std::string out;
  if (auto st = set->execute(name, data, out); !st) {
    logError("页面模板 {} 渲染失败: {}", name, st.error().message());
    return Html{"<p>页面渲染失败</p>"};
  }
  return Html{std::move(out)};
}

// Each function checks its argument count, then each argument's kind, and returns the first error
// unchanged; pageContent passes its second argument through as the page's data.
FuncMap siteFuncs() {
  FuncMap m;
  m["nl2br"] = [](std::span<const Value> a) -> Result<Value> {
    if (auto st = argCount("nl2br", a, 1); !st) return std::unexpected(st.error());
    auto s = textArg("nl2br", a[0]);
    if (!s) return std::unexpected(s.error());
    return Value(nl2br(*s));
  };
  m["datefmt"] = [](std::span<const Value> a) -> Result<Value> {
    if (auto st = argCount("datefmt", a, 1); !st) return std::unexpected(st.error());
    auto s = textArg("datefmt", a[0]);
    if (!s) return std::unexpected(s.error());
    return Value(datefmt(std::string(*s)));
  };
  m["snippet"] = [](std::span<const Value> a) -> Result<Value> {
    if (auto st = argCount("snippet", a, 2); !st) return std::unexpected(st.error());
    auto s = textArg("snippet", a[0]);
    if (!s) return std::unexpected(s.error());
    auto n = intArg("snippet", a[1]);
    if (!n) return std::unexpected(n.error());
    return Value(snippet(*s, *n));
  };
  m["substr0"] = [](std::span<const Value> a) -> Result<Value> {
    if (auto st = argCount("substr0", a, 1); !st) return std::unexpected(st.error());
    auto s = textArg("substr0", a[0]);
    if (!s) return std::unexpected(s.error());
    return Value(substr0(*s));
  };
  m["plus1"] = [](std::span<const Value> a) -> Result<Value> {
    if (auto st = argCount("plus1", a, 1); !st) return std::unexpected(st.error());
    auto n = intArg("plus1", a[0]);
    if (!n) return std::unexpected(n.error());
    return Value(static_cast<long long>(*n + 1));
  };
  m["minus1"] = [](std::span<const Value> a) -> Result<Value> {
    if (auto st = argCount("minus1", a, 1); !st) return std::unexpected(st.error());
    auto n = intArg("minus1", a[0]);
    if (!n) return std::unexpected(n.error());
    return Value(static_cast<long long>(*n - 1));
  };
  m["pageContent"] = [](std::span<const Value> a) -> Result<Value> {
    if (auto st = argCount("pageContent", a, 2); !st) return std::unexpected(st.error());
    auto s = textArg("pageContent", a[0]);
    if (!s) return std::unexpected(s.error());
    return Value(pageContent(*s, a[1]));
  };
  return m;
}

// insert_or_assign lets a later registration replace an earlier one. RebuildTemplates lays these
// over siteFuncs(), so a registered name also overrides a site function.
void RegisterFuncs(const FuncMap& funcs) {
  std::lock_guard lock(site().mu);
  for (const auto& [k, f] : funcs) site().extra.insert_or_assign(k, f);
}

void SetTemplateDirsProvider(TemplateDirsProvider provider) {
  std::lock_guard lock(site().mu);
  site().dirs = std::move(provider);
}

void SetupTemplates() { SetupTemplates(embedded::all()); }

// The lock is released before the rebuild, which takes mu itself; std::mutex is not recursive.
void SetupTemplates(std::span<const embedded::File> files) {
  {
    std::lock_guard lock(site().mu);
    site().files = files;
    site().ready = true;
  }
  RebuildTemplates();
}

// Locks are taken in the order rebuildMu, then mu.
void RebuildTemplates() {
  auto& s = site();
  std::lock_guard rebuild(s.rebuildMu);
  FuncMap funcs = siteFuncs();
  std::span<const embedded::File> files;
  TemplateDirsProvider dirs;
  {
    std::lock_guard lock(s.mu);
    if (!s.ready) return;
    for (const auto& [k, f] : s.extra) funcs.insert_or_assign(k, f);
    files = s.files;
    dirs = s.dirs;
  }
  auto set = std::make_shared<TemplateSet>(funcs);
  // A broken embedded template stops the process; plugin folders only log failures.
  if (auto st = parseEmbedded(*set, files); !st) fatal("内置模板解析失败: {}", st.error().message());

  std::vector<std::string> folders;
  // The provider runs outside mu, so it may call back into this module.
  if (dirs) folders = dirs();
  for (const auto& dir : folders) {
    std::error_code ec;
    // Listing errors go into ec rather than exceptions; an error during the walk ends it, and the
    // folder is then skipped.
    fs::directory_iterator it(dir, ec);
    if (ec) continue;  // an unlistable folder is skipped without a word
    bool any = false;
    std::vector<fs::path> matches;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      bool isDir = it->is_directory(ec);
      if (!isDir && lowerEndsWithHtml(name)) any = true;
      // name.size() > 5 leaves out a file named just ".html".
      if (name.size() > 5 && name.ends_with(".html")) matches.push_back(it->path());
    }
    if (ec || !any) continue;
    // Sorting gives the name order in which later files override earlier ones.
    std::sort(matches.begin(), matches.end());
    // Reached when only differently cased names such as "A.HTML" set any; this is logged as a
    // warning like a parse failure.
    Status st = matches.empty() ? Status(fail(fmt::format("template: pattern matches no files: `{}/*.html`", dir)))
                                : applyFolder(*set, matches);
    // After a failure the set keeps the files parsed before it and is still published.
    if (st) logInfo("已应用插件模板覆盖: {}", dir);
    else logWarn("插件模板覆盖失败 {}: {}", dir, st.error().message());
  }
  // Escaping runs before publishing, so request threads get a set that needs no lazy finalization.
  set->finalize();
  // The store comes before the increment. A reader that loads the number first and the set second
  // can get a set newer than its number, never an older one.
  std::atomic_store(&s.current, std::shared_ptr<const TemplateSet>(std::move(set)));
  s.number.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<const TemplateSet> currentSet() { return std::atomic_load(&site().current); }

uint64_t currentSetNumber() { return site().number.load(std::memory_order_acquire); }

// A view is a page fragment written by hand; a bigger file is a mistake
// or an attempt to make every render slow.
constexpr uintmax_t kMaxViewBytes = 1 << 20;

Result<std::string> RenderTemplate(const std::string& folder, const std::string& name, const Value& data) {
  // The name comes from plugin code: keep it inside the folder.
  fs::path rel(name);
  // Empty, absolute and backslash names are refused before touching the disk, and so is a ".."
  // anywhere among the path parts.
  bool bad = name.empty() || rel.is_absolute() || name.find('\\') != std::string::npos;
  for (const auto& part : rel) {
    if (part == "..") bad = true;
  }
  if (bad) return fail("非法的模板名");
  // Links are followed first and the file they reach must still be inside
  // the folder: a packaged link to a file elsewhere never renders. Messages
  // name the template only; where the folder lives stays in the log.
  std::error_code ec;
  // canonical resolves links and fails on a missing path; both failures report only that the
  // template does not exist.
  fs::path root = fs::canonical(folder, ec);
  fs::path file = ec ? fs::path() : fs::canonical(root / rel, ec);
  if (ec) return fail(fmt::format("模板 {} 不存在", name));
  // root's parts must be a full prefix of file's parts, with at least one more part. Root /p/t
  // with file /p/t/a.html passes; /p/tx/a.html differs at "tx"; the folder itself leaves f at the
  // end and is refused.
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (r != root.end() || f == file.end()) return fail(fmt::format("模板 {} 不在插件目录内", name));
  // Size and type are checked before reading, so a folder or device is reported as missing.
  auto size = fs::file_size(file, ec);
  if (ec || !fs::is_regular_file(file, ec)) return fail(fmt::format("模板 {} 不存在", name));
  if (size > kMaxViewBytes) return fail(fmt::format("模板 {} 过大", name));
  auto text = readFile(file);
  if (!text) {
    logError("读取插件模板失败: {}", text.error().message());
    return fail(fmt::format("读取模板 {} 失败", name));
  }
  // Only the site functions go into this set, not the ones from RegisterFuncs. The view is parsed
  // and executed under its own name and nothing is kept between calls.
  TemplateSet set(siteFuncs());
  if (auto st = set.parse(name, *text); !st) return std::unexpected(st.error());
  std::string out;
  if (auto st = set.execute(name, data, out); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace mq::tmpl
