-- While-loop arithmetic and variable access: locals in a function and
-- globals at the top level.
local function work(n)
  local sum = 0
  local i = 0
  while i < n do
    local j = i % 100
    sum = sum + j * j - (i % 7) * 3
    if sum > 1000000000 then
      sum = sum - 1000000000
    end
    i = i + 1
  end
  return sum
end

local total = work(6000000)

-- The same kind of loop over top-level (global) names.
g = 0
k = 0
while k < 1000000 do
  g = g + k % 13
  k = k + 1
end
print("checksum", total, g)
