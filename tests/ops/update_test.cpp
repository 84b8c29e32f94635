// Self-update pieces that need no running service: versions, the address
// rule for outside services, the program check, the version probe and the
// clean-up of files a crash left behind.
#include "ops/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/random.h"
#include "ops/fetch.h"
#include "support/elf.h"

namespace mq::ops {
namespace {
namespace fs = std::filesystem;

// Each test gets a fresh scratch folder under the system temp directory, named with six random hex
// characters so that runs do not collide, and TearDown removes it whole.
class UpdateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mq_update_" + RandomHex(6));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writes the bytes in binary mode and then sets the permission bits. The default owner_all
  // leaves the file executable, which the version probe needs in order to run the shell scripts
  // written here.
  std::string write(const std::string& name, const std::string& bytes, fs::perms mode = fs::perms::owner_all) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    fs::permissions(p, mode);
    return p.string();
  }
  fs::path dir_;
};

// Reads a whole file as raw bytes through stream-buffer iterators. It copies the running test
// binary from /proc/self/exe as a known-good x86_64 executable.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


TEST(Versions, FormatAndNumericOrder) {
  // One to four dot-separated digit groups pass, leading zeros included. Five groups, empty
  // groups, a prefix or suffix, surrounding whitespace, an embedded newline and a 33-character
  // string fail.
  for (const char* good : {"2", "2.1", "2.1.3", "2.1.3.4", "10.0.0", "0001.2"}) EXPECT_TRUE(validVersion(good)) << good;
  for (const char* bad : {"", "2.", ".2", "2..1", "2.1.3.4.5", "v2.1", "2.1-beta", "2.1.3\n[INFO] x", " 2.1", "2,1",
                          "123456789012345678901234567890123"})
    EXPECT_FALSE(validVersion(bad)) << bad;
  struct Case {
    const char *a, *b;
    int want;
  };
  // Each case expects the sign of a compared with b. Parts compare as numbers (10 beats 9),
  // trailing zero parts and leading zeros count as equal, and a twenty-digit part still ranks
  // above 9.
  for (auto [a, b, want] : {Case{"2.1.10", "2.1.9", 1}, Case{"2.2", "2.1.3", 1}, Case{"2.1.3", "2.1.3", 0},
                            Case{"2.1.3.0", "2.1.3", 0}, Case{"2.1", "2.1.3", -1}, Case{"02.1.3", "2.1.3", 0},
                            Case{"3.0.0", "2.1.3", 1}, Case{"99999999999999999999", "9", 1}})
    EXPECT_EQ(compareVersions(a, b), want) << a << " vs " << b;
}

TEST(ServiceAddress, HttpsOrLoopbackOnly) {
  for (const char* ok : {"https://cloud.example.com/update", "http://127.0.0.1:8080/u", "http://127.9.9.9/",
                         "http://[::1]:9/x", "http://localhost/x", "HTTPS://Cloud.Example.com"})
    EXPECT_TRUE(checkServiceURL(ok)) << ok;
  for (const char* bad : {"http://cloud.example.com/update", "http://10.0.0.1/", "http://127.0.0.1.example.com/",
                          "file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://localhost/", " https://x.example",
                          "https://x.example/\nx", "cloud.example.com", ""})
    EXPECT_FALSE(checkServiceURL(bad)) << bad;
}

TEST_F(UpdateFiles, ProgramCheckNeedsACompleteX8664Executable) {
  const std::string real = readAll("/proc/self/exe");
  ASSERT_GT(real.size(), 4096u);
  EXPECT_TRUE(validLinuxAMD64ELF(write("real", real)));

  // Keeps the first keep bytes of the real binary and overwrites bytes at one 64-bit ELF header
  // offset (4 class, 16 object type, 18 machine, 56 program-header count), so each case breaks one
  // field while the rest stays genuine.
  auto patched = [&](size_t at, std::string bytes, size_t keep = 64) {
    std::string h = real.substr(0, keep);
    h.replace(at, bytes.size(), bytes);
    return h;
  };
  const std::string incomplete = "下载文件不是完整的 x86_64 Linux 可执行程序";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // The truncated case stops one byte short of the end of the loadable segments as loadableEnd
  // computes it. The two padded cases add 4096 zero bytes so that size alone cannot cause the
  // refusal.
  const Case cases[] = {
      {"truncated", real.substr(0, mqtest::loadableEnd(real) - 1), incomplete},
      {"relocatable object", patched(16, std::string("\x01\x00", 2)) + std::string(4096, '\0'), incomplete},
      {"bare header", real.substr(0, 64), incomplete},
      {"no segments", patched(56, std::string("\x00\x00", 2)) + std::string(4096, '\0'), incomplete},
      {"32-bit", patched(4, "\x01"), "下载文件不是 64 位 ELF"},
      {"ARM64", patched(18, std::string("\xb7\x00", 2)), "下载文件不是 x86_64 架构的 ELF"},
      {"zip", std::string("PK\x03\x04", 4) + std::string(200, 'z'), "下载文件不是 ELF 程序（云端是否误传了压缩包？）"},
      {"tiny", "\x7f" "ELF\x02", "下载文件过小，不是有效的程序文件"},
  };
  for (const auto& c : cases) {
    auto r = validLinuxAMD64ELF(write("cand", c.bytes));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

TEST_F(UpdateFiles, VersionProbeRunsTheCandidateWithATimeLimit) {
  const std::string says = write("says", "#!/bin/sh\necho 'moonquill 9.9.9 (commit x)'\n");
  // The probe passes only when the script exits zero and prints the wanted version as a whole
  // token. A prefix, a nonzero exit, a signal or a missing file all fail, and a hang is cut off by
  // the time limit.
  EXPECT_TRUE(probeVersion(says, "9.9.9"));
  EXPECT_FALSE(probeVersion(says, "9.9.8"));
  EXPECT_FALSE(probeVersion(says, "9.9"));  // a prefix of the version is not the version
  EXPECT_FALSE(probeVersion(write("fails", "#!/bin/sh\necho 'moonquill 9.9.9'\nexit 1\n"), "9.9.9"));
  EXPECT_FALSE(probeVersion(write("crashes", "#!/bin/sh\nkill -SEGV $$\n"), "9.9.9"));
  const auto t0 = std::chrono::steady_clock::now();
  auto hung = probeVersion(write("hangs", "#!/bin/sh\nexec sleep 30\n"), "9.9.9", std::chrono::seconds(1));
  EXPECT_FALSE(hung);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(probeVersion((dir_ / "missing").string(), "9.9.9"));
}

TEST_F(UpdateFiles, StaleTemporaryFilesGoAtStartOthersStay) {
  const std::string exe = write("moonquill", "x");
  const std::string oldUpdate = write(".moonquill-update-123.tmp", "x");
  const std::string oldBackup = write(".moonquill-backup-456.tmp", "x");
  const std::string fresh = write(".moonquill-update-789.tmp", "x");
  const std::string other = write(".moonquill-update-1.keep", "x");
  // Files dated two hours back are stale against the 15-minute limit. Only those that match the
  // update or backup temporary pattern are removed, while a fresh one, one with another suffix and
  // the executable stay.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (const auto& p : {oldUpdate, oldBackup, other}) fs::last_write_time(p, old);
  removeStaleFiles(exe, std::chrono::minutes(15));
  EXPECT_FALSE(fs::exists(oldUpdate));
  EXPECT_FALSE(fs::exists(oldBackup));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(exe));
}

TEST(UpdateInfo, PackageForThisPlatformAndWrongTypes) {
  // Only the linux-amd64 entry is chosen, and its url and sha256 form the package pair.
  auto doc = parseJSON(R"({"version":"3.0.0","notes":"n","download":"https://a/x","sha256":"AB",
                          "packages":{"linux-arm64":{"url":"https://a/arm"},"linux-amd64":{"url":"https://a/amd","sha256":"cd"}}})");
  ASSERT_TRUE(doc);
  UpdateInfo u = parseUpdateInfo(*doc);
  EXPECT_EQ(u.version, "3.0.0");
  ASSERT_TRUE(u.package);
  EXPECT_EQ(u.package->first, "https://a/amd");
  EXPECT_EQ(u.package->second, "cd");
  // A number where the version text belongs leaves the version empty instead of failing, and an
  // entry for another platform gives no package.
  auto odd = parseJSON(R"({"version":3,"packages":{"linux-arm64":{}}})");
  ASSERT_TRUE(odd);
  UpdateInfo v = parseUpdateInfo(*odd);
  EXPECT_EQ(v.version, "");
  EXPECT_FALSE(v.package);
}

}  // namespace
}  // namespace mq::ops
