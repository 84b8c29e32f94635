#pragma once
// One SpiderMonkey context bound to one app. Made, used and destroyed on
// the app's worker thread only (worker.h); nothing here is thread-safe
// except what CallGate says.
//
// The context has its own promise job queue: jobs run after each call
// inside the call's budget, and jobs left by a call that was terminated
// are dropped, never run by the next call. WebAssembly is off. The only
// global the service adds is `nyx` (nyx.cpp).
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app.h"
#include "apps/gate.h"
#include "apps/js.h"
#include "core/error.h"
#include "core/value.h"

namespace mq::apps {

class PromiseJobs;

class Runtime {
 public:
  // Makes the context on the calling thread with the given native stack
  // quota, then installs `nyx`.
  static Result<std::unique_ptr<Runtime>> create(std::shared_ptr<const AppSpec> spec, CallGate& gate,
                                                 size_t stackQuota);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  JSContext* cx() const { return cx_; }
  JSObject* global() const { return global_; }
  const AppSpec& spec() const { return *spec_; }
  CallGate& gate() const { return gate_; }

  // Runs the entry script of the app folder.
  Status loadEntry();
  bool hasFn(std::string_view name);
  // Calls the global function `name` with `this` undefined, runs the promise
  // jobs it left, and settles a returned promise (a pending or rejected one
  // is an error). When `firstAfter` is given and the first argument was an
  // object, it receives that object as the handler left it, so a handler
  // may change a value in place and return nothing: with After::Always
  // whatever the handler returned, with After::IfNoResult only when its
  // result converts to null, which spares converting the object back when
  // the result replaces it anyway.
  enum class After { IfNoResult, Always };
  Result<Value> callFn(std::string_view name, std::span<const Value> args, Value* firstAfter = nullptr,
                       After when = After::IfNoResult);
  // Runs a script text (for tests and the entry script).
  Result<Value> eval(std::string_view code, std::string_view file);

  // The error for a JS call that returned false: its exception's text, or
  // the stop reason when the call was terminated. Clears the exception.
  Error takeError();
  // After every call: drop promise jobs still queued (a terminated call's)
  // and any pending exception.
  void afterCall();

  // Registration state (nyx.cpp). `regs` is set while the app loads and
  // refused once it is registered.
  Registrations* regs = nullptr;
  bool sealed = false;
  uint64_t fnSeq = 0;
  // The request a route or page handler is serving (its ctx object).
  std::optional<Value> cur;
  // How deep in event deliveries the running call is (emit storms).
  int eventDepth = 0;

 private:
  Runtime(std::shared_ptr<const AppSpec> spec, CallGate& gate);
  Status runJobs();

  std::shared_ptr<const AppSpec> spec_;
  CallGate& gate_;
  JSContext* cx_ = nullptr;
  std::unique_ptr<PromiseJobs> jobs_;
  JS::PersistentRootedObject global_;
  std::optional<JSAutoRealm> realm_;
};

// Installs the `nyx` object into the runtime's global (nyx.cpp).
Status installAPI(Runtime& rt);

}  // namespace mq::apps
