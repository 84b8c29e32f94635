#pragma once
// Black-box harness: runs the real moonquill executable on a free port
// with its own data directory, and speaks raw HTTP/1.1 to it.
#include <map>
#include <string>
#include <vector>

namespace mqtest {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header (case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
  std::vector<std::string> headerValues(const std::string& name) const;
  // The value a Set-Cookie header gives `name`, "" when not set.
  std::string setCookie(const std::string& name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request on a fresh connection ("Connection: close").
HttpResponse fetch(int port, const HttpRequest& req);
HttpResponse get(int port, const std::string& target,
                 std::vector<std::pair<std::string, std::string>> headers = {});
// Raw bytes in, raw bytes out (until the server closes or `timeoutMs`).
std::string rawExchange(int port, const std::string& bytes, int timeoutMs = 3000);
// Parses one response from raw bytes.
HttpResponse parseResponse(const std::string& raw);

int freePort();

class Service {
 public:
  // A fresh data directory under the test temp dir; nothing started yet.
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& dataDir() const { return dataDir_; }
  const std::string& uploadDir() const { return uploadDir_; }
  // Writes config.json marking the site installed on SQLite (or on the
  // given MySQL data source) with a fixed secret.
  void writeInstalledConfig(const std::string& mysqlDsn = "");

  // Starts the executable with MOONQUILL_DATA_DIR/UPLOAD_DIR set and the
  // extra environment given. Unless `env` names PORT/MOONQUILL_PORT itself,
  // the service binds port 0 and port() is read from its start-up line (a
  // new one after each start). Waits until it answers (or exits).
  //
  // Balanced mode (MQ_TEST_BALANCED=1, see scripts/test --balanced): a start
  // on port 0 starts two instances on the same data and upload folders and a
  // round-robin nginx (scripts/balancer) in front of them; port() is then
  // nginx's, pid() the first instance's, log() both instances' logs, and
  // stop() ends all three.
  bool start(std::map<std::string, std::string> env = {}, std::vector<std::string> args = {});
  // Waits for the process to exit on its own; returns its exit status (-1 on time-out).
  int waitExit(int timeoutMs);
  void stop();
  // Sends a signal to the running process (no-op when none runs).
  void sendSignal(int sig);
  int port() const { return port_; }
  // Whether the last start ran two instances behind nginx, and the first
  // instance's own port (port() when not balanced).
  bool balanced() const { return firstPort_ != 0; }
  int instancePort() const { return balanced() ? firstPort_ : port_; }
  // The running process's id (-1 when none runs).
  int pid() const { return pid_; }
  // Runs `path` instead of MQ_BIN from the next start on.
  void useBinary(std::string path) { binary_ = std::move(path); }
  // Everything the process wrote to standard error so far.
  std::string log() const;

  static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

 private:
  // The port of the first complete "正在监听 host:port" line written after
  // `logStart` bytes of the log; 0 while there is none.
  int listeningPort(const std::string& logPath, uint64_t logStart) const;
  // Runs one instance with its output appended to `logPath`; sets `pid` and
  // (for `ephemeral`, from its start-up line) `port`.
  bool launch(const std::map<std::string, std::string>& env, std::vector<std::string> args,
              const std::string& logPath, bool ephemeral, int& pid, int& port);
  bool startBalancer();

  std::string root_, dataDir_, uploadDir_, logPath_, binary_;
  int pid_ = -1;
  int port_ = 0;
  // Balanced mode: the second instance and the folder of its nginx.
  std::string secondLogPath_, balancerDir_;
  int secondPid_ = -1;
  int firstPort_ = 0, secondPort_ = 0;
};

}  // namespace mqtest
