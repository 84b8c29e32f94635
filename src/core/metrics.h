#pragma once
// Process-wide counters for monitoring, written out in the Prometheus text
// format (version 0.0.4).
//
// Cheap on the hot path: every counter is a relaxed atomic; request counts
// live in a table per route pattern that is created when the route is
// registered (a lock only then, and at scrape time), so recording a request
// is an array index and a few atomic adds. Nothing here ever holds visitor
// data: labels are route patterns, status codes and fixed names.
//
// Thread-safe throughout.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mq::metrics {

// Counts for one route pattern.
class RouteStats;

// The stats of a route pattern (e.g. "GET /post/{id}"), created on first
// use; the pointer stays valid for the life of the process.
RouteStats* route(std::string_view pattern);
// The stats used for requests that matched no route (or were answered
// before routing).
RouteStats* unmatchedRoute();

// Records one answered request.
void recordRequest(RouteStats* route, int status, double seconds);

// Requests being handled now.
void requestStarted();
void requestFinished();

// Outside calls and byte counts, by fixed name.
enum class Counter {
  UploadBytes,        // bytes of pictures and videos stored
  AICalls,            // chat-completion calls made
  AIFailures,         // … that failed (transport, status or reply)
  MailSent,           // messages handed to the SMTP server
  MailFailures,       // … that failed
  AppCalls,           // calls into plugin apps (routes, hooks, jobs, loads)
  AppFailures,        // … that failed (exception, deadline, memory, closed)
  AppCallMicros,      // time callers waited for those calls, in µs
  kCount
};
void add(Counter c, uint64_t n = 1);
uint64_t value(Counter c);

// A gauge read at scrape time (handler queue, database pool, …). Set
// once at start-up; a later call with the same name replaces it. A name
// ending in "_total" is written as a counter (its value only grows).
void setGauge(std::string name, std::string help, std::function<double()> read);

// Every metric in the Prometheus text format, with process memory and
// descriptors read from /proc.
std::string render();

}  // namespace mq::metrics
