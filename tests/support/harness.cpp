/*
 * Runs the service binary for tests. It forks and execs the program with a prepared environment,
 * waits until its port accepts connections, and can start a second instance behind a balancer
 * script. Requests are written as raw HTTP/1.1 over loopback with Connection: close, read until
 * the peer closes or a deadline passes, then parsed into status, headers and body. Service owns a
 * per-process temporary root holding data, uploads and logs; stop() kills the children and the
 * balancer, and the destructor removes the root.
 */
#include "support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace mqtest {
namespace fs = std::filesystem;

namespace {

// Used for case-insensitive header names. The unsigned char cast keeps bytes above 127 valid input
// to tolower.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns -1 when nothing listens on the port, which is how launch() polls for readiness.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string tempRoot() {
  const char* t = std::getenv("MQ_TEST_TMP");
  return t && *t ? t : fs::temp_directory_path().string();
}

// The script that starts and stops the balancer of the balanced mode.
std::string balancerScript() {
  const char* script = std::getenv("MQ_TEST_BALANCER");
  return script && *script ? script : MQ_SOURCE_DIR "/scripts/balancer";
}

}  // namespace

// Returns the first match, ignoring case. An absent header and an empty value both give "".
std::string HttpResponse::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return "";
}

std::vector<std::string> HttpResponse::headerValues(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) out.push_back(v);
  return out;
}

// For name "sid" and header "sid=abc; Path=/", this returns "abc". A value with no ';' is returned
// to its end.
std::string HttpResponse::setCookie(const std::string& name) const {
  for (const auto& v : headerValues("Set-Cookie")) {
    if (v.rfind(name + "=", 0) == 0) {
      size_t end = v.find(';');
      return v.substr(name.size() + 1, end == std::string::npos ? std::string::npos : end - name.size() - 1);
    }
  }
  return "";
}

// Input without a blank line ending the head returns a default response.
HttpResponse parseResponse(const std::string& raw) {
  HttpResponse r;
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return r;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code starts at offset 9; a line shorter than 12 characters leaves
  // status unset.
  if (line.size() >= 12) r.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), v);
  }
  std::string rest = raw.substr(headEnd + 4);
  std::string cl = r.header("Content-Length");
  // Each chunk is a hex size line, the data, then CRLF. For example "5\r\nhello\r\n0\r\n\r\n"
  // gives "hello". Parsing stops at the zero chunk or at an incomplete size line.
  if (lower(r.header("Transfer-Encoding")) == "chunked") {
    size_t pos = 0;
    while (pos < rest.size()) {
      size_t eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(rest.substr(pos, eol - pos), nullptr, 16);
      if (n == 0) break;
      r.body += rest.substr(eol + 2, n);
      pos = eol + 2 + n + 2;
    }
  } else if (!cl.empty()) {
    // Bytes beyond Content-Length are discarded.
    r.body = rest.substr(0, std::stoul(cl));
  } else {
    r.body = rest;
  }
  return r;
}

// Sends every byte, then collects whatever arrives until the peer closes, an error occurs or
// timeoutMs runs out. Returns "" when the connection fails.
std::string rawExchange(int port, const std::string& bytes, int timeoutMs) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The remaining time is recomputed on each pass, so the total wait stays bounded by timeoutMs.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

HttpResponse fetch(int port, const HttpRequest& req) {
  // Connection: close makes the server end the response with EOF, which ends rawExchange's read
  // loop.
  std::string raw = req.method + " " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  bool hasLength = false;
  for (const auto& [k, v] : req.headers) {
    raw += k + ": " + v + "\r\n";
    if (lower(k) == "content-length") hasLength = true;
  }
  // POST and PUT always carry a Content-Length, even with an empty body, unless the caller set
  // one.
  if (!hasLength && (!req.body.empty() || req.method == "POST" || req.method == "PUT"))
    raw += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  raw += "\r\n" + req.body;
  return parseResponse(rawExchange(port, raw, 10000));
}

HttpResponse get(int port, const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  return fetch(port, HttpRequest{"GET", target, std::move(headers), ""});
}

// Binds port 0 so the kernel picks a port, reads it back, then releases it. Another process may
// take the port before the caller binds it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

Service::Service() {
  static int counter = 0;
  // The pid and counter keep roots apart across processes and across services in one process;
  // leftovers from an earlier run are cleared.
  root_ = tempRoot() + "/svc-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  fs::remove_all(root_);
  dataDir_ = root_ + "/data";
  uploadDir_ = root_ + "/uploads";
  logPath_ = root_ + "/service.log";
  fs::create_directories(root_);
}

Service::~Service() {
  stop();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// An empty dsn selects SQLite.
void Service::writeInstalledConfig(const std::string& mysqlDsn) {
  fs::create_directories(dataDir_);
  std::ofstream out(dataDir_ + "/config.json");
  out << "{\"installed\":true,\"db_type\":\"" << (mysqlDsn.empty() ? "sqlite" : "mysql")
      << "\",\"sqlite_path\":\"\",\"mysql_dsn\":\"" << mysqlDsn << "\",\"secret\":\"" << kSecret << "\"}";
}

bool Service::start(std::map<std::string, std::string> env, std::vector<std::string> args) {
  // Without a port of the test's choosing the service binds port 0 and the
  // port is read from its start-up line: a port picked here and released
  // before the child binds it could be taken by a parallel test, which would
  // then answer in our service's place.
  const bool ephemeral = !env.count("PORT") && !env.count("MOONQUILL_PORT");
  if (ephemeral) {
    port_ = 0;
    env["PORT"] = "0";
  } else {
    // PORT wins unless it is empty; otherwise MOONQUILL_PORT is used.
    port_ = std::atoi((env.count("PORT") && !env["PORT"].empty() ? env["PORT"] : env["MOONQUILL_PORT"]).c_str());
  }
  // try_emplace keeps any directory the caller chose.
  env.try_emplace("MOONQUILL_DATA_DIR", dataDir_);
  env.try_emplace("MOONQUILL_UPLOAD_DIR", uploadDir_);
  const char* balanced = std::getenv("MQ_TEST_BALANCED");
  const bool twoInstances = ephemeral && balanced && std::string_view(balanced) == "1";
  // The balancer reaches the instances from loopback.
  if (twoInstances) env.try_emplace("MOONQUILL_BALANCERS", "127.0.0.1");
  firstPort_ = 0;
  if (!launch(env, args, logPath_, ephemeral, pid_, port_)) return false;
  if (!twoInstances) return true;
  firstPort_ = port_;
  secondLogPath_ = root_ + "/service-2.log";
  // The second instance always takes an ephemeral port.
  if (!launch(env, std::move(args), secondLogPath_, true, secondPid_, secondPort_)) return false;
  return startBalancer();
}

bool Service::launch(const std::map<std::string, std::string>& env, std::vector<std::string> args,
                     const std::string& logPath, bool ephemeral, int& pid, int& port) {
  const char* bin = binary_.empty() ? std::getenv("MQ_BIN") : binary_.c_str();
  if (!bin) throw std::runtime_error("MQ_BIN is not set");
  if (ephemeral) port = 0;
  std::error_code ec;
  // Logs are appended across launches, so the port scan starts at the old size to skip earlier
  // start-up lines.
  const auto logStart = fs::exists(logPath) ? fs::file_size(logPath, ec) : 0;
  pid_t child = ::fork();
  // In the child, output goes to the log and the inherited port variables are removed so only env
  // decides the port. Exit code 127 means exec failed.
  if (child == 0) {
    int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(logFd, 2);
    ::dup2(logFd, 1);
    ::chdir(root_.c_str());
    ::unsetenv("PORT");
    ::unsetenv("MOONQUILL_PORT");
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(bin)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(bin, argv.data());
    ::_exit(127);
  }
  pid = child;
  // Up to 300 tries at 20 ms, about 6 s. It fails early if the child exits.
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return false;
    }
    if (ephemeral && port == 0) port = listeningPort(logPath, logStart);
    if (port > 0) {
      int fd = connectTo(port);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// nginx needs its port named; one taken between freePort() and nginx's bind
// makes the start fail, and another port is tried.
bool Service::startBalancer() {
  const std::string balancer = balancerScript();
  balancerDir_ = root_ + "/balancer";
  for (int attempt = 0; attempt < 3; ++attempt) {
    int front = freePort();
    std::string cmd = balancer + " start '" + balancerDir_ + "' " + std::to_string(front) + " " +
                      std::to_string(firstPort_) + " " + std::to_string(secondPort_) + " >>'" + logPath_ + "' 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      port_ = front;
      return true;
    }
  }
  return false;
}

int Service::listeningPort(const std::string& logPath, uint64_t logStart) const {
  std::ifstream in(logPath, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(logStart));
  static constexpr std::string_view kLine = "正在监听 ";
  for (std::string line; std::getline(in, line);) {
    // A line ending at EOF has no newline yet and may hold only part of the port.
    if (in.eof()) break;  // a line still being written
    auto at = line.find(kLine);
    auto colon = line.rfind(':');
    if (at == std::string::npos || colon == std::string::npos || colon < at) continue;
    return std::atoi(line.c_str() + colon + 1);
  }
  return 0;
}

// Watches only the first instance. It returns the exit code, 128 plus the signal number, or -1 on
// timeout or when no process is running.
int Service::waitExit(int timeoutMs) {
  if (pid_ < 0) return -1;
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// The balancer goes first. Each instance is then killed and reaped, so no zombie remains, and its
// pid is reset so a second stop() does nothing.
void Service::stop() {
  if (!balancerDir_.empty()) {
    (void)std::system((balancerScript() + " stop '" + balancerDir_ + "'").c_str());
    balancerDir_.clear();
  }
  for (int* pid : {&pid_, &secondPid_}) {
    if (*pid <= 0) continue;
    ::kill(*pid, SIGKILL);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    *pid = -1;
  }
}

// Reaches only the first instance.
void Service::sendSignal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::string Service::log() const {
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string out = read(logPath_);
  if (!secondLogPath_.empty()) out += "\n--- second instance ---\n" + read(secondLogPath_);
  return out;
}

}  // namespace mqtest
