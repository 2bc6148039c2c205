-- Lists (sequence tables): merge sort (new tables built by appending) and
-- in-place quicksort written in the language, indexing, index assignment,
-- append and remove from the end. Indexes run from 0 as in the other
-- versions and are shifted by one on access.
local seed = 7
local function next_rand()
  seed = (seed * 16807) % 2147483647
  return seed
end

local function merge_sort(a)
  local n = #a
  if n <= 1 then return a end
  local mid = n // 2
  local left = {}
  local right = {}
  local i = 0
  while i < mid do
    left[#left + 1] = a[i + 1]
    i = i + 1
  end
  while i < n do
    right[#right + 1] = a[i + 1]
    i = i + 1
  end
  left = merge_sort(left)
  right = merge_sort(right)
  local out = {}
  local x = 0
  local y = 0
  local nl = #left
  local nr = #right
  while x < nl and y < nr do
    if left[x + 1] <= right[y + 1] then
      out[#out + 1] = left[x + 1]
      x = x + 1
    else
      out[#out + 1] = right[y + 1]
      y = y + 1
    end
  end
  while x < nl do
    out[#out + 1] = left[x + 1]
    x = x + 1
  end
  while y < nr do
    out[#out + 1] = right[y + 1]
    y = y + 1
  end
  return out
end

local function quick_sort(a, lo, hi)
  while lo < hi do
    local pivot = a[(lo + hi) // 2 + 1]
    local i = lo
    local j = hi
    while i <= j do
      while a[i + 1] < pivot do i = i + 1 end
      while a[j + 1] > pivot do j = j - 1 end
      if i <= j then
        local t = a[i + 1]
        a[i + 1] = a[j + 1]
        a[j + 1] = t
        i = i + 1
        j = j - 1
      end
    end
    -- Recurse into the smaller part, loop on the larger one.
    if j - lo < hi - i then
      quick_sort(a, lo, j)
      lo = i
    else
      quick_sort(a, i, hi)
      hi = j
    end
  end
end

local function checksum(a)
  local acc = 0
  local n = #a
  local i = 0
  while i < n do
    if i > 0 and a[i] > a[i + 1] then return -1 end
    acc = (acc + (i % 1000) * a[i + 1]) % 1000000007
    i = i + 1
  end
  return acc
end

local N = 200000
local data = {}
local i = 0
while i < N do
  data[#data + 1] = next_rand() % 1000000
  i = i + 1
end
local sorted = merge_sort(data)
local c1 = checksum(sorted)

local q = {}
i = 0
while i < N do
  q[#q + 1] = next_rand() % 1000000
  i = i + 1
end
quick_sort(q, 0, N - 1)
local c2 = checksum(q)

-- A stack: push a run, pop half of it, repeat.
local stack = {}
local popped = 0
local round = 0
while round < 20 do
  local k = 0
  while k < 10000 do
    stack[#stack + 1] = k + round
    k = k + 1
  end
  k = 0
  while k < 5000 do
    popped = popped + table.remove(stack)
    k = k + 1
  end
  round = round + 1
end
print("checksum", c1, c2, #stack, popped)
