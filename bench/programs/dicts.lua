-- Dicts (tables with string keys): word frequency with membership tests,
-- key lists and deletion, then small table constructors built and read.
local seed = 42
local function next_rand()
  seed = (seed * 16807) % 2147483647
  return seed
end

local function keys(t)
  local out = {}
  for k in pairs(t) do out[#out + 1] = k end
  return out
end

local counts = {}
local i = 0
while i < 900000 do
  local w = "k" .. tostring(next_rand() % 5000)
  if counts[w] ~= nil then
    counts[w] = counts[w] + 1
  else
    counts[w] = 1
  end
  i = i + 1
end

local distinct = 0
local maxc = 0
local sumsq = 0
for _, k in ipairs(keys(counts)) do
  local c = counts[k]
  distinct = distinct + 1
  if c > maxc then maxc = c end
  sumsq = sumsq + c * c
end

-- Drop the rare words, then look every vocabulary word up again.
for _, k in ipairs(keys(counts)) do
  if counts[k] < 60 then counts[k] = nil end
end
local kept = 0
for _ in pairs(counts) do kept = kept + 1 end
local hits = 0
local v = 0
while v < 5000 do
  if counts["k" .. tostring(v)] ~= nil then hits = hits + counts["k" .. tostring(v)] end
  v = v + 1
end

local acc = 0
local j = 0
while j < 450000 do
  local rec = {id = j, name = "item", score = j % 17, tags = 3}
  rec["score"] = rec["score"] + 1
  acc = acc + rec["score"] + rec["id"] % 3 + rec["tags"]
  j = j + 1
end
print("checksum", distinct, maxc, sumsq, kept, hits, acc)
