-- Recursive calls: naive Fibonacci.
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end

local total = 0
local i = 0
while i < 3 do
  total = total + fib(32)
  i = i + 1
end
print("checksum", total)
