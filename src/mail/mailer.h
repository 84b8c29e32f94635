#pragma once
// The SMTP mail sender: one plain-text UTF-8 mail to one recipient per call.
// No state and no queue: every call opens its own connection (libcurl),
// delivers and closes. Safe to call from any number of threads at once.
//
// Transport, decided by the port text alone:
//  - exactly "465": implicit TLS (smtps), the certificate verified against
//    the host name;
//  - anything else: a plain connection upgraded by STARTTLS, certificate
//    verified. Towards "localhost", "127.0.0.1" and "::1" the upgrade is
//    opportunistic; towards any other host STARTTLS is required, so the
//    password never crosses the network in clear.
// Authentication is always AUTH PLAIN and always required: a server that
// offers no AUTH is refused before the recipient is even named.
//
// Time limits (defaults, see Limits): 10 s to connect, which in libcurl
// also covers greeting, EHLO, STARTTLS and AUTH; 30 s for the whole
// dialogue; and the transfer is abandoned when it moves fewer than 1 byte
// per second for 15 s. A silent server therefore holds a caller at most 10 s.
//
// Certificates: the system trust store, plus the PEM bundle named by the
// environment variable MOONQUILL_SMTP_CAFILE when it is set (read on every
// call) — for an operator whose mail server uses a private CA.
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace mq::mail {

// The subject of the registration code mail.
inline constexpr std::string_view kCodeSubject = "MoonQuill 表白墙注册验证码";

// The message bytes: From, To, Subject (the whole subject as one RFC 2047
// encoded word "=?UTF-8?B?<base64 with padding>?=", never folded, however
// long), MIME-Version and Content-Type header lines ending in CR LF, an
// empty line, then the body unchanged. No Date, no Message-ID.
std::string buildMessage(std::string_view from, std::string_view to, std::string_view subject,
                         std::string_view body);

// The body of the registration code mail for `code`.
std::string codeBody(std::string_view code);

// True only for the port text "465" exactly (" 465" and "0465" are not).
bool useImplicitTLS(std::string_view port);

// Sends one mail. Fails, before connecting, on CR or LF in `from`, `to` or
// `subject`, an empty user, a host that is not a plain name or IP literal,
// or a port that is not a number in 1..65535. Error texts:
//  - port 465, connection or TLS handshake failed: "SSL 连接失败: " + cause;
//  - authentication refused or not offered:        "SMTP 认证失败: " + cause;
//  - STARTTLS required but not offered: a message saying so, nothing sent;
//  - anything else (refused MAIL/RCPT/DATA, timeouts): "SMTP 发送失败: "
//    + cause, the cause carrying the server's reply when there is one.
Status Send(std::string_view host, std::string_view port, std::string_view user,
            std::string_view password, std::string_view from, std::string_view to,
            std::string_view subject, std::string_view body);

// Send with kCodeSubject and codeBody(code).
Status SendCode(std::string_view host, std::string_view port, std::string_view user,
                std::string_view password, std::string_view from, std::string_view to,
                std::string_view code);

// The site's SMTP settings: smtp_host, smtp_port, smtp_user, smtp_pass and
// smtp_from ("" for an absent one).
struct Settings {
  std::string host, port, user, pass, from;
};
// Reads them; a failed settings read is an error, so nothing is ever sent
// with half of them.
Result<Settings> ReadSettings();

// Send / SendCode with the stored settings (a read error as is). Callers
// check beforehand that smtp_host is set; an empty host simply fails as an
// invalid host.
Status SendWithSettings(std::string_view to, std::string_view subject, std::string_view body);
Status SendCodeWithSettings(std::string_view to, std::string_view code);

// ---- Full control, for tests and for callers that must choose themselves.

enum class Transport {
  ImplicitTLS,  // TLS from the first byte
  StartTLS,     // plain connection, upgraded (required unless the host is local)
};

struct Limits {
  std::chrono::milliseconds connect{10'000};  // TCP + TLS + greeting + EHLO + AUTH
  std::chrono::milliseconds total{30'000};    // the whole dialogue
  long lowSpeedBytes = 1;                     // abandon below this many bytes/s ...
  std::chrono::seconds lowSpeedWindow{15};    // ... sustained this long
};

struct Options {
  Transport transport = Transport::StartTLS;
  Limits limits;
  std::string caFile;  // extra trusted CA bundle (PEM); "" = system store only
};

// What Send uses: transport from useImplicitTLS(port), default limits,
// caFile from MOONQUILL_SMTP_CAFILE.
Options defaultOptions(std::string_view port);

// Send with explicit options; the port text is only used as the port.
Status sendWith(const Options& options, std::string_view host, std::string_view port,
                std::string_view user, std::string_view password, std::string_view from,
                std::string_view to, std::string_view subject, std::string_view body);

}  // namespace mq::mail
