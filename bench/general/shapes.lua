-- Polymorphic method calls over a mixed list (see shapes.vesk).
local SIZE = 1500

local function class(parent)
  local c = {}
  c.__index = c
  if parent then setmetatable(c, {__index = parent}) end
  return c
end

local Shape = class()
function Shape.new(cls, size) return setmetatable({size = size}, cls) end
function Shape:grow(k) self.size = (self.size + k) % 97 + 1 end
function Shape:describe() return self:area() * 3 + self:perimeter() end

local Square = class(Shape)
function Square:area() return self.size * self.size end
function Square:perimeter() return 4 * self.size end

local Rect = class(Shape)
function Rect.new(cls, size, other)
  local o = Shape.new(cls, size)
  o.other = other
  return o
end
function Rect:area() return self.size * self.other end
function Rect:perimeter() return 2 * (self.size + self.other) end

local Circle = class(Shape)
function Circle:area() return 3 * self.size * self.size end
function Circle:perimeter() return 6 * self.size end

local Triangle = class(Shape)
function Triangle:area() return self.size * self.size / 2 end
function Triangle:perimeter() return 3 * self.size end
function Triangle:describe() return self:area() + self:perimeter() * 2 end

local Cube = class(Square)
function Cube:area() return 6 * self.size * self.size end
function Cube:volume() return self.size * self.size * self.size end

local shapes = {}
for i = 0, 999 do
  local k = i % 5
  if k == 0 then
    shapes[#shapes + 1] = Shape.new(Square, i % 13 + 1)
  elseif k == 1 then
    shapes[#shapes + 1] = Rect.new(Rect, i % 11 + 1, i % 7 + 2)
  elseif k == 2 then
    shapes[#shapes + 1] = Shape.new(Circle, i % 17 + 1)
  elseif k == 3 then
    shapes[#shapes + 1] = Shape.new(Triangle, i % 9 * 2 + 2)
  else
    shapes[#shapes + 1] = Shape.new(Cube, i % 5 + 1)
  end
end

local total = 0
for r = 0, SIZE - 1 do
  for _, s in ipairs(shapes) do
    total = total + s:describe() + s:area() % 7
    s:grow(r % 3)
  end
  total = total % 1000000007
end
print("checksum", total)
