/*
 * Runs the legacy import from the command line. It first reads the arguments after argv[1], then
 * takes fixed steps in order: load the configuration, prepare the directories, check that the site
 * is installed, connect, and upgrade the schema. Only then does it hand the file to Run against
 * the site's own target. A failing step logs its error and returns 1 before any later step runs.
 * The database is closed right after the import, whatever the outcome, and the summary is logged
 * only when the import succeeded.
 */
#include "migrate/command.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/log.h"
#include "db/schema.h"
#include "migrate/importer.h"

namespace mq::migrate {

int runCommand(int argc, char** argv, const std::function<Status()>& prepareDirs) {
  config().Load();
  std::string file, uploads;
  bool dry = false;
  // Arguments start at index 2 because argv[1] is the subcommand. The first bare argument is the
  // data file and later bare arguments are ignored, so "migrate a.db b.db" imports only a.db.
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-dry" || a == "--dry" || a == "-dry-run") {
      dry = true;
    } else if (a == "-uploads" || a == "--uploads") {
      // A trailing -uploads with no value is dropped without a message and leaves uploads empty.
      if (i + 1 < argc) uploads = argv[++i];
    } else if (file.empty()) {
      file = a;
    }
  }
  if (file.empty()) {
    // Falls back to a fixed program name when argv[0] is missing, so the usage text always has one
    // to print.
    const char* self = argc > 0 && argv[0] ? argv[0] : "moonquill";
    std::fprintf(stderr,
                 "用法: %s migrate <旧版数据文件> [-uploads 旧版 uploads 目录] [-dry]\n"
                 "支持旧版 SQLite 的 data.db 与 MySQL 导出的 .sql（自动识别）\n"
                 "示例: %s migrate /www/wwwroot/old/data.db -uploads /www/wwwroot/old/uploads\n"
                 "也可以在后台「数据迁移」页面上传数据库文件完成迁移\n",
                 self, self);
    return 1;
  }
  if (auto s = prepareDirs(); !s) {
    logPlain("目录初始化失败: {}", s.error().message());
    return 1;
  }
  // Refuses before connecting, so the import never runs against a database the install wizard has
  // not set up.
  if (!isInstalled()) {
    logPlain("新版尚未完成安装：请先启动服务并访问 /install 完成安装向导，再执行数据迁移");
    return 1;
  }
  if (auto s = db::Connect(); !s) {
    logPlain("数据库连接失败: {}", s.error().message());
    return 1;
  }
  if (auto s = db::Migrate(); !s) {
    logPlain("数据库迁移失败: {}", s.error().message());
    return 1;
  }

  logPlain("开始从旧版迁移数据：{}", file);
  // siteTarget() is called after Connect and Migrate, so it captures the connection just opened.
  Outcome out = Run(file, uploads, dry, siteTarget());
  (void)db::closeCurrent();
  if (!out.status) {
    logPlain("旧版数据迁移失败: {}", out.status.error().message());
    return 1;
  }
  const Stats& s = out.stats;
  std::string_view prefix = dry ? "[试运行] " : "";
  logPlain("{}迁移结果：帖子 {}、点赞补齐 {}、媒体 {}、评论 {}、话题 {}、公告 {}、用户 {}、管理员 {}、封禁 {}、举报 {}", prefix,
           s.Posts, s.Likes, s.Media, s.Comments, s.Topics, s.Notices, s.Users, s.Admins, s.Bans, s.Reports);
  // The breakdown line appears only when at least one of its three counters is non-zero.
  if (s.Skipped > 0 || s.Missing > 0 || s.NoPostRef > 0)
    logPlain("{}其中：跳过已存在记录 {} 条、媒体文件缺失 {} 个、关联帖子不存在的记录 {} 条", prefix, s.Skipped, s.Missing,
             s.NoPostRef);
  if (dry) logPlain("这是试运行，未写入任何数据；去掉 -dry 参数即可正式执行");
  else logPlain("迁移完成，重启服务后即可在新版看到数据");
  return 0;
}

}  // namespace mq::migrate
