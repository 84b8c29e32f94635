// The `nyx` members http, mail and media.
//
// nyx.http: one libcurl handle per call, redirects followed here (not by
// libcurl) so that every hop is checked and credentials stay with their
// host. The peer address is checked where the socket is opened, on the
// address libcurl is about to connect to: a name that resolves differently
// between a check and the connection, a redirect to a private address, or
// a loopback spelling the URL parser normalised ("127.1", "0x7f000001") is
// caught there. The exchange ends by the call's own deadline at the latest,
// name resolution included, and stops at once when the call is interrupted.
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "apps/coerce.h"
#include "apps/net_guard.h"
#include "apps/nyx_support.h"
#include "core/base64.h"
#include "core/ascii.h"
#include "core/curl.h"
#include "core/utf8.h"

namespace mq::apps {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kDefaultTimeout = 10000;
constexpr int kMaxTimeout = 30000;
constexpr int64_t kDefaultMaxBytes = 1 << 20;
constexpr int64_t kMaxMaxBytes = 2 << 20;
constexpr int kMaxRequests = 10;  // so at most 9 redirects are followed
constexpr long kConnectTimeoutMs = 15000;
constexpr size_t kMaxHeaderBytes = 256 << 10;
constexpr const char* kUserAgent = "MoonQuill-Plugin/1.0";

bool hasControlChar(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// A parsed, checked address: libcurl's own normalised form, so what is
// checked is what is requested.
struct Target {
  std::string url, scheme, host, port;
};

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPart(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

// The address check before any connection: the URL parses, is http or
// https, names a host, and a literal address host is public unless the app
// may reach local addresses. Names are checked when their socket is opened.
Result<Target> checkTarget(std::string_view text, bool local) {
  if (hasControlChar(text)) return fail("URL 不能包含换行等控制字符");
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return fail("内存不足");
  std::string s(text);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return fail(fmt::format("URL 无法解析: {}", curl_url_strerror(rc)));
  Target t;
  t.scheme = asciiLower(urlPart(u.get(), CURLUPART_SCHEME));
  if (t.scheme != "http" && t.scheme != "https") return fail("仅支持 http/https 协议");
  t.host = urlPart(u.get(), CURLUPART_HOST);
  std::string_view bare = t.host;
  if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  if (bare.empty()) return fail("URL 缺少主机名");
  if (!local && isIPLiteral(bare) && !globalUnicastText(bare)) return fail(fmt::format("禁止访问内网地址 {}", bare));
  t.port = urlPart(u.get(), CURLUPART_PORT);
  t.url = urlPart(u.get(), CURLUPART_URL);
  if (t.url.empty()) return fail("URL 无法解析: 地址无效");
  return t;
}

// What one exchange shares with libcurl's callbacks.
struct Exchange {
  bool local = false;
  std::string host;     // host of the hop under way, for the messages
  std::string refused;  // the first address refused at connect time
  size_t maxBytes = 0;
  bool overflow = false, headerOverflow = false;
  std::string body;
  Map headers;
  size_t headerBytes = 0;
  const CallGate* gate = nullptr;
  uint64_t callId = 0;
};

curl_socket_t openSocket(void* p, curlsocktype purpose, curl_sockaddr* a) {
  auto* x = static_cast<Exchange*>(p);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (!x->local && !globalUnicast(&a->addr)) {
    if (x->refused.empty()) x->refused = addressText(&a->addr);
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  x->headerBytes += len;
  if (x->headerBytes > kMaxHeaderBytes) {
    x->headerOverflow = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {  // a new response (after 1xx or a redirect)
    x->headers.clear();
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string name = canonicalHeader(line.substr(0, colon));
  std::string value(trimASCIISpace(line.substr(colon + 1)));
  x->headers.try_emplace(std::move(name), Value(std::move(value)));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  size_t len = size * n;
  // Bytes arrive here after decompression, so a small compressed answer
  // that inflates past the limit is cut off as well.
  size_t room = x->maxBytes + 1 - std::min(x->body.size(), x->maxBytes + 1);
  x->body.append(data, std::min(len, room));
  if (x->body.size() > x->maxBytes) {
    x->overflow = true;
    return 0;
  }
  return len;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(p);
  if (!x->gate || x->callId == 0) return 0;
  return x->gate->kill.load() == x->callId ? 1 : 0;
}

bool isCredential(std::string_view name) {
  return equalFold(name, "Authorization") || equalFold(name, "Cookie") || equalFold(name, "Proxy-Authorization");
}

struct Request {
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasUserAgent = false, hasEncoding = false, hasContentType = false;
};

Result<Request> readRequest(const Value& opts) {
  Request r;
  std::string method(trimSpace(strOf(opts.get("method"))));
  if (hasControlChar(method)) return fail("请求方法不能包含换行等控制字符");
  r.method = method;
  std::transform(r.method.begin(), r.method.end(), r.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (r.method.empty()) r.method = "GET";
  if (!isHttpToken(r.method)) return fail("请求方法无效");
  std::map<std::string, std::string, std::less<>> byName;
  for (auto& [k, v] : opts.get("headers").asMap()) {
    std::string value = strOf(v);
    if (hasControlChar(k) || hasControlChar(value)) return fail("请求头不能包含换行等控制字符");
    if (!isHttpToken(k)) return fail(fmt::format("请求头名无效: {}", quoted(k)));
    byName[canonicalHeader(k)] = std::move(value);  // a later spelling replaces an earlier one
  }
  for (auto& [k, v] : byName) {
    r.hasUserAgent |= k == "User-Agent";
    r.hasEncoding |= k == "Accept-Encoding";
    r.hasContentType |= k == "Content-Type";
    r.headers.emplace_back(k, v);
  }
  r.body = strOf(opts.get("body"));
  return r;
}

int64_t clampOption(const Value& v, int64_t dflt, int64_t max) {
  int64_t n = intOf(v);
  return n >= 1 && n <= max ? n : dflt;
}

// One request of the chain; the outcome is in `x` and the returned code.
CURLcode performOnce(CURL* c, const Target& t, const Request& r, Exchange& x, long timeoutMs, char* errbuf) {
  curl_easy_reset(c);
  x.host = t.host;
  x.body.clear();
  x.headers.clear();
  x.headerBytes = 0;
  curl::Slist list;
  for (auto& [k, v] : r.headers)
    if (!curl::append(list, v.empty() ? k + ";" : k + ": " + v)) return CURLE_OUT_OF_MEMORY;
  if (!curl::append(list, "Expect:")) return CURLE_OUT_OF_MEMORY;
  if (!r.hasContentType && !curl::append(list, "Content-Type:")) return CURLE_OUT_OF_MEMORY;
  // Redirects are followed hop by hop by the caller, each hop checked.
  if (!curl::setHttp(c, t.url, {.timeoutMs = timeoutMs, .connectTimeoutMs = kConnectTimeoutMs, .maxRedirects = 0}, errbuf))
    return CURLE_URL_MALFORMAT;
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!r.hasUserAgent) curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  if (!r.hasEncoding) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (r.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (!r.body.empty() || (r.method != "GET")) {
      if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
      }
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  return curl_easy_perform(c);
}

bool sameOrigin(const Target& a, const Target& b) {
  return a.scheme == b.scheme && asciiEqualFold(a.host, b.host) && a.port == b.port;
}

Result<Value> httpRequest(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requirePerm(rt, "net"); !s) return std::unexpected(s.error());
  auto o = argAt(rt, args, 0);
  if (!o) return o;
  if (!o->isMap()) return fail("nyx.http.request({url, method, headers, body}) 需要一个对象参数");
  std::string url(trimSpace(strOf(o->get("url"))));
  if (url.empty()) return fail("缺少 url");
  bool local = rt.spec().hasPermission("net.local");
  auto target = checkTarget(url, local);
  if (!target) return std::unexpected(target.error());
  auto req = readRequest(*o);
  if (!req) return std::unexpected(req.error());
  int64_t timeout = clampOption(o->get("timeout_ms"), kDefaultTimeout, kMaxTimeout);
  int64_t maxBytes = clampOption(o->get("max_bytes"), kDefaultMaxBytes, kMaxMaxBytes);

  // The exchange ends by its own limit or the call's deadline, whichever
  // comes first.
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout);
  if (int64_t ns = rt.gate().deadlineNs.load(); ns != 0)
    deadline = std::min(deadline, SteadyClock::time_point(std::chrono::nanoseconds(ns)));

  if (curl::globalInit() != CURLE_OK) return fail("libcurl 初始化失败");
  curl::Easy easy(curl_easy_init());
  if (!easy) return fail("libcurl 句柄创建失败");
  Exchange x;
  x.local = local;
  x.maxBytes = static_cast<size_t>(maxBytes);
  x.gate = &rt.gate();
  x.callId = rt.gate().running.load();
  char errbuf[CURL_ERROR_SIZE];

  for (int made = 0;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return fail("请求超时");
    CURLcode rc = performOnce(easy.get(), *target, *req, x, static_cast<long>(left), errbuf);
    ++made;
    if (x.overflow) return fail(fmt::format("响应体超过 {} 字节上限", maxBytes));
    if (x.headerOverflow) return fail("响应头过大");
    if (rc != CURLE_OK) {
      if (x.callId != 0 && rt.gate().kill.load() == x.callId) return fail(kDeadlineMessage);
      if (!x.refused.empty()) {
        if (isIPLiteral(x.host)) return fail(fmt::format("禁止连接内网地址 {}", x.refused));
        return fail(fmt::format("禁止连接内网地址（{} 解析到 {}）", x.host, x.refused));
      }
      std::string cause = curl::errorText(rc, errbuf);
      if (rc == CURLE_COULDNT_RESOLVE_HOST) return fail(fmt::format("域名解析失败: {}", cause));
      if (rc == CURLE_OPERATION_TIMEDOUT) return fail(fmt::format("请求超时: {}", cause));
      return fail(fmt::format("请求失败: {}", cause));
    }
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    char* next = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &next);
    bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) && next && *next;
    if (!redirect) {
      auto enc = x.headers.find("Content-Encoding");
      if (!req->hasEncoding && enc != x.headers.end() && equalFold(strOf(enc->second), "gzip")) {
        // The body was inflated here: its encoding and length no longer apply.
        x.headers.erase("Content-Encoding");
        x.headers.erase("Content-Length");
      }
      return Value(Map{{"status", Value(static_cast<long long>(status))},
                       {"headers", Value(std::move(x.headers))},
                       {"body", Value(std::move(x.body))}});
    }
    if (made >= kMaxRequests) return fail("重定向次数过多");
    auto hop = checkTarget(next, local);
    if (!hop) return std::unexpected(hop.error());
    if (!sameOrigin(*target, *hop))
      std::erase_if(req->headers, [](const auto& h) { return isCredential(h.first); });
    if ((status == 301 || status == 302 || status == 303) && req->method != "GET" && req->method != "HEAD") {
      req->method = "GET";
      req->body.clear();
    }
    target = std::move(hop);
  }
}

// ---- mail and media ----

Result<Value> mailSend(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requirePerm(rt, "mail"); !s) return std::unexpected(s.error());
  if (args.length() < 3) return fail("nyx.mail.send(to, subject, body) 需要三个参数");
  auto list = argsOf(rt, args);
  if (!list) return std::unexpected(list.error());
  Host host = currentHost();
  if (!host.sendMail || !host.setting || host.setting("smtp_host").empty()) return fail("站点未配置 SMTP 邮箱服务");
  if (auto st = host.sendMail(strOf((*list)[0]), strOf((*list)[1]), strOf((*list)[2])); !st)
    return std::unexpected(st.error());
  return Value(true);
}

constexpr size_t kMaxImageBytes = 10u << 20;

template <bool Video>
Result<Value> mediaSave(Runtime& rt, JS::CallArgs& args) {
  if (auto s = requirePerm(rt, "media.write"); !s) return std::unexpected(s.error());
  auto o = argAt(rt, args, 0);
  if (!o) return o;
  if (!o->isMap())
    return fail(Video ? "nyx.media.saveVideo({name, data}) 需要一个对象参数（data 为 base64）"
                      : "nyx.media.saveImage({name, data}) 需要一个对象参数（data 为 base64）");
  std::string_view text = trimSpace(o->get("data").asString());
  // Check the size the text decodes to before decoding it.
  if (!Video && text.size() / 4 * 3 > kMaxImageBytes + 2) return fail("图片不能超过 10MB");
  auto bytes = base64Decode(text);
  if (!bytes) return fail(Video ? "视频数据不是合法的 base64" : "图片数据不是合法的 base64");
  if (!Video && bytes->size() > kMaxImageBytes) return fail("图片不能超过 10MB");
  Host host = currentHost();
  Result<std::string> path = Video ? (host.saveVideo ? host.saveVideo(*bytes, strOf(o->get("name")))
                                                     : Result<std::string>(fail("当前环境未装配上传存储")))
                                   : (host.saveImage ? host.saveImage(*bytes)
                                                     : Result<std::string>(fail("当前环境未装配上传存储")));
  if (!path) return std::unexpected(path.error());
  return Value(std::move(*path));
}

}  // namespace

Status installOutside(Runtime& rt, JS::HandleObject nyx) {
  JSContext* cx = rt.cx();
  if (!defineObject(cx, nyx, "http", {{"request", native<httpRequest>, 1}}) ||
      !defineObject(cx, nyx, "mail", {{"send", native<mailSend>, 3}}) ||
      !defineObject(cx, nyx, "media",
                    {{"saveImage", native<mediaSave<false>>, 1}, {"saveVideo", native<mediaSave<true>>, 1}}))
    return fail("内存不足");
  return {};
}

}  // namespace mq::apps
