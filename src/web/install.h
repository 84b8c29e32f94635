#pragma once
// The first-run installation wizard: one page and one form post that
// choose the database, create the schema, seed the settings, create the
// first super administrator, write config.json and then switch the running
// process to installed by publishing new services.
//
// Order: the database is opened and probed outside any lock (a MySQL host
// that accepts but never answers fails the attempt within kProbeLimit, and
// the stuck probe does not hold up the next attempt); then, one
// installation at a time, schema, settings, administrator, config.json;
// only when the file is saved are the new services published. A failure
// before that leaves the process uninstalled and says so.
//
// A MySQL database that already holds an administrator was installed by
// another instance: the wizard refuses with 409 kAlreadyInstalledMsg and
// changes nothing (that instance's config.json is what joins this one).
#include <chrono>
#include <string_view>

#include "web/context.h"

namespace mq::web {

// The project's own cloud endpoint (store, updates, donation picture).
inline constexpr const char* kDefaultCloud = "https://cloud.moonquill.org";
// How long the wizard waits for a database to answer.
inline constexpr std::chrono::seconds kProbeLimit{8};
inline constexpr std::string_view kAlreadyInstalledMsg =
    "该数据库已由另一个实例安装。要让本实例加入同一站点，请把已安装实例数据目录中的 config.json 复制到本实例的数据目录后重启本程序，不要重复安装";

Done InstallPage(Ctx& c);
Done InstallSubmit(Ctx& c);

// For an instance that started before another instance sharing its data
// folder finished the wizard: reads config.json again — at once when the
// file changed since it was last read (one stat per call), otherwise at
// most once a second whatever the request rate — and, when it now says
// installed, opens that database and switches this process to installed
// exactly as the wizard's end does. Answers whether this process is
// installed afterwards. A file that names an unreachable database is
// logged and tried again a second later. Off until AllowJoiningInstalledSite() (the service turns
// it on; in-process tests keep their own configuration).
bool JoinInstalledSite();
void AllowJoiningInstalledSite();

}  // namespace mq::web
