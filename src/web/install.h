#pragma once
// The first-run installation wizard: one page and one form post that
// choose the database, create the schema, seed the settings, create the
// first super administrator, write config.json and switch the running
// process to installed.
#include "http/request.h"
#include "http/response.h"

namespace mq::web {

// The project's own cloud endpoint (store, updates, donation picture).
inline constexpr const char* kDefaultCloud = "https://cloud.moonquill.org";

void InstallPage(http::Request& req, http::Response& res);
void InstallSubmit(http::Request& req, http::Response& res);

}  // namespace mq::web
