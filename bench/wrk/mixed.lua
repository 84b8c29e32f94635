-- Mixed traffic: 90 % feed reads (first page and older pages), 5 % likes,
-- 5 % comments, with the CSRF cookie and header a browser sends.
-- Arguments after "--": the CSRF token, then post ids (comma-separated)
-- that are visible and may be liked and commented on, then (optional) the
-- highest post id, below which the older pages start (99000 by default).
-- Every answer outside 200-299 is counted and printed by done().

local threads = {}

setup = function(thread)
  thread:set("tid", #threads + 1)
  table.insert(threads, thread)
end

init = function(args)
  token = args[1]
  ids = {}
  for id in string.gmatch(args[2], "%d+") do table.insert(ids, id) end
  maxId = tonumber(args[3] or "") or 99000
  -- Fingerprints differ between runs: a repeated one would take its like back.
  stamp = os.time()
  math.randomseed(tid * 7919 + os.time())
  n, reads, likes, comments, non2xx, firstBad = 0, 0, 0, 0, 0, ""
  hdr = { ["Cookie"] = "nyx_csrf=" .. token }
  post = {
    ["Cookie"] = "nyx_csrf=" .. token,
    ["X-CSRF-Token"] = token,
  }
end

request = function()
  n = n + 1
  local r = math.random(100)
  if r <= 90 then
    reads = reads + 1
    if r <= 60 then
      return wrk.format("GET", "/api/v1/posts?limit=10", hdr)
    end
    return wrk.format("GET", "/api/v1/posts?limit=10&before=" .. math.random(20, math.max(21, maxId)), hdr)
  end
  local id = ids[math.random(#ids)]
  if r <= 95 then
    likes = likes + 1
    post["X-Fingerprint"] = string.format("bench-%d-%d-%d", stamp, tid, n)
    post["Content-Type"] = nil
    return wrk.format("POST", "/api/v1/posts/" .. id .. "/like", post)
  end
  comments = comments + 1
  post["X-Fingerprint"] = string.format("bench-%d-%d-%d", stamp, tid, n)
  post["Content-Type"] = "application/x-www-form-urlencoded"
  local body = "post_id=" .. id .. "&nickname=%E5%8E%8B%E6%B5%8B&content=" ..
    "%E8%BF%99%E6%98%AF%E4%B8%80%E6%9D%A1%E5%8E%8B%E6%B5%8B%E8%AF%84%E8%AE%BA+" .. n
  return wrk.format("POST", "/api/v1/comments", post, body)
end

response = function(status, headers, body)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
    if firstBad == "" then firstBad = status .. " " .. string.sub(body or "", 1, 120) end
  end
end

done = function(summary, latency, requests)
  local t = { reads = 0, likes = 0, comments = 0, non2xx = 0 }
  local bad = ""
  for _, th in ipairs(threads) do
    for k, _ in pairs(t) do t[k] = t[k] + (th:get(k) or 0) end
    if bad == "" then bad = th:get("firstBad") or "" end
  end
  local e = summary.errors
  local secs = summary.duration / 1e6
  io.write(string.format("MIXED %.1f %d %d %d %d %d %d %d %.1f\n",
    summary.requests / secs, latency:percentile(50), latency:percentile(99),
    t.non2xx, e.connect + e.read + e.write + e.timeout,
    t.reads, t.likes, t.comments, (t.likes + t.comments) / secs))
  if bad ~= "" then io.write("FIRST-NON2XX " .. bad .. "\n") end
end
