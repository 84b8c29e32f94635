/*
 * Parses MySQL data-source strings into a Dsn by splitting from the right. The last '/' separates
 * the location from the database name and parameters, the last '@' before it ends the credentials,
 * and a net(address) part selects a TCP host and port or a Unix socket. Parameters are split on
 * '&' and their values percent-decoded into a map, which connectTimeoutSeconds and charset read on
 * demand.
 */
#include "db/dsn.h"

#include <charconv>

namespace mq::db {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a malformed escape leaves the text as written.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // An escape needs two hex digits after '%'. A "%4" at the end or a "%zz" returns the whole
      // input undecoded rather than a partly decoded value.
      if (i + 2 >= s.size()) return std::string(s);
      int h = hexDigit(s[i + 1]), l = hexDigit(s[i + 2]);
      if (h < 0 || l < 0) return std::string(s);
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool parsePort(std::string_view s, unsigned& port) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Port 0, values above 65535, signs and trailing text are refused. "3306" passes, while "3306x"
  // and "70000" fail.
  if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return false;
  port = v;
  return true;
}

}  // namespace

Result<Dsn> parseDsn(std::string_view dsn) {
  if (dsn.empty()) return fail("invalid DSN: empty");
  // Splitting at the last '/' keeps the slashes of a socket path and of a password on the left
  // side.
  size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return fail("invalid DSN: missing the slash separating the database name");
  Dsn out;
  std::string_view left = dsn.substr(0, slash);
  std::string_view right = dsn.substr(slash + 1);

  // Credentials end at the last '@'; the user ends at the first ':'.
  std::string_view location = left;
  // For "u:p:x@y@tcp(h)/d" the credentials are "u:p:x@y", giving user "u" and password "p:x@y".
  // Without any '@' the user and password stay empty.
  if (size_t at = left.rfind('@'); at != std::string_view::npos) {
    std::string_view cred = left.substr(0, at);
    if (size_t colon = cred.find(':'); colon != std::string_view::npos) {
      out.user = cred.substr(0, colon);
      out.password = cred.substr(colon + 1);
    } else {
      out.user = cred;
    }
    location = left.substr(at + 1);
  }

  // net(address)
  std::string_view net = location, addr;
  if (size_t paren = location.find('('); paren != std::string_view::npos) {
    // A '(' was found, so location is non-empty and back() is valid. addr is the text between the
    // first '(' and the final ')'.
    if (location.back() != ')') {
      return fail("invalid DSN: network address not terminated (missing closing brace)");
    }
    net = location.substr(0, paren);
    addr = location.substr(paren + 1, location.size() - paren - 2);
  }
  if (net.empty() || net == "tcp" || net == "tcp4" || net == "tcp6") {
    out.net = "tcp";
    if (!addr.empty()) {
      std::string_view host = addr, port;
      // Brackets let an IPv6 host hold colons: "[::1]:3307" gives host "::1" and port "3307", and
      // "[::1]" alone keeps the default port.
      if (addr.front() == '[') {  // [v6]:port
        size_t close = addr.find(']');
        if (close == std::string_view::npos) return fail("invalid DSN: bad IPv6 address");
        host = addr.substr(1, close - 1);
        std::string_view rest = addr.substr(close + 1);
        if (!rest.empty()) {
          if (rest.front() != ':') return fail("invalid DSN: bad address");
          port = rest.substr(1);
        }
      } else if (size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
        // The last ':' splits host from port: "db.local:3307" gives host db.local and port 3307,
        // while an address with no ':' is all host.
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
      }
      // An empty host, as in "tcp(:3307)", keeps the default 127.0.0.1.
      if (!host.empty()) out.host = host;
      if (!port.empty() && !parsePort(port, out.port)) return fail("invalid DSN: bad port");
    }
  } else if (net == "unix") {
    out.net = "unix";
    // "unix()" with no path falls back to /tmp/mysql.sock.
    out.socket = addr.empty() ? std::string("/tmp/mysql.sock") : std::string(addr);
  } else {
    return fail("invalid DSN: unknown network " + std::string(net));
  }

  // dbname?params
  size_t q = right.find('?');
  // With no '?', substr(0, npos) takes the whole rest as the name. An empty database name is
  // accepted.
  out.dbname = right.substr(0, q);
  if (q != std::string_view::npos) {
    std::string_view params = right.substr(q + 1);
    while (!params.empty()) {
      size_t amp = params.find('&');
      std::string_view pair = params.substr(0, amp);
      params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
      size_t eq = pair.find('=');
      // Pairs without '=' or with an empty name are skipped. Only values are decoded, not names,
      // and a repeated name keeps its last value.
      if (eq == std::string_view::npos || eq == 0) continue;
      out.params[std::string(pair.substr(0, eq))] = unescape(pair.substr(eq + 1));
    }
  }
  return out;
}

unsigned Dsn::connectTimeoutSeconds() const {
  auto it = params.find("timeout");
  if (it == params.end()) return 0;
  std::string_view s = it->second;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || v <= 0) return 0;
  // The unit is whatever follows the number. "500ms" gives 0.5 s, "1.5m" gives 90, "1h" gives
  // 3600, and a bare "10" or an unknown unit maps to -1 and so to 0.
  std::string_view unit(p, s.data() + s.size() - p);
  double seconds = unit == "ms" ? v / 1000 : unit == "m" ? v * 60 : unit == "h" ? v * 3600 : unit == "s" ? v : -1;
  if (seconds <= 0) return 0;
  // Fractions of a second round up to 1 so a small timeout does not read as 0. Larger values
  // truncate, so "2.9s" gives 2.
  return seconds < 1 ? 1u : static_cast<unsigned>(seconds);
}

std::string Dsn::charset() const {
  auto it = params.find("charset");
  if (it == params.end() || it->second.empty()) return "utf8mb4";
  // Keeps the text before the first comma, so "utf8mb4,utf8" gives "utf8mb4".
  return it->second.substr(0, it->second.find(','));
}

}  // namespace mq::db
