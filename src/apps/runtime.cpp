#include "apps/runtime.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <chrono>

#include <fmt/format.h>

#include "apps/convert.h"
#include "core/utf8.h"

namespace mq::apps {
namespace {

JSContext* gParent = nullptr;
std::once_flag gEngineOnce;
std::atomic<int> gLiveContexts{0};

// SpiderMonkey's own static locks must not be destroyed while its helper
// threads hold them: shut the engine down before the library's destructors
// run, when every worker context is already gone.
void shutDownEngine() {
  // Workers end their contexts on their own threads: an unload that has
  // just returned may still be finishing one.
  for (int i = 0; i < 300 && gLiveContexts.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!gParent || gLiveContexts.load() != 0) return;
  JS_DestroyContext(gParent);
  gParent = nullptr;
  JS_ShutDown();
}

#if defined(__SANITIZE_ADDRESS__)
// SpiderMonkey is not built with the sanitizer, and its teardown at exit
// crashes under the sanitizer's allocator. Sanitizer builds keep the engine
// until the process ends and leave its allocations out of the leak report.
constexpr bool kShutDownAtExit = false;
#else
constexpr bool kShutDownAtExit = true;
#endif

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libmozjs-102.so\n"; }
#endif

namespace {

// Largest entry script read; scripts are small programs, not data.
constexpr size_t kMaxScriptBytes = size_t{4} << 20;

bool interruptCallback(JSContext* cx) {
  auto* rt = static_cast<Runtime*>(JS_GetContextPrivate(cx));
  if (!rt) return true;
  CallGate& g = rt->gate();
  uint64_t running = g.running.load();
  return running == 0 || g.kill.load() != running;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

}  // namespace

// Promise reactions of one context, run by the runtime itself after each
// call instead of SpiderMonkey's internal queue, so a terminated call's jobs
// can be dropped.
class PromiseJobs : public JS::JobQueue {
 public:
  explicit PromiseJobs(JSContext* cx) : queue_(cx, JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>()) {}

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!queue_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }
  void runJobs(JSContext*) override {}  // only the debugger calls this; we have none
  bool empty() const override { return queue_.empty(); }
  void clear() { queue_.clear(); }

  // Runs jobs until none is left; false when one was terminated (the
  // remaining ones are dropped). A job that throws only ends that job.
  bool drain(JSContext* cx) {
    JS::RootedObject job(cx);
    JS::RootedValue rval(cx);
    for (size_t i = 0; i < queue_.length(); ++i) {
      job = queue_[i];
      if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &rval)) {
        if (!JS_IsExceptionPending(cx)) {
          queue_.clear();
          return false;
        }
        JS_ClearPendingException(cx);
      }
    }
    queue_.clear();
    return true;
  }

 private:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return nullptr; }
  JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> queue_;
};

void InitEngine() {
  std::call_once(gEngineOnce, [] {
    if (!JS_Init()) return;
    gParent = JS_NewContext(JS::DefaultHeapMaxBytes);
    if (gParent && !JS::InitSelfHostedCode(gParent)) {
      JS_DestroyContext(gParent);
      gParent = nullptr;
    }
    if (kShutDownAtExit) std::atexit(shutDownEngine);
  });
}

int LiveContexts() { return gLiveContexts.load(); }

Result<std::unique_ptr<Runtime>> Runtime::create(std::shared_ptr<const AppSpec> spec, CallGate& gate,
                                                 size_t stackQuota) {
  InitEngine();
  if (!gParent) return fail("脚本引擎初始化失败");
  std::unique_ptr<Runtime> rt(new Runtime(std::move(spec), gate));
  // The context's own cap bounds the GC heap; the worker's watchdog bounds
  // what grows outside it (array elements, string characters).
  uint32_t heap = static_cast<uint32_t>(std::min<size_t>(rt->spec_->memoryBytes, 0xFFFFFFFFu));
  rt->cx_ = JS_NewContext(heap, JS_GetRuntime(gParent));
  if (!rt->cx_) return fail("创建脚本上下文失败");
  ++gLiveContexts;
  JSContext* cx = rt->cx_;
  JS_SetContextPrivate(cx, rt.get());
  JS_SetNativeStackQuota(cx, stackQuota);
  JS::ContextOptionsRef(cx).setWasm(false).setAsmJS(false);
  if (!JS::InitSelfHostedCode(cx)) return fail("初始化脚本引擎失败");
  rt->jobs_ = std::make_unique<PromiseJobs>(cx);
  JS::SetJobQueue(cx, rt->jobs_.get());
  JS_AddInterruptCallback(cx, interruptCallback);

  JS::RealmOptions options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) return fail("创建脚本全局对象失败");
  rt->global_.init(cx, global);
  rt->realm_.emplace(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) return fail("初始化脚本标准对象失败");
  // Belt and braces: no compiler of foreign code in an app's realm.
  JS_DeleteProperty(cx, global, "WebAssembly");
  if (auto s = installAPI(*rt); !s) return std::unexpected(s.error());
  return rt;
}

Runtime::Runtime(std::shared_ptr<const AppSpec> spec, CallGate& gate) : spec_(std::move(spec)), gate_(gate) {}

Runtime::~Runtime() {
  if (!cx_) return;
  JS_SetContextPrivate(cx_, nullptr);
  realm_.reset();
  global_.reset();
  jobs_.reset();
  JS_DestroyContext(cx_);
  --gLiveContexts;
}

Error Runtime::takeError() {
  JSContext* cx = cx_;
  if (!JS_IsExceptionPending(cx)) {
    switch (static_cast<StopReason>(gate_.reason.load())) {
      case StopReason::Memory: return Error(kMemoryMessage);
      case StopReason::Closed: return Error(kClosedMessage);
      default: return Error(kDeadlineMessage);
    }
  }
  JS::RootedValue exc(cx);
  bool got = JS_GetPendingException(cx, &exc);
  JS_ClearPendingException(cx);
  if (!got) return Error("脚本错误");
  JS::RootedString text(cx, JS::ToString(cx, exc));
  if (!text) {
    JS_ClearPendingException(cx);
    return Error("脚本错误");
  }
  auto s = stringText(cx, text);
  if (!s) return Error("脚本错误");
  return Error(std::string(firstRunes(*s, 2000)));
}

void Runtime::afterCall() {
  if (jobs_) jobs_->clear();
  if (cx_) JS_ClearPendingException(cx_);
}

Status Runtime::runJobs() {
  if (jobs_->empty()) return {};
  if (!jobs_->drain(cx_)) return std::unexpected(takeError());
  return {};
}

Result<Value> Runtime::eval(std::string_view code, std::string_view file) {
  std::string clean = isValidUTF8(code) ? std::string(code) : toValidUTF8(code);
  std::string name(file);
  JS::CompileOptions opts(cx_);
  opts.setFileAndLine(name.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx_, clean.data(), clean.size(), JS::SourceOwnership::Borrowed)) return std::unexpected(takeError());
  JS::RootedValue rval(cx_);
  if (!JS::Evaluate(cx_, opts, src, &rval)) return std::unexpected(takeError());
  if (auto s = runJobs(); !s) return std::unexpected(s.error());
  return toHost(cx_, rval);
}

Status Runtime::loadEntry() {
  if (spec_->entry.empty()) return fail("runtime.entry 缺失或非法（不允许绝对路径与 .. 穿越）");
  std::string path = spec_->dir + "/" + spec_->entry;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("读取入口脚本失败: 无法打开 " + spec_->entry, Error("无法打开 " + spec_->entry));
  std::string text;
  text.resize(kMaxScriptBytes + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxScriptBytes) return fail("读取入口脚本失败: 脚本超过 4 MiB", Error("脚本超过 4 MiB"));
  auto r = eval(text, spec_->entry);
  if (!r) return fail("执行入口脚本失败: " + r.error().message(), r.error());
  return {};
}

bool Runtime::hasFn(std::string_view name) {
  JS::RootedId id(cx_);
  JS::RootedValue v(cx_);
  JS::RootedObject g(cx_, global_);
  if (!keyOf(cx_, name, &id) || !JS_GetPropertyById(cx_, g, id, &v)) {
    JS_ClearPendingException(cx_);
    return false;
  }
  return v.isObject() && JS::IsCallable(&v.toObject());
}

Result<Value> Runtime::callFn(std::string_view name, std::span<const Value> args, Value* firstAfter, After when) {
  JSContext* cx = cx_;
  JS::RootedId id(cx);
  JS::RootedValue fn(cx);
  JS::RootedObject g(cx, global_);
  if (!keyOf(cx, name, &id) || !JS_GetPropertyById(cx, g, id, &fn)) return std::unexpected(takeError());
  if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) return fail(fmt::format("插件未定义函数 {}", name));
  JS::RootedValueVector argv(cx);
  JS::RootedValue arg(cx);
  for (const Value& a : args) {
    if (!toScript(cx, a, &arg)) return std::unexpected(takeError());
    if (!argv.append(arg)) return fail("内存不足");
  }
  JS::RootedValue rval(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, argv, &rval)) return std::unexpected(takeError());
  if (auto s = runJobs(); !s) return std::unexpected(s.error());
  if (rval.isObject()) {
    JS::RootedObject obj(cx, &rval.toObject());
    if (JS::IsPromiseObject(obj)) {
      switch (JS::GetPromiseState(obj)) {
        case JS::PromiseState::Pending: return fail("处理函数返回的 Promise 没有完成");
        case JS::PromiseState::Rejected: {
          JS::RootedValue reason(cx, JS::GetPromiseResult(obj));
          JS_SetPendingException(cx, reason);
          return std::unexpected(takeError());
        }
        case JS::PromiseState::Fulfilled: rval = JS::GetPromiseResult(obj); break;
      }
    }
  }
  auto out = toHost(cx, rval);
  if (!out && JS_IsExceptionPending(cx)) return std::unexpected(takeError());
  if (firstAfter && !argv.empty() && argv[0].isObject() && (when == After::Always || (out && out->isNull()))) {
    auto after = toHost(cx, argv[0]);
    if (!after) return std::unexpected(after.error());
    *firstAfter = std::move(*after);
  }
  return out;
}

}  // namespace mq::apps
