-- Allocation of small objects: binary trees (see bintrees.vesk).
local SIZE = 15

local Node = {}
Node.__index = Node
function Node.new(left, right) return setmetatable({left = left, right = right}, Node) end
function Node:check()
  if self.left == nil then return 1 end
  return 1 + self.left:check() + self.right:check()
end

local function make(depth)
  if depth == 0 then return Node.new(nil, nil) end
  return Node.new(make(depth - 1), make(depth - 1))
end

local min_depth = 4
local max_depth = SIZE
local total = make(max_depth + 1):check()
local long_lived = make(max_depth)
local depth = min_depth
while depth <= max_depth do
  local iterations = 1
  for _ = 1, max_depth - depth + min_depth do iterations = iterations * 2 end
  local check = 0
  for i = 1, iterations do check = check + make(depth):check() end
  total = total + check + iterations * depth
  depth = depth + 2
end
total = total + long_lived:check()
print("checksum", total)
