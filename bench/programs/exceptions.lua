-- Exceptions: pcall around calls that raise an error value from a few
-- frames down (a third of the time), catch-and-rethrow, and protected
-- calls that complete normally.
local function check(i)
  if i % 3 == 0 then error({code = i % 7}) end
  return i % 5
end

local function deep(n, i)
  if n == 0 then return check(i) end
  return deep(n - 1, i)
end

local function rethrow(i)
  local ok, e = pcall(function() error(i) end)
  if not ok then error(e + 1) end
end

local caught = 0
local sum = 0
local i = 0
while i < 750000 do
  local ok, r = pcall(deep, 3, i)
  if ok then
    sum = sum + r
  else
    caught = caught + 1
    sum = sum + r.code
  end
  if i % 4 == 0 then
    local ok2, e = pcall(rethrow, i)
    if not ok2 then sum = sum + e % 11 end
  end
  i = i + 1
end
print("checksum", caught, sum)
