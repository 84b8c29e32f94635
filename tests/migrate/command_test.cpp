// The migrate command, driven through the real executable.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "migrate/legacy_fixture.h"

namespace mq::migrate {
namespace {

namespace fs = std::filesystem;

std::string binary() {
  // A non-empty MQ_BIN overrides the executable path; otherwise the path comes from MQ_BINARY_DIR,
  // fixed at build time.
  const char* b = std::getenv("MQ_BIN");
  return b && *b ? b : std::string(MQ_BINARY_DIR) + "/moonquill";
}

// Exit code and combined output of one run; status stays -1 if the command could not start or did
// not exit normally.
struct Ran {
  int status = -1;
  std::string output;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    legacyFile = dirs.root / "old" / "data.db";
    // makeLegacySqlite returns an empty string on success and an error text otherwise.
    ASSERT_EQ(::mq::testing::makeLegacySqlite(legacyFile), "");
  }
  void install() {
    ::mq::testing::writeFile(dirs.data / "config.json",
                             "{\"installed\":true,\"db_type\":\"sqlite\",\"secret\":\"" + std::string(64, 'a') + "\"}");
  }
  Ran run(const std::string& args) {
    // Runs from the test root with the data and upload folders passed through the environment;
    // 2>&1 merges stderr, so messages on either stream are captured.
    std::string cmd = fmt::format("cd '{}' && MOONQUILL_DATA_DIR='{}' MOONQUILL_UPLOAD_DIR='{}' '{}' {} 2>&1",
                                  dirs.root.string(), dirs.data.string(), dirs.uploads.string(), binary(), args);
    Ran r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    // WEXITSTATUS has meaning only when the process exited; death by a signal is reported as -1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }

  ::mq::testing::LegacyDirs dirs;
  fs::path legacyFile;
};

TEST_F(CommandTest, UsageWithoutAFile) {
  // Options without a data file must print the usage and exit with 1; the usage lines hold the
  // executable path exactly as it was invoked.
  Ran r = run("migrate -dry -uploads");
  EXPECT_EQ(r.status, 1);
  std::string self = binary();
  EXPECT_NE(r.output.find("用法: " + self + " migrate <旧版数据文件> [-uploads 旧版 uploads 目录] [-dry]"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("示例: " + self + " migrate /www/wwwroot/old/data.db"), std::string::npos);
}

TEST_F(CommandTest, RefusesASiteNotInstalled) {
  Ran r = run("migrate '" + legacyFile.string() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("新版尚未完成安装：请先启动服务并访问 /install 完成安装向导，再执行数据迁移"), std::string::npos)
      << r.output;
  // No database file may be created while the site is not installed.
  EXPECT_FALSE(fs::exists(dirs.data / "moonquill.db"));
}

TEST_F(CommandTest, DryRunThenRealRunThenEverythingSkipped) {
  install();
  std::string file = "'" + legacyFile.string() + "'";
  // A dry run reports the counts a real run would write, and exits 0.
  Ran dry = run("migrate " + file + " -dry");
  ASSERT_EQ(dry.status, 0) << dry.output;
  EXPECT_NE(dry.output.find("开始从旧版迁移数据：" + legacyFile.string()), std::string::npos);
  EXPECT_NE(dry.output.find("[试运行] 迁移结果：帖子 3、点赞补齐 3、媒体 4、评论 2、话题 2、公告 1、用户 2、管理员 2、封禁 2、举报 1"),
            std::string::npos)
      << dry.output;
  EXPECT_NE(dry.output.find("[试运行] 其中：跳过已存在记录 0 条、媒体文件缺失 3 个、关联帖子不存在的记录 2 条"),
            std::string::npos);
  EXPECT_NE(dry.output.find("这是试运行，未写入任何数据；去掉 -dry 参数即可正式执行"), std::string::npos);

  // "--dry-run" after the file is not an option: the run is real.
  Ran real = run("migrate " + file + " --dry-run");
  ASSERT_EQ(real.status, 0) << real.output;
  EXPECT_NE(real.output.find(" 迁移结果：帖子 3、点赞补齐 3、媒体 4"), std::string::npos) << real.output;
  EXPECT_NE(real.output.find("迁移完成，重启服务后即可在新版看到数据"), std::string::npos);

  // -uploads is accepted before the file. Everything already imported is now skipped, and only
  // topics still count 2.
  Ran again = run("migrate -uploads '" + dirs.legacy.string() + "' " + file);
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("迁移结果：帖子 0、点赞补齐 0、媒体 0、评论 0、话题 2、公告 0、用户 0、管理员 0、封禁 0、举报 0"),
            std::string::npos)
      << again.output;
  EXPECT_NE(again.output.find("其中：跳过已存在记录 15 条"), std::string::npos);
}

TEST_F(CommandTest, RefusesTheDataFolderAsUploads) {
  install();
  Ran r = run("migrate '" + legacyFile.string() + "' -uploads '" + dirs.data.string() + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("旧版数据迁移失败: 旧版 uploads 目录不能是本站的数据目录或上传目录"), std::string::npos)
      << r.output;
  // The refusal comes before anything is copied into the upload folder.
  EXPECT_FALSE(fs::exists(dirs.uploads / "legacy" / "config.json"));
}

}  // namespace
}  // namespace mq::migrate
