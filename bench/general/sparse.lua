-- A dict as a sparse table keyed by number-like strings (see sparse.vesk).
local SIZE = 300000

local tbl = {}
local count = 0
for i = 0, SIZE - 1 do
  local k = tostring(100000 + (i * 7) % SIZE)
  if tbl[k] ~= nil then
    tbl[k] = tbl[k] + 1
  else
    tbl[k] = 1
    count = count + 1
  end
end
for i = 0, SIZE - 1 do
  local k = tostring(100000 + (i * 3) % SIZE)
  if tbl[k] ~= nil then
    tbl[k] = tbl[k] + i % 5
  else
    tbl[k] = 0
    count = count + 1
  end
end

local hits, misses, sum = 0, 0, 0
for i = 0, 2 * SIZE - 1 do
  local k = tostring(100000 + i)
  if tbl[k] ~= nil then
    hits = hits + 1
    sum = sum + tbl[k]
  else
    misses = misses + 1
  end
end
for i = 0, SIZE - 1, 3 do
  local k = tostring(100000 + i)
  if tbl[k] ~= nil then
    tbl[k] = nil
    count = count - 1
  end
end
for i = 0, SIZE - 1 do
  local k = tostring(100000 + i)
  if tbl[k] ~= nil then sum = sum + tbl[k] % 3 else misses = misses + 1 end
end
print("checksum", hits, misses, sum, count)
