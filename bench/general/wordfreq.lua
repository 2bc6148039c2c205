-- Word counting and sorting (see wordfreq.vesk).
local SIZE = 300000
local SYLLABLES = {"ka", "lo", "mi", "ne", "ru", "so", "ti", "va", "be", "du"}

local seed = 42
local function next_rand()
  seed = (seed * 16807) % 2147483647
  return seed
end

local function make_word()
  local n = 1 + next_rand() % 4
  local w = ""
  for i = 1, n do w = w .. SYLLABLES[next_rand() % 10 + 1] end
  return w
end

local function split(s, sep)
  local out, start = {}, 1
  while true do
    local a, b = string.find(s, sep, start, true)
    if not a then break end
    out[#out + 1] = s:sub(start, a - 1)
    start = b + 1
  end
  out[#out + 1] = s:sub(start)
  return out
end

local lines = {}
local line = {}
for i = 0, SIZE - 1 do
  line[#line + 1] = make_word()
  if #line == 12 then
    lines[#lines + 1] = table.concat(line, " ")
    line = {}
  end
end
local text = table.concat(lines, "\n")

local counts = {}
for _, ln in ipairs(split(text, "\n")) do
  for _, w in ipairs(split(ln, " ")) do
    if counts[w] ~= nil then
      counts[w] = counts[w] + 1
    else
      counts[w] = 1
    end
  end
end

local pairs_ = {}
for w, c in pairs(counts) do pairs_[#pairs_ + 1] = {w, c} end
table.sort(pairs_, function(a, b)
  if a[2] ~= b[2] then return a[2] > b[2] end
  return a[1] < b[1]
end)

local total = #pairs_
for rank, p in ipairs(pairs_) do
  total = total + rank * (p[2] + #p[1] * 7) % 1000003
end
print("checksum", total, pairs_[1][1], pairs_[1][2], pairs_[#pairs_][1])
