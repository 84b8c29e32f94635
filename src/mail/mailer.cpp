#include "mail/mailer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/base64.h"
#include "core/curl.h"
#include "core/metrics.h"
#include "db/settings.h"

namespace mq::mail {
namespace {

constexpr std::string_view kCodeBodyHead = "您正在注册 MoonQuill 表白墙，验证码为：";
constexpr std::string_view kCodeBodyTail = "\n\n验证码 10 分钟内有效，若非本人操作请忽略本邮件。";

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A host name or an IP literal, nothing that could change the meaning of
// the URL it is put into (no "/", "@", "?", "#", spaces, brackets...).
bool validHost(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  bool v6 = h.find(':') != std::string_view::npos;
  return std::all_of(h.begin(), h.end(), [v6](char c) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (v6) return hex || c == ':' || c == '.';
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '.' || c == '_';
  });
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// The only names a password may be sent to without TLS.
bool isLocalHost(std::string_view h) { return h == "localhost" || h == "127.0.0.1" || h == "::1"; }

// The data phase needs CR LF line ends; libcurl's own LF conversion would
// also turn the CR LF of the header lines into CR CR LF, so do it here.
std::string toWire(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32);
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += message[i];
  }
  return out;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What the callbacks observe of the SMTP dialogue.
struct Dialogue {
  std::string upload;
  std::size_t sent = 0;
  bool authSent = false;         // an AUTH command went out
  bool mailWithoutAuth = false;  // MAIL FROM went out with no AUTH before it
  bool abortedNoAuth = false;    // we cut the dialogue for that reason
  // The first reply that refused something (4xx or 5xx), all its lines.
  // It is what the error reports: after a refusal libcurl still says QUIT,
  // and the server's "221 Bye" must not replace the reason.
  std::string refusal;
  bool refusalDone = false;      // its last line has arrived
};

// Sees every command as it is sent (libcurl reports them only in verbose
// mode). libcurl quietly skips authentication when the server lists no AUTH
// and goes on to MAIL FROM; that is how such a server is recognised. The
// AUTH line itself carries the credentials: it is looked at, never kept.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  auto* d = static_cast<Dialogue*>(user);
  std::string_view line(data, size);
  if (startsWithNoCase(line, "AUTH ")) {
    d->authSent = true;
  } else if (startsWithNoCase(line, "MAIL FROM:") && !d->authSent) {
    d->mailWithoutAuth = true;
  }
  return 0;
}

// Receives every server reply line. Refusing one ends the transfer, so an
// unauthenticated session stops at the reply to MAIL FROM: no recipient is
// named and no data is sent.
size_t onReply(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Dialogue*>(user);
  size_t total = size * n;
  if (d->mailWithoutAuth) {
    d->abortedNoAuth = true;
    return 0;
  }
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (d->refusalDone || line.empty()) return total;
  if (d->refusal.empty() && line[0] != '4' && line[0] != '5') return total;
  // Each line is bounded by libcurl's buffer; a long multi-line refusal is
  // cut here.
  constexpr size_t kMaxRefusal = 1024;
  if (d->refusal.size() < kMaxRefusal) {
    if (!d->refusal.empty()) d->refusal += ' ';
    d->refusal.append(line.substr(0, kMaxRefusal - d->refusal.size()));
  }
  // "550-..." continues, "550 ..." (or a bare "550") ends the reply.
  d->refusalDone = line.size() < 4 || line[3] != '-';
  return total;
}

size_t onRead(char* buf, size_t size, size_t n, void* user) {
  auto* d = static_cast<Dialogue*>(user);
  size_t k = std::min(size * n, d->upload.size() - d->sent);
  std::memcpy(buf, d->upload.data() + d->sent, k);
  d->sent += k;
  return k;
}

size_t onDiscard(char*, size_t size, size_t n, void*) { return size * n; }

bool isTlsFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return true;
    default:
      return false;
  }
}

Error describe(CURLcode rc, const char* errbuf, const Dialogue& d, bool implicitTLS, bool tlsUp) {
  if (d.abortedNoAuth) {
    Error cause("SMTP 服务器未提供 AUTH 认证 (server doesn't support AUTH)");
    return Error("SMTP 认证失败: " + cause.message(), cause);
  }
  if (rc == CURLE_USE_SSL_FAILED) {
    return Error(
        "SMTP 服务器不支持 STARTTLS，拒绝在未加密连接上发送密码 (unencrypted connection)");
  }
  std::string text = curl::errorText(rc, errbuf);
  // libcurl names the failed step ("RCPT failed: 550"); the server's words
  // say why.
  if (!d.refusal.empty()) text += fmt::format(" (服务器答复: {})", d.refusal);
  Error cause(text);
  if (rc == CURLE_LOGIN_DENIED) return Error("SMTP 认证失败: " + text, cause);
  if ((implicitTLS && !tlsUp) || isTlsFailure(rc)) return Error("SSL 连接失败: " + text, cause);
  return Error("SMTP 发送失败: " + text, cause);
}

}  // namespace

std::string buildMessage(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view body) {
  std::string m;
  m.reserve(from.size() + to.size() + subject.size() * 4 / 3 + body.size() + 128);
  m.append("From: ").append(from).append("\r\n");
  m.append("To: ").append(to).append("\r\n");
  m.append("Subject: =?UTF-8?B?").append(base64Encode(subject)).append("?=\r\n");
  m.append("MIME-Version: 1.0\r\n");
  m.append("Content-Type: text/plain; charset=UTF-8\r\n");
  m.append("\r\n");
  m.append(body);
  return m;
}

std::string codeBody(std::string_view code) {
  std::string b(kCodeBodyHead);
  b.append(code).append(kCodeBodyTail);
  return b;
}

bool useImplicitTLS(std::string_view port) { return port == "465"; }

Options defaultOptions(std::string_view port) {
  Options o;
  o.transport = useImplicitTLS(port) ? Transport::ImplicitTLS : Transport::StartTLS;
  if (const char* ca = std::getenv("MOONQUILL_SMTP_CAFILE")) o.caFile = ca;
  return o;
}

namespace {

Status sendOnce(const Options& options, std::string_view host, std::string_view port,
                std::string_view user, std::string_view password, std::string_view from,
                std::string_view to, std::string_view subject, std::string_view body) {
  if (hasLineBreak(from) || hasLineBreak(to)) return fail("邮件地址不能包含换行符");
  // The subject travels Base64-encoded, so it cannot break the header, but
  // a line break in a subject is never intended.
  if (hasLineBreak(subject)) return fail("邮件主题不能包含换行符");
  if (!validHost(host)) return fail(fmt::format("SMTP 主机名无效: \"{}\"", host));
  if (!validPort(port)) return fail(fmt::format("SMTP 端口无效: \"{}\"", port));
  if (user.empty()) return fail("SMTP 账号未设置");
  if (CURLcode rc = curl::globalInit(); rc != CURLE_OK) {
    return fail(fmt::format("SMTP 发送失败: libcurl 初始化失败: {}", curl_easy_strerror(rc)));
  }

  bool implicitTLS = options.transport == Transport::ImplicitTLS;
  std::string url = fmt::format("{}://{}{}{}:{}", implicitTLS ? "smtps" : "smtp",
                                host.find(':') != std::string_view::npos ? "[" : "", host,
                                host.find(':') != std::string_view::npos ? "]" : "", port);

  curl::Easy easy(curl_easy_init());
  if (!easy) return fail("SMTP 发送失败: 无法创建 libcurl 句柄");
  curl::Slist rcpt;
  if (!curl::append(rcpt, std::string(to))) return fail("SMTP 发送失败: 内存不足");

  Dialogue d;
  d.upload = toWire(buildMessage(from, to, subject, body));
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();

  long useSsl = implicitTLS || !isLocalHost(host) ? CURLUSESSL_ALL : CURLUSESSL_TRY;
  std::string userText(user), passText(password), fromText(from);

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USE_SSL, useSsl);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, userText.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, passText.c_str());
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, fromText.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(d.upload.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &d);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onReply);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &d);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onDiscard);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, &d);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limits.total.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.limits.lowSpeedBytes);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.limits.lowSpeedWindow.count()));

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK && !d.abortedNoAuth) return {};
  curl_off_t appConnect = 0;
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appConnect);
  return std::unexpected(describe(rc, errbuf, d, implicitTLS, appConnect > 0));
}

}  // namespace

Status sendWith(const Options& options, std::string_view host, std::string_view port,
                std::string_view user, std::string_view password, std::string_view from,
                std::string_view to, std::string_view subject, std::string_view body) {
  auto st = sendOnce(options, host, port, user, password, from, to, subject, body);
  metrics::add(st ? metrics::Counter::MailSent : metrics::Counter::MailFailures);
  return st;
}

Status Send(std::string_view host, std::string_view port, std::string_view user,
            std::string_view password, std::string_view from, std::string_view to,
            std::string_view subject, std::string_view body) {
  return sendWith(defaultOptions(port), host, port, user, password, from, to, subject, body);
}

Status SendCode(std::string_view host, std::string_view port, std::string_view user,
                std::string_view password, std::string_view from, std::string_view to,
                std::string_view code) {
  return Send(host, port, user, password, from, to, kCodeSubject, codeBody(code));
}

Result<Settings> ReadSettings() {
  Settings s;
  for (auto [key, into] : {std::pair{"smtp_host", &s.host}, {"smtp_port", &s.port}, {"smtp_user", &s.user},
                           {"smtp_pass", &s.pass}, {"smtp_from", &s.from}}) {
    auto v = RequireSetting(key);
    if (!v) return std::unexpected(v.error());
    *into = std::move(*v);
  }
  return s;
}

Status SendWithSettings(std::string_view to, std::string_view subject, std::string_view body) {
  auto s = ReadSettings();
  if (!s) return std::unexpected(s.error());
  return Send(s->host, s->port, s->user, s->pass, s->from, to, subject, body);
}

Status SendCodeWithSettings(std::string_view to, std::string_view code) {
  return SendWithSettings(to, kCodeSubject, codeBody(code));
}

}  // namespace mq::mail
