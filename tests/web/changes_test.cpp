// The change watcher's comparison of counters: what counts as a move, and
// that reactions run for moved names only.
#include "web/changes.h"

#include <gtest/gtest.h>

using mq::web::ChangeWatcher;
using Counters = std::map<std::string, int64_t>;
using Names = std::vector<std::string>;

TEST(ChangeWatcher, ReactsToCountersThatGrewAndNothingElse) {
  Names ran;
  ChangeWatcher w(nullptr, {{"settings", [&] { ran.push_back("settings"); }},
                            {"plugins", [&] { ran.push_back("plugins"); }}});
  struct Step {
    Counters now;
    Names moved;
  };
  const Step steps[] = {
      {{{"settings", 3}, {"plugins", 0}}, {}},              // the first reading only records
      {{{"settings", 3}}, {}},                              // unchanged
      {{{"settings", 4}, {"plugins", 0}}, {"settings"}},    // grew
      {{{"settings", 3}}, {}},                              // a slower reader's older number
      {{{"settings", 4}, {"plugins", 1}}, {"plugins"}},     // a name read as 0 before, now bumped
      {{{"content", 7}}, {"content"}},                      // a row that appeared: moved, no reaction
      {{{"content", 7}, {"settings", 5}, {"plugins", 2}}, {"plugins", "settings"}},
  };
  for (size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(w.observe(steps[i].now), steps[i].moved) << "step " << i;
  EXPECT_EQ(ran, (Names{"settings", "plugins", "plugins", "settings"}));
}
