#include "web/admin_auth.h"

#include <chrono>
#include <mutex>
#include <unordered_map>

#include "core/identity.h"
#include "core/password.h"
#include "db/database.h"

namespace mq::web {
namespace {

struct Attempts {
  int count = 0;
  std::chrono::steady_clock::time_point until;
};

std::mutex gTryMutex;
std::unordered_map<std::string, Attempts> gTries;

}  // namespace

std::optional<Admin> CurrentAdmin(const http::Request& req) {
  std::string token = req.cookie(kAdminCookie);
  if (token.empty()) return std::nullopt;
  auto uid = VerifySession(kAdminCookie, token);
  if (!uid) return std::nullopt;
  return GetAdminByID(*uid);
}

std::optional<Admin> requireAdmin(http::Response& res, const http::Request& req, std::string_view perm) {
  auto admin = CurrentAdmin(req);
  if (!admin) {
    res.redirect(302, "/admin/login");
    return std::nullopt;
  }
  if (!perm.empty() && !admin->HasPerm(perm)) {
    res.text(403, "没有操作权限\n");
    return std::nullopt;
  }
  return admin;
}

bool verifyAdminCreds(std::string_view username, std::string_view password) {
  if (username.empty() || password.empty()) return false;
  auto db = db::current();
  if (!db) return false;
  auto row = db->queryRow("SELECT password FROM admins WHERE username=?", username);
  if (!row || !*row) return false;
  return CheckPassword((**row).getText(0), password);
}

bool adminTryBlocked(const std::string& key) {
  std::lock_guard lock(gTryMutex);
  auto it = gTries.find(key);
  if (it == gTries.end()) return false;
  if (std::chrono::steady_clock::now() > it->second.until) {
    gTries.erase(it);
    return false;
  }
  return it->second.count >= 5;
}

void adminTryFail(const std::string& key) {
  std::lock_guard lock(gTryMutex);
  auto now = std::chrono::steady_clock::now();
  auto& e = gTries[key];
  if (now > e.until) e.count = 0;
  e.count += 1;
  e.until = now + std::chrono::minutes(10);
}

void adminTryReset(const std::string& key) {
  std::lock_guard lock(gTryMutex);
  gTries.erase(key);
}

}  // namespace mq::web
