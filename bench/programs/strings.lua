-- Strings: building with .. , tostring() of numbers, table.concat, split,
-- plain gsub, upper, find, and byte-by-byte indexing with sub.
local function split(s, sep)
  local out = {}
  local start = 1
  while true do
    local a, b = string.find(s, sep, start, true)
    if not a then
      out[#out + 1] = string.sub(s, start)
      return out
    end
    out[#out + 1] = string.sub(s, start, a - 1)
    start = b + 1
  end
end

local function one_round(r)
  local words = {}
  local i = 0
  while i < 200 do
    words[#words + 1] = "w" .. tostring((i * 7 + r) % 1000)
    i = i + 1
  end
  local line = table.concat(words, " ")
  local parts = split(line, " ")
  local replaced = string.gsub(line, "w1", "X")
  local upper = string.upper(line)
  local sevens = 0
  local j = 1
  local n = #line
  while j <= n do
    if string.sub(line, j, j) == "7" then sevens = sevens + 1 end
    j = j + 1
  end
  local built = ""
  local k = 1
  while k <= 50 do
    built = built .. parts[k] .. ","
    k = k + 1
  end
  local found = 0
  if string.find(line, "w99 ", 1, true) then found = 1 end
  local at = string.find(upper, "W5", 1, true)
  if at then at = at - 1 else at = -1 end
  return #parts + #replaced + sevens + #built + found + at
end

local total = 0
local r = 0
while r < 10000 do
  total = total + one_round(r)
  r = r + 1
end
print("checksum", total)
