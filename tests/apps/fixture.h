#pragma once
// App folders written by the tests: one temporary plugins root per fixture,
// one folder per app with its entry script "main.js".
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "apps/app.h"
#include "apps/registry.h"
#include "apps/runtime.h"

namespace mq::apps::testing {

class AppFolders {
 public:
  AppFolders() {
    char tmpl[] = "/tmp/mq-apps-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~AppFolders() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Writes `script` as the entry of app `slug` and returns its spec.
  AppSpec write(const std::string& slug, const std::string& script, int timeoutMs = 1500) {
    auto dir = root_ / slug;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "main.js") << script;
    AppSpec s;
    s.name = "test/" + slug;
    s.slug = slug;
    s.folder = slug;
    s.dir = dir.string();
    s.entry = "main.js";
    s.version = "1.0.0";
    s.timeoutMs = timeoutMs;
    return s;
  }
  void file(const std::string& rel, const std::string& content) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Unloads every loaded app (tests share the process-wide registry).
inline void unloadAll() { UnloadAll(); }

// The engine's parent context is made on the main thread, as the service
// does at start, before any test loads an app from another thread.
// (Not in sanitizer builds, where the engine cannot end cleanly and the
// tests that start it do not run.)
#if !defined(__SANITIZE_ADDRESS__)
inline const bool kEngineStarted = (InitEngine(), true);
#endif

// Loads the app and fails the test when it does not load.
inline void mustLoad(const AppSpec& spec) {
  auto s = LoadApp(spec);
  ASSERT_TRUE(s) << s.error().message();
}

}  // namespace mq::apps::testing
