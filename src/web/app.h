#pragma once
// Start-up pieces of the service: the working directories, the listen
// address and the route table.
#include <string>

#include "core/error.h"
#include "core/identity.h"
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

// What the start-up lines show for a listen address: "localhost:16868"
// for ":16868", the address itself otherwise.
std::string browseAddress(const std::string& listen);

// The whole start-up sequence, serving on `listen` until a stop signal;
// returns the process exit status. `trusted`: this instance's trusted
// proxies (Services::trustedProxies).
int runService(const std::string& listen, const TrustedProxies& trusted = TrustedProxies());

}  // namespace mq::web
