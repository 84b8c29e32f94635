/*
 * Keeps the process-wide Host behind a mutex and clamps an app's call budgets. currentHost returns
 * a copy, so callers can use its functions without holding the lock.
 */
#include "apps/app.h"

#include <algorithm>
#include <mutex>

namespace mq::apps {
namespace {

std::mutex gHostMu;
Host gHost;

}  // namespace

bool AppSpec::hasPermission(std::string_view perm) const {
  return std::find(permissions.begin(), permissions.end(), perm) != permissions.end();
}

std::chrono::milliseconds AppSpec::budget() const {
  // A timeout of 0 or below gives 1 ms.
  return std::chrono::milliseconds(std::clamp(timeoutMs, 1, 30000));
}

std::chrono::milliseconds AppSpec::setupBudget() const {
  return std::clamp(budget(), std::chrono::milliseconds(3000), std::chrono::milliseconds(5000));
}

void SetHost(Host host) {
  std::lock_guard lk(gHostMu);
  gHost = std::move(host);
}

Host currentHost() {
  std::lock_guard lk(gHostMu);
  return gHost;
}

}  // namespace mq::apps
