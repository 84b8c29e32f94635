/*
 * Turns the argument vector into Options: an optional leading command word, then flags checked
 * against a table of member pointers and against what that command accepts, then defaults from the
 * injected environment lookup. Parsing stops at the first error with a one-line reason. --help,
 * --version and migrate return at once. Also holds the listen-address check, the usage text and
 * the version line.
 */
#include "core/cli.h"

#include <cstdlib>

#include <fmt/format.h>

#include "core/config.h"
#include "core/identity.h"

#ifndef MQ_BUILD_COMMIT
#define MQ_BUILD_COMMIT "unknown"
#endif

namespace mq::cli {

// An empty variable counts as unset, so the caller falls back to its next default.
std::optional<std::string> processEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool validListenAddress(std::string_view addr) {
  std::string_view port;
  // "[::1]:8080" yields port "8080". "[]:80" (close == 1) is refused, as is a bracket with no
  // "]:".
  if (addr.starts_with("[")) {
    size_t close = addr.find("]:");
    if (close == std::string_view::npos || close == 1) return false;
    port = addr.substr(close + 2);
  } else {
    // The last colon splits host from port, so ":16868" has an empty host, which the usage text
    // documents as all interfaces.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // bare IPv6
    port = addr.substr(colon + 1);
  }
  // Allowing at most five digits keeps stoul in range before the 65535 check, so "99999" passes
  // here and fails there.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  return std::stoul(std::string(port)) <= 65535;
}

namespace {

// Exactly one of text and dir is set, and it picks which Options member receives the value.
struct Flag {
  std::string_view name;
  std::string Options::*text = nullptr;              // plain text value
  std::optional<std::string> Options::*dir = nullptr;  // directory or list value
};

constexpr Flag kFlags[] = {
    {"--listen", &Options::listen, nullptr},
    {"--data", nullptr, &Options::dataDir},
    {"--uploads", nullptr, &Options::uploadDir},
    {"--out", &Options::out, nullptr},
    {"--trusted-proxies", nullptr, &Options::trustedProxies},
};

// Which flags each command takes.
bool allowed(Command c, std::string_view flag) {
  switch (c) {
    case Command::Serve:
      return flag == "--listen" || flag == "--data" || flag == "--uploads" || flag == "--trusted-proxies";
    case Command::Backup: return flag == "--out" || flag == "--data" || flag == "--uploads";
    case Command::Restore: return flag == "--data" || flag == "--uploads";
    default: return false;
  }
}

std::string_view commandName(Command c) {
  switch (c) {
    case Command::Backup: return "backup";
    case Command::Restore: return "restore";
    default: return "serve";
  }
}

}  // namespace

Result<Options> parse(const std::vector<std::string>& args, const EnvLookup& env) {
  Options o;
  size_t i = 0;
  bool commandGiven = false;
  // A first argument that does not start with '-' must be a command. With none, the command stays
  // Serve and flags are checked as Serve's.
  if (!args.empty() && !args[0].starts_with("-")) {
    const std::string& c = args[0];
    if (c == "serve") o.command = Command::Serve;
    else if (c == "backup") o.command = Command::Backup;
    else if (c == "restore") o.command = Command::Restore;
    else if (c == "migrate") {
      o.command = Command::Migrate;
      // migrate keeps every later argument untouched, flags included, and nothing else is parsed
      // or defaulted.
      o.rest.assign(args.begin() + 1, args.end());
      return o;
    } else return fail(fmt::format("未知命令: {}", c));
    commandGiven = true;
    i = 1;
  }
  bool dataByFlag = false;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // --help wins wherever it appears, but only if no earlier argument has already failed.
    if (a == "--help" || a == "-h") {
      o.command = Command::Help;
      return o;
    }
    if (a == "--version") {
      if (commandGiven) return fail("--version 不能与命令同用");
      o.command = Command::Version;
      return o;
    }
    if (!a.starts_with("-")) {
      // Only restore takes a positional argument, and only its first one, as the archive.
      if (o.command == Command::Restore && o.archive.empty()) {
        o.archive = std::string(a);
        continue;
      }
      return fail(fmt::format("多余的参数: {}", a));
    }
    std::string_view name = a, value;
    bool inlineValue = false;
    // "--data=/srv" splits at the first '=' into name and value. Without '=', the next argument is
    // the value.
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
      if (f.name == name) flag = &f;
    if (!flag) return fail(fmt::format("未知选项: {}", name));
    if (!allowed(o.command, name))
      return fail(fmt::format("命令 {} 不接受选项 {}", commandName(o.command), name));
    if (!inlineValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("选项 {} 缺少取值", name));
      value = args[++i];
    }
    // An empty value is refused in either form, such as "--data=".
    if (value.empty()) return fail(fmt::format("选项 {} 的取值为空", name));
    if (flag->text) o.*(flag->text) = std::string(value);
    else o.*(flag->dir) = std::string(value);
    // Only a flag satisfies restore's --data requirement. MOONQUILL_DATA_DIR is applied later and
    // does not count.
    if (name == "--data") dataByFlag = true;
  }

  if (o.command == Command::Restore) {
    if (o.archive.empty()) return fail("restore 需要备份文件");
    if (!dataByFlag) return fail("restore 需要 --data 指定新站点的数据目录");
  }
  if (!o.dataDir) o.dataDir = env("MOONQUILL_DATA_DIR");
  // Restore does not read MOONQUILL_UPLOAD_DIR, so an upload directory not given by flag stays
  // unset.
  if (!o.uploadDir && o.command != Command::Restore) o.uploadDir = env("MOONQUILL_UPLOAD_DIR");
  // For serve the listen address is always filled. A flag value is validated, while PORT (or else
  // MOONQUILL_PORT) is prefixed with ':' unchecked, e.g. 8080 gives ":8080".
  if (o.command == Command::Serve) {
    if (!o.trustedProxies) o.trustedProxies = env("MOONQUILL_TRUSTED_PROXIES");
    if (o.trustedProxies) {
      // The list is only validated here; Options keeps the original text.
      if (auto t = TrustedProxies::parse(*o.trustedProxies); !t) return fail(t.error().message());
    }
    if (!o.listen.empty()) {
      if (!validListenAddress(o.listen)) return fail(fmt::format("无效的监听地址: {}", o.listen));
    } else if (auto p = env("PORT")) {
      // Not checked here: a bad port from the environment fails at the
      // bind, with the start-up error the log already documents.
      o.listen = ":" + *p;
    } else if (auto m = env("MOONQUILL_PORT")) {
      o.listen = ":" + *m;
    } else {
      o.listen = ":16868";
    }
  }
  return o;
}

std::string usage() {
  return R"(用法:
  moonquill [serve] [--listen ADDR:PORT] [--data DIR] [--uploads DIR] [--trusted-proxies LIST]
      启动网站服务（默认命令）。
  moonquill backup [--out FILE] [--data DIR] [--uploads DIR]
      把站点（数据库、config.json、上传文件、主题、插件）备份为一个 zip 文件；
      运行中的站点也可以备份。默认文件名 moonquill-backup-<时间>.zip。
  moonquill restore FILE --data DIR [--uploads DIR]
      把备份恢复到空目录（非空目录会被拒绝），并校验每个文件的 SHA-256。
      未给 --uploads 时上传目录为 DIR/uploads。
  moonquill migrate ...
      导入 1.x 旧版数据。
  moonquill --help | --version

选项:
  --listen ADDR:PORT  监听地址，如 127.0.0.1:16868、[::1]:8080 或 :16868（所有网卡）。
                      默认取环境变量 PORT，其次 MOONQUILL_PORT，否则 :16868。
  --data DIR          数据目录（config.json、SQLite 文件、主题、插件）。
                      默认取环境变量 MOONQUILL_DATA_DIR，否则 data。
  --uploads DIR       上传目录。默认取环境变量 MOONQUILL_UPLOAD_DIR，否则 config.json 中的值或 uploads。
  --trusted-proxies LIST
                      可信代理（负载均衡器）的地址与网段，逗号分隔，如 10.0.0.5,192.168.0.0/16,fd00::/8；
                      只有来自它们的 X-Forwarded-For / X-Real-IP 才被采信。
                      默认取环境变量 MOONQUILL_TRUSTED_PROXIES，未设置时信任回环、内网与链路本地地址。
  --out FILE          备份文件路径。
  -h, --help          显示本帮助。
  --version           显示版本与构建提交。

命令行选项优先于环境变量，环境变量优先于 config.json。
收到 SIGTERM 或 SIGINT 时停止接受连接，等待进行中的请求（最多 10 秒）后退出，状态码 0。
)";
}

std::string versionText() { return fmt::format("moonquill {} (commit {})", kVersion, MQ_BUILD_COMMIT); }

}  // namespace mq::cli
