-- Prints one machine-readable line at the end of a wrk run:
--   RESULT <requests/s> <p50 µs> <p99 µs> <status ≥ 400> <socket errors> <requests>
-- No request or response callbacks, so wrk stays on its fast path.
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.1f %d %d %d %d %d\n",
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99),
    e.status, e.connect + e.read + e.write + e.timeout, summary.requests))
end
