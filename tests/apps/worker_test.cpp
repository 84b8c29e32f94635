/*
 * Starts script workers with a time and memory budget, sends them work through Do, and checks the
 * returned values and error messages. Do runs a lambda against the worker's Runtime under a
 * deadline set by the caller. The helpers wrap Start and Do, and Closer closes a worker when its
 * test scope ends, even after a failed assertion. The tests expect calls on one worker to run one
 * after another, with later calls waiting in a bounded queue. They cover conversions in both
 * directions, thrown errors, promise settling, deadlines that stop only their own call, memory
 * limits, Close, and a full queue.
 */
#include "apps/worker.h"
#include "apps/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "fixture.h"

using namespace mq;
using namespace mq::apps;
using namespace std::chrono_literals;

namespace {

// Builds a spec whose name, slug and folder are all "w". On a failed Start it records a non-fatal
// expectation failure carrying the error message and returns nullptr, so the test goes on and
// later steps fail.
std::shared_ptr<Worker> startWorker(int timeoutMs = 1500, size_t memoryBytes = kDefaultMemoryBytes) {
  auto spec = std::make_shared<AppSpec>();
  spec->name = spec->slug = spec->folder = "w";
  spec->timeoutMs = timeoutMs;
  spec->memoryBytes = memoryBytes;
  auto w = Worker::Start(spec);
  // The error message is read only when w holds an error; on success the stream gets an empty
  // string.
  EXPECT_TRUE(w) << (w ? "" : w.error().message());
  return w ? *w : nullptr;
}

// The lambda captures the code by value, so it owns its text wherever Do runs it. budget is the
// caller's deadline for this one call, separate from the spec's timeoutMs.
Result<Value> run(Worker& w, std::string code, std::chrono::milliseconds budget = 1500ms) {
  return w.Do(budget, [code](Runtime& rt) { return rt.eval(code, "test.js"); });
}

// Calls a global script function by name; fn and args are captured by value for the same reason as
// in run.
Result<Value> call(Worker& w, std::string fn, List args = {}, std::chrono::milliseconds budget = 1500ms) {
  return w.Do(budget, [fn, args](Runtime& rt) { return rt.callFn(fn, args); });
}

// Closes the worker at scope exit. The null check covers a failed startWorker.
struct Closer {
  std::shared_ptr<Worker> w;
  ~Closer() {
    if (w) w->Close();
  }
};

}  // namespace

// Each case pairs a script expression with the JSON of the host value it converts to. The JSON
// keys come out sorted (a before b), and functions, symbols and array holes become null.
TEST(Worker, ScriptValuesBecomeHostValues) {
  auto w = startWorker();
  Closer c{w};
  struct Case {
    const char* code;
    const char* json;
  } cases[] = {
      {"3", "3"},
      {"2.5", "2.5"},
      {"2**53", "9007199254740992"},
      {"2**53 * 4", "36028797018963968"},  // beyond ±2^53: stays a double (checked below)
      {"-0", "0"},
      {"null", "null"},
      {"undefined", "null"},
      {"({b: [1, 'x', true], a: {c: null}})", R"({"a":{"c":null},"b":[1,"x",true]})"},
      {"'\\ud800x'", "\"\uFFFDx\""},          // unpaired surrogate
      {"'a\\u0000b'", "\"a\\u0000b\""},       // NUL inside a string survives
      {"({f() {}, s: Symbol('x')})", R"({"f":null,"s":null})"},
      {"({'键': '值'})", R"({"键":"值"})"},
      {"[ , 1]", "[null,1]"},
  };
  // ASSERT stops at the first failed conversion, because the JSON check would read an error value.
  for (auto& c : cases) {
    auto r = run(*w, c.code);
    ASSERT_TRUE(r) << c.code << ": " << r.error().message();
    EXPECT_EQ(toJSON(*r), c.json) << c.code;
  }
  // JSON cannot show whether a number is an int or a double, so the type is checked here. 2^53 =
  // 9007199254740992 becomes an int, while 2^55 stays a double.
  auto big = run(*w, "2**53 * 4");
  EXPECT_TRUE(big->isDouble());
  EXPECT_TRUE(run(*w, "2**53")->isInt());
}

// Each script builds a value the converter refuses: a self-reference, an array holding itself, 100
// nested objects, a length of 2^32-1, or 100001 keys. The exact message is compared.
TEST(Worker, ConversionsRefuseCyclesDepthAndHugeCounts) {
  auto w = startWorker();
  Closer c{w};
  struct Case {
    const char* code;
    const char* error;
  } cases[] = {
      {"var a = {}; a.self = a; a", "值中存在循环引用"},
      {"var b = [1]; b.push([b]); b", "值中存在循环引用"},
      {"var d = {}; for (var i = 0; i < 100; i++) d = {d}; d", "值嵌套过深"},
      {"var l = []; l.length = 4294967295; l", "值中元素过多"},
      {"var o = {}; for (var i = 0; i < 100001; i++) o['k' + i] = i; o", "值中元素过多"},
  };
  for (auto& c : cases) {
    auto r = run(*w, c.code);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().message(), c.error) << c.code;
  }
  // A shared (not cyclic) object converts twice.
  auto shared = run(*w, "var s = {v: 1}; ({a: s, b: s})");
  ASSERT_TRUE(shared);
  EXPECT_EQ(toJSON(*shared), R"({"a":{"v":1},"b":{"v":1}})");
}

TEST(Worker, HostValuesReachScriptsIntact) {
  auto w = startWorker();
  Closer c{w};
  // echo returns its argument unchanged so the round trip can be compared. kinds reports how each
  // host type looks inside the script.
  ASSERT_TRUE(run(*w, "function echo(v) { return v; } function kinds(v) { return typeof v.i + typeof v.m + v.l.length; }"));
  // This input holds a non-UTF-8 byte (0xff) in a value under a non-ASCII key, 2^60 (beyond a
  // double's exact range), and an Html value.
  Value in(Map{{"名字", Value("a\xff" "b")}, {"big", Value(static_cast<long long>(1) << 60)}, {"html", Value(Html{"<b>"})}});
  auto r = call(*w, "echo", {in});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(toJSON(*r), R"({"big":1152921504606846976,"html":"\u003cb\u003e","名字":"a�b"})");
  auto k = call(*w, "kinds", {Value(Map{{"i", Value(1)}, {"m", Value(Map{})}, {"l", Value(List{Value(1), Value(2)})}})});
  // A host int is a script number, an empty Map is an object, and a two-element List has length 2.
  EXPECT_EQ(k->asString(), "numberobject2");
}

TEST(Worker, MissingFunctionAndThrownErrors) {
  auto w = startWorker();
  Closer c{w};
  ASSERT_TRUE(run(*w, "function boom() { throw new Error('炸了'); } function str() { throw 'plain'; }"));
  // A missing function gives its own message with the name. A thrown Error gives "Error: " plus
  // its message, and a thrown string gives the string alone.
  EXPECT_EQ(call(*w, "nope").error().message(), "插件未定义函数 nope");
  EXPECT_EQ(call(*w, "boom").error().message(), "Error: 炸了");
  EXPECT_EQ(call(*w, "str").error().message(), "plain");
  // A C++ exception thrown inside the lambda is caught by Do and returned as an error carrying a
  // prefix and what().
  auto crash = w->Do(1500ms, [](Runtime&) -> Result<Value> { throw std::runtime_error("bad"); });
  EXPECT_EQ(crash.error().message(), "插件脚本异常: bad");
  // The runtime exposes no WebAssembly object.
  EXPECT_EQ(run(*w, "typeof WebAssembly")->asString(), "undefined");
  // Of these three globals only nyx exists; there is no console and no timer function.
  EXPECT_EQ(run(*w, "typeof nyx + typeof console + typeof setTimeout")->asString(), "objectundefinedundefined");
}

TEST(Worker, PromisesSettleWithinTheCall) {
  auto w = startWorker();
  Closer c{w};
  ASSERT_TRUE(run(*w, R"(
    async function ok() { await null; return {n: 1}; }
    async function rejects() { await null; throw new Error('no'); }
    function pending() { return new Promise(() => {}); }
    var order = [];
    function later() { Promise.resolve().then(() => order.push('job')); order.push('call'); return 1; }
    function seen() { return order.join(','); }
  )"));
  EXPECT_EQ(toJSON(*call(*w, "ok")), R"({"n":1})");
  EXPECT_EQ(call(*w, "rejects").error().message(), "Error: no");
  // A promise still pending when the call's jobs have run is an error; the call does not wait for
  // its deadline.
  EXPECT_EQ(call(*w, "pending").error().message(), "处理函数返回的 Promise 没有完成");
  // later queues a job and returns 1. The job runs before the call completes, so seen reports
  // "call,job".
  ASSERT_TRUE(call(*w, "later"));
  EXPECT_EQ(call(*w, "seen")->asString(), "call,job");
}

TEST(Worker, JobsOfATerminatedCallAreDropped) {
  auto w = startWorker();
  Closer c{w};
  ASSERT_TRUE(run(*w, R"(
    var leaked = 0;
    function spin() { Promise.resolve().then(() => { leaked = 1; }); for (;;) {} }
    function check() { return leaked; }
  )"));
  // spin queues a job and then never returns, so the 200ms deadline stops it.
  EXPECT_EQ(call(*w, "spin", {}, 200ms).error().message(), kDeadlineMessage);
  // The job queued by the stopped call was thrown away instead of running before or during the
  // next call, so leaked is still 0.
  EXPECT_EQ(call(*w, "check")->asInt(), 0);
}

// Every hostile script fails within its budget plus the grace period
// without growing the process past its memory budget, the worker serves
// the next call, and another worker is never held up.
TEST(Worker, HostileScriptsFailWithinBudget) {
  // Only w gets the 128 MiB limit. other is a separate worker that must keep answering while w is
  // busy.
  auto w = startWorker(1500, size_t{128} << 20);
  auto other = startWorker();
  Closer c1{w}, c2{other};
  ASSERT_TRUE(run(*other, "function quick() { return 'ok'; }"));
  // Each is the body of a handler function.
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"endless loop", "for (;;) {}"},
      {"1 GB array", "var a = []; for (var i = 0; i < 2 ** 27; i++) a.push(i, i, i, i); return a.length;"},
      {"array length 2^32-1", "var l = []; l.length = 4294967295; return l;"},
      {"catastrophic regex", "return /^(a+)+$/.test('a'.repeat(40) + 'b');"},
      {"deep recursion", "function r(n) { return r(n + 1) + 1; } return r(0);"},
      {"throw", "throw new Error('x');"},
      {"never-settling promise", "return new Promise(() => {});"},
      {"doubling string", "var s = 'x'; for (;;) s += s;"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pass redefines hostile in the same worker, so the last step of every pass also checks
    // that the worker survived the previous case.
    ASSERT_TRUE(run(*w, std::string("function hostile() {") + c.body + "}"));
    std::atomic<bool> done{false};
    // residentBytes comes from the test fixture; the process's size before the call is the
    // baseline for the peak check below.
    const size_t baseline = residentBytes();
    std::atomic<size_t> peak{baseline};
    // The probe calls the other worker about every 20ms with a 500ms deadline and records the
    // largest resident size seen. A failed probe call means the busy worker held up an unrelated
    // one.
    std::thread probe([&] {
      while (!done) {
        auto r = call(*other, "quick", {}, 500ms);
        EXPECT_TRUE(r) << (r ? "" : r.error().message());
        // Only this thread writes peak while it runs; the main thread reads it after join.
        peak = std::max(peak.load(), residentBytes());
        std::this_thread::sleep_for(20ms);
      }
    });
    auto start = Clock::now();
    auto r = call(*w, "hostile");
    auto elapsed = Clock::now() - start;
    done = true;
    probe.join();
    EXPECT_FALSE(r);
    // The limit is w's spec timeout of 1500ms plus kStopGrace, the time allowed for stopping a
    // runaway call.
    EXPECT_LT(elapsed, 1500ms + kStopGrace);
    // The process stays far below what the scripts ask for (4 GiB for the
    // array, without end for the string): the app's 128 MiB budget plus
    // what a busy machine lets grow between two watchdog samples.
    EXPECT_LT(peak.load(), baseline + (size_t{1} << 30));
    // After each failure the same worker must still evaluate ordinary code.
    auto next = run(*w, "1 + 1");
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->asInt(), 2);
  }
}

// A call that grows past the app's memory budget fails even when it is
// too short for the caller's samples to see it run.
TEST(Worker, ShortCallsGrowingPastTheMemoryBudgetFail) {
  // The memory budget here is 48 MiB.
  auto w = startWorker(1500, size_t{48} << 20);
  Closer c{w};
  // 12e6 doubles take 96,000,000 bytes (about 91.6 MiB), nearly twice the budget. Storing the
  // array in a global keeps it alive after grab returns. The call is too quick for a sampling
  // watchdog, so the failure must come from a check made when the call ends.
  ASSERT_TRUE(run(*w, "function grab() { globalThis.kept = new Float64Array(12e6).fill(1.5); return 1; }"));
  auto r = call(*w, "grab");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kMemoryMessage);
  // The global is cleared before the next evaluation so the worker can run under its budget again.
  auto next = run(*w, "kept = null; 1 + 1");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->asInt(), 2);
}

// A caller that gives up interrupts only its own call: the call running
// before it finishes normally, and its own queued call never runs.
TEST(Worker, DeadlinesHitOnlyTheirOwnCall) {
  auto w = startWorker();
  Closer c{w};
  ASSERT_TRUE(run(*w, R"(
    var ran = [];
    function busy(ms) { var end = Date.now() + ms; while (Date.now() < end) {} ran.push('busy'); return 'done'; }
    function mark() { ran.push('mark'); return 1; }
    function log() { return ran.join(','); }
  )"));
  // busy spins for 400ms on its own thread, well inside its 3000ms deadline.
  auto first = std::async(std::launch::async, [&] { return call(*w, "busy", {Value(400)}, 3000ms); });
  // The 50ms wait lets busy start before mark is queued behind it.
  std::this_thread::sleep_for(50ms);
  // mark's 100ms deadline runs out while it is still queued, so only mark fails.
  auto impatient = call(*w, "mark", {}, 100ms);
  EXPECT_EQ(impatient.error().message(), kDeadlineMessage);
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->asString(), "done");
  // Only busy appears in the log, so the abandoned mark never ran.
  EXPECT_EQ(call(*w, "log")->asString(), "busy");

  // A stop that arrives after the call it was meant for has finished does
  // not abort the next call.
  ASSERT_TRUE(run(*w, "function fast() { return 7; }"));
  for (int i = 0; i < 20; ++i) {
    // The deadline equals the call's own running time, so the stop lands around the end of the
    // call. Either result is allowed for q; only the following call must succeed.
    auto q = call(*w, "busy", {Value(30)}, 30ms);  // deadline near the end of the call
    auto n = call(*w, "fast");
    ASSERT_TRUE(n) << n.error().message();
  }
}

// No Closer here, because the test calls Close itself and then checks the state afterwards.
TEST(Worker, CloseRefusesInterruptsAndFailsQueuedCalls) {
  auto w = startWorker();
  ASSERT_TRUE(run(*w, "function spin() { for (;;) {} }"));
  // The first spin is running; the second, started 100ms later, waits in the queue behind it.
  auto running = std::async(std::launch::async, [&] { return call(*w, "spin", {}, 10000ms); });
  std::this_thread::sleep_for(100ms);
  auto queued = std::async(std::launch::async, [&] { return call(*w, "spin", {}, 10000ms); });
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  w->Close();
  // A second Close is expected to do nothing.
  w->Close();
  EXPECT_EQ(running.get().error().message(), kClosedMessage);
  EXPECT_EQ(queued.get().error().message(), kClosedMessage);
  // Close stops the running call and fails the queued one well before their 10s deadlines.
  EXPECT_LT(Clock::now() - start, 1000ms);
  EXPECT_TRUE(w->Closed());
  // Once closed, a new call fails at once with the closed message.
  EXPECT_EQ(call(*w, "spin").error().message(), kClosedMessage);
}

TEST(Worker, FullQueueMakesCallersWaitUntilTheirDeadline) {
  auto w = startWorker();
  Closer c{w};
  ASSERT_TRUE(run(*w, "function spin() { for (;;) {} }"));
  std::vector<std::future<Result<Value>>> calls;
  // One call runs and kQueueCapacity wait, which fills the queue.
  for (size_t i = 0; i < kQueueCapacity + 1; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return call(*w, "spin", {}, 600ms); }));
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  // With the queue full, this caller waits for a free slot until its 200ms deadline passes. It
  // does not fail at once.
  auto extra = call(*w, "spin", {}, 200ms);
  EXPECT_EQ(extra.error().message(), kDeadlineMessage);
  EXPECT_LT(Clock::now() - start, 1000ms);
  // Every call spins forever, so each one ends by its 600ms deadline, whether it was running or
  // queued.
  for (auto& f : calls) EXPECT_FALSE(f.get());
  // After all deadlines have passed, the worker serves a normal evaluation.
  EXPECT_EQ(run(*w, "3")->asInt(), 3);
}
