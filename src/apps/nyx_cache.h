#pragma once
// The app cache behind nyx.cache (nyx_cache.cpp): limits, and the clean-up
// the registry calls when an app goes. Thread-safe.
#include <cstddef>
#include <string_view>

namespace mq::apps {

// Bytes one app may keep in the cache (JSON size of keys and values plus a
// fixed overhead per entry).
inline constexpr size_t kCacheBytesPerApp = size_t{4} << 20;
// bcrypt costs nyx.crypto.verify accepts; others are refused, not checked.
inline constexpr int kMinBcryptCost = 4;
inline constexpr int kMaxBcryptCost = 14;

// Drops every cache entry of the app.
void dropCache(std::string_view slug);
// Bytes the app's entries take now.
size_t cacheBytes(std::string_view slug);

}  // namespace mq::apps
