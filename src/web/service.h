#pragma once
// The process entry: the command line, serving until a stop signal, and
// the monitoring endpoint.
//
// Stopping: SIGTERM and SIGINT are blocked in every thread from the start
// and taken by the main thread with sigwait, so no handler code runs in
// signal context. On the first one the server stops accepting, answers the
// requests it has read (at most kStopDeadline), the AI patrol stops, the
// database is made complete and closed, and the process exits 0.
// SIGUSR1 is taken the same way but acts only when a self-update asked
// for a restart (ops/update.h): the same stop, then the new program is
// executed in place of this one.
#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "http/router.h"
#include "http/server.h"
#include "web/context.h"

namespace mq::web {

inline constexpr std::chrono::seconds kStopDeadline{10};

// Parses the command line and runs the command; returns the exit status
// (2 for a usage error).
int runMain(int argc, char** argv);

// Blocks the stop signals in the calling thread and in every thread it
// starts afterwards. Call before any thread exists.
void blockStopSignals();

// Binds `listen`, serves, waits for a stop signal, drains and returns. An
// error when the address cannot be bound.
// `listening` is called once the socket is bound, with the port it got (the
// one asked for, or the system's choice for port 0).
Status serveUntilStopped(http::Server& server, const std::string& listen,
                         const std::function<void(int port)>& listening = {});

// Wraps the request pipeline: answers GET /metrics itself (before the
// installation gate, plugin middleware and CSRF, none of which concern a
// scraper) and counts every other request.
http::Handler instrument(http::Handler pipeline);

// Loopback peer and loopback client (after the trusted-proxy rule), or the
// "metrics_token" setting of `svc` sent as "Authorization: Bearer <token>"
// (compared in constant time). A token that cannot be read is Unavailable:
// the scraper is told to come back, not that it is refused. Exposed for
// tests.
Outcome<bool> metricsAllowed(const http::Request& req, const Services& svc);

// Makes the database file complete on its own and closes it; called once
// the server has stopped. A failure is logged, not fatal.
void closeDatabase();

}  // namespace mq::web
