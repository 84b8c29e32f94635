-- Like storm: every connection likes the same post, each request with a
-- fingerprint of its own, so every like is a new row and a counter step.
-- Arguments after "--": the CSRF token, the post id, a tag that makes the
-- fingerprints of this run differ from every other run's.
-- Prints at the end:
--   LIKES <likes/s accepted> <p50 µs> <p99 µs> <2xx> <non-2xx> <socket errors>

local threads = {}

setup = function(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

init = function(args)
  token, target, tag = args[1], "/api/v1/posts/" .. args[2] .. "/like", args[3] or "run"
  n, ok, non2xx, firstBad = 0, 0, 0, ""
  hdr = { ["Cookie"] = "nyx_csrf=" .. token, ["X-CSRF-Token"] = token }
end

request = function()
  n = n + 1
  hdr["X-Fingerprint"] = string.format("storm-%s-%d-%d", tag, tid, n)
  return wrk.format("POST", target, hdr)
end

response = function(status, headers, body)
  if status >= 200 and status <= 299 then
    ok = ok + 1
  else
    non2xx = non2xx + 1
    if firstBad == "" then firstBad = status .. " " .. string.sub(body or "", 1, 120) end
  end
end

done = function(summary, latency, requests)
  local ok, bad, first = 0, 0, ""
  for _, th in ipairs(threads) do
    ok = ok + (th:get("ok") or 0)
    bad = bad + (th:get("non2xx") or 0)
    if first == "" then first = th:get("firstBad") or "" end
  end
  local e = summary.errors
  io.write(string.format("LIKES %.1f %d %d %d %d %d\n", ok / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(99), ok, bad, e.connect + e.read + e.write + e.timeout))
  if first ~= "" then io.write("FIRST-NON2XX " .. first .. "\n") end
end
