#pragma once
// Zip archives built by tests with exactly the entries they name (names
// stored as given, so hostile names reach the reader unchanged).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/random.h"
#include "support/forms.h"

namespace mqtest {

struct ZipEntry {
  enum Kind { File, Folder, Link };
  std::string name;
  std::string_view data;  // must outlive makeZip
  Kind kind = File;
};

// The archive's bytes; `scratch` is a folder it is built in (and removed from).
inline std::string makeZip(const std::vector<ZipEntry>& entries, const std::filesystem::path& scratch) {
  std::filesystem::path file = scratch / ("pkg_" + mq::RandomHex(6) + ".zip");
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  if (!z) return {};
  for (const auto& e : entries) {
    if (e.kind == ZipEntry::Folder) {
      EXPECT_GE(zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0) << e.name;
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    if (e.kind == ZipEntry::Link)
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
  }
  EXPECT_EQ(zip_close(z), 0);
  std::string bytes = readFile(file);
  std::filesystem::remove(file);
  return bytes;
}

}  // namespace mqtest
