/*
 * Builds the wall's Atom feeds, for the whole wall or for one topic. writeFeed fetches up to
 * kFeedEntries cards and takes the absolute base from the checked Host header and the forwarded
 * protocol. It formats each card as an entry and wraps the entries in the feed head, and every
 * text placed in the XML passes through xmlText. The finished document is hashed into the ETag,
 * and the conditional request headers are compared with that tag or with the newest entry's time
 * before a body or a 304 is sent.
 */
#include "web/atom.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/clock.h"
#include "core/utf8.h"
#include "http/forms.h"
#include "http/static_files.h"
#include "web/feed.h"

namespace mq::web {
namespace {

// Text escaped for XML character data and attributes, without the code
// points XML 1.0 does not allow (C0 controls but tab, LF, CR; U+FFFE/FFFF).
std::string xmlText(std::string_view raw) {
  // Invalid UTF-8 is repaired first so decodeRune always steps over whole characters. Each kept
  // rune is copied as its original bytes from start to i, so multi-byte text passes through
  // unchanged.
  std::string s = toValidUTF8(raw), out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    char32_t r = decodeRune(s, i);
    // Skipping drops the character outright: "a\x01b" becomes "ab", while tab, LF and CR stay.
    if ((r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0xFFFE || r == 0xFFFF) continue;
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.append(s, start, i - start);
    }
  }
  return out;
}

// host[:port] made only of the characters a host name or an IPv4 address
// has; anything else (spaces, quotes, paths) is not trusted into links.
std::string requestHost(const http::Request& req) {
  std::string_view h = req.header("Host");
  // An empty header or one over 255 bytes also falls back. A bracketed IPv6 host fails the
  // character test and becomes localhost as well.
  bool ok = !h.empty() && h.size() <= 255;
  for (char ch : h)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' ||
          ch == '-' || ch == ':'))
      ok = false;
  return ok ? std::string(h) : std::string("localhost");
}

std::string mediaType(std::string_view path, bool video) {
  // The extension after the last dot, lower-cased: "x/Photo.JPG" gives image/jpeg. A missing or
  // unknown extension gives video/mp4 for an entry of the video list and application/octet-stream
  // for a picture.
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png" || ext == "gif" || ext == "webp") return "image/" + ext;
  if (ext == "mp4" || ext == "webm") return "video/" + ext;
  if (ext == "mov") return "video/quicktime";
  return video ? "video/mp4" : "application/octet-stream";
}

// Each byte is xored in and then multiplied, so the ETag depends only on the document's bytes.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : s) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return h;
}

// Seconds of a stored time; legacy rows with other forms fall back to 0
// (1970), which keeps the document valid.
int64_t secondsOf(std::string_view t) {
  int64_t s = 0;
  return parseTimeText(t, s) ? s : 0;
}

Done writeFeed(Ctx& c, const std::string& topic) {
  auto cards = fetchCards(c.db(), 0, kFeedEntries, topic);
  if (!cards) return std::unexpected(cards.error());
  const std::string host = requestHost(c.req);
  // The tag URI drops the port, so "wall.test:8080" gives "wall.test". With no colon, find returns
  // npos and the whole host is kept.
  const std::string tagHost(host.substr(0, host.find(':')));
  const std::string base = (c.req.header("X-Forwarded-Proto") == "https" ? "https://" : "http://") + host;
  std::string site = c.svc().setting("site_name");
  if (site.empty()) site = "MoonQuill 表白墙";
  const std::string self = topic.empty() ? "/feed.atom" : "/topic/" + http::pathEscape(topic) + "/feed.atom";
  const std::string page = topic.empty() ? "/" : "/?topic=" + http::queryEscape(topic);

  // Stays 0 when there are no cards, so an empty feed reports 1970 as its updated time and its
  // Last-Modified.
  int64_t newest = 0;
  std::string entries;
  for (const Card& k : *cards) {
    int64_t t = secondsOf(k.CreatedAt);
    newest = std::max(newest, t);
    const std::string when = formatRFC3339(t);
    const std::string url = base + "/post/" + std::to_string(k.ID);
    // The title is the first 30 characters of the post; an empty post is titled by its id, e.g.
    // "#42".
    std::string title(firstRunes(k.Content, 30));
    if (title.empty()) title = "#" + std::to_string(k.ID);
    entries += fmt::format(
        "<entry>\n<id>tag:{},{}:post/{}</id>\n<title type=\"text\">{}</title>\n<link rel=\"alternate\" "
        "type=\"text/html\" href=\"{}\"/>\n<author><name>{}</name></author>\n<published>{}</published>\n"
        "<updated>{}</updated>\n",
        xmlText(tagHost), formatUTCTime(t, "%Y-%m-%d"), k.ID, xmlText(title), xmlText(url), xmlText(k.Nickname),
        when, when);
    if (!k.Topic.empty()) entries += fmt::format("<category term=\"{}\"/>\n", xmlText(k.Topic));
    // Pictures come first, then videos, each as an enclosure. A site-relative path such as
    // "/uploads/a.png" is prefixed with the base; any other address is used as stored.
    for (const auto& [list, video] : {std::pair{&k.Images, false}, std::pair{&k.Videos, true}})
      for (const auto& m : *list)
        entries += fmt::format("<link rel=\"enclosure\" type=\"{}\" href=\"{}\"/>\n", mediaType(m, video),
                               xmlText(m.starts_with("/") ? base + m : m));
    entries += fmt::format("<content type=\"text\">{}</content>\n</entry>\n", xmlText(k.Content));
  }
  std::string title = topic.empty() ? site : site + " · #" + topic;
  std::string doc = fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\" xml:lang=\"zh-CN\">\n"
      "<id>{0}{1}</id>\n<title type=\"text\">{2}</title>\n<updated>{3}</updated>\n"
      "<author><name>{4}</name></author>\n<link rel=\"self\" type=\"application/atom+xml\" href=\"{0}{1}\"/>\n"
      "<link rel=\"alternate\" type=\"text/html\" href=\"{0}{5}\"/>\n<generator>MoonQuill</generator>\n{6}</feed>\n",
      xmlText(base), xmlText(self), xmlText(title), formatRFC3339(newest), xmlText(site), xmlText(page), entries);

  const std::string etag = fmt::format("\"{:016x}\"", fnv1a(doc));
  c.res.headers().set("Content-Type", "application/atom+xml; charset=utf-8");
  c.res.headers().set("ETag", etag);
  c.res.headers().set("Last-Modified", http::httpDate(newest));
  c.res.headers().set("Cache-Control", "no-cache");
  std::string_view inm = c.req.header("If-None-Match");
  int64_t since = 0;
  // When If-None-Match is sent it decides alone, even if it does not match. If-Modified-Since is
  // read only without it, and holds when no entry is newer than its second.
  bool fresh = !inm.empty() ? (inm == etag || inm == "*" || inm.find(etag) != std::string_view::npos)
                            : http::parseHttpDate(c.req.header("If-Modified-Since"), since) && newest <= since;
  if (fresh) {
    c.res.setStatus(304);
    return {};
  }
  c.res.setStatus(200);
  c.res.setBody(std::move(doc));
  return {};
}

}  // namespace

Done AtomFeed(Ctx& c) { return writeFeed(c, ""); }
Done TopicAtomFeed(Ctx& c) { return writeFeed(c, c.req.pathValue("name")); }

}  // namespace mq::web
