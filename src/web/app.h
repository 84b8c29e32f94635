#pragma once
// Start-up pieces of the service: the working directories, the listen
// address and the route table.
#include <string>

#include "core/error.h"
#include "http/router.h"

namespace mq::web {

// Creates (0755, with parents) and probes the data, upload, themes and
// plugins directories, in that order. A directory that cannot be written
// gives "<dir> 不可写: <cause>".
Status ensureDirs();

// ":" + PORT, else ":" + MOONQUILL_PORT, else ":16868".
std::string listenAddress();

// The router with every route whose handler exists.
http::Router buildMux();

// The whole start-up sequence; returns the process exit status.
int runService(int argc, char** argv);

}  // namespace mq::web
