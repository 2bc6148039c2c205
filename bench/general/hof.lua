-- Closures and higher-order functions over lists (see hof.vesk).
local SIZE = 1500

local function map(xs, f)
  local out = {}
  for _, x in ipairs(xs) do out[#out + 1] = f(x) end
  return out
end

local function filter(xs, keep)
  local out = {}
  for _, x in ipairs(xs) do
    if keep(x) then out[#out + 1] = x end
  end
  return out
end

local function reduce(xs, f, init)
  local acc = init
  for _, x in ipairs(xs) do acc = f(acc, x) end
  return acc
end

local function scale(k) return function(x) return x * k end end
local function offset(k) return function(x) return (x + k) % 10007 end end
local function compose(f, g) return function(x) return g(f(x)) end end
local function divisible(k) return function(x) return x % k == 0 end end

local function make_tally()
  local seen, sum = 0, 0
  return {function(x) seen = seen + 1; sum = sum + x; return x end,
          function() return seen * 7 + sum end}
end

local base = {}
for i = 0, 999 do base[#base + 1] = i end

local total = 0
for r = 0, SIZE - 1 do
  local stages = {scale(r % 7 + 1), offset(r), scale(3), offset(r * 11)}
  local f = reduce(stages, compose, function(x) return x end)
  local tally = make_tally()
  local ys = map(map(base, f), tally[1])
  local picked = filter(ys, divisible(r % 5 + 2))
  total = total + reduce(picked, function(a, b) return (a + b) % 1000003 end, 0) + tally[2]() % 101
end
print("checksum", total)
