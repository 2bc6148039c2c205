-- Closures: higher-order functions, map/filter/reduce written in the
-- language and fed anonymous functions, closures that capture and update
-- variables of their enclosing call.
local function map_list(xs, f)
  local out = {}
  for _, x in ipairs(xs) do out[#out + 1] = f(x) end
  return out
end

local function filter_list(xs, keep)
  local out = {}
  for _, x in ipairs(xs) do
    if keep(x) then out[#out + 1] = x end
  end
  return out
end

local function reduce_list(xs, f, init)
  local acc = init
  for _, x in ipairs(xs) do acc = f(acc, x) end
  return acc
end

local function make_adder(n)
  return function(x) return x + n end
end

local function compose(f, g)
  return function(x) return f(g(x)) end
end

local function make_counter()
  local count = 0
  return function(step)
    count = count + step
    return count
  end
end

local xs = {}
for i = 0, 999 do xs[#xs + 1] = i end
local total = 0
local r = 0
while r < 3000 do
  local f = compose(make_adder(r), function(x) return x * 2 end)
  local ys = map_list(xs, f)
  local picked = filter_list(ys, function(y) return y % 3 == 0 end)
  total = total + reduce_list(picked, function(a, b) return a + b end, 0)
  r = r + 1
end

local counter = make_counter()
local i = 0
while i < 800000 do
  counter(i % 5)
  i = i + 1
end
print("checksum", total, counter(0))
