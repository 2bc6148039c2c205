-- Float simulation with class instances: attribute reads and writes,
-- method calls (the classic five-body planetary system).
local sqrt = math.sqrt

local PI = 3.141592653589793
local SOLAR_MASS = 4 * PI * PI
local DAYS_PER_YEAR = 365.24

local Body = {}
Body.__index = Body

function Body.new(x, y, z, vx, vy, vz, mass)
  local self = setmetatable({}, Body)
  self.x = x
  self.y = y
  self.z = z
  self.vx = vx * DAYS_PER_YEAR
  self.vy = vy * DAYS_PER_YEAR
  self.vz = vz * DAYS_PER_YEAR
  self.mass = mass * SOLAR_MASS
  return self
end

function Body:offset_momentum(px, py, pz)
  self.vx = 0 - px / SOLAR_MASS
  self.vy = 0 - py / SOLAR_MASS
  self.vz = 0 - pz / SOLAR_MASS
end

local NBodySystem = {}
NBodySystem.__index = NBodySystem

function NBodySystem.new(bodies)
  local self = setmetatable({}, NBodySystem)
  self.bodies = bodies
  local px, py, pz = 0.0, 0.0, 0.0
  for _, b in ipairs(bodies) do
    px = px + b.vx * b.mass
    py = py + b.vy * b.mass
    pz = pz + b.vz * b.mass
  end
  bodies[1]:offset_momentum(px, py, pz)
  return self
end

function NBodySystem:advance(dt)
  local bodies = self.bodies
  local n = #bodies
  local i = 1
  while i <= n do
    local bi = bodies[i]
    local j = i + 1
    while j <= n do
      local bj = bodies[j]
      local dx = bi.x - bj.x
      local dy = bi.y - bj.y
      local dz = bi.z - bj.z
      local dsq = dx * dx + dy * dy + dz * dz
      local dist = sqrt(dsq)
      local mag = dt / (dsq * dist)
      local mi = bi.mass * mag
      local mj = bj.mass * mag
      bi.vx = bi.vx - dx * mj
      bi.vy = bi.vy - dy * mj
      bi.vz = bi.vz - dz * mj
      bj.vx = bj.vx + dx * mi
      bj.vy = bj.vy + dy * mi
      bj.vz = bj.vz + dz * mi
      j = j + 1
    end
    i = i + 1
  end
  for _, b in ipairs(bodies) do
    b.x = b.x + dt * b.vx
    b.y = b.y + dt * b.vy
    b.z = b.z + dt * b.vz
  end
end

function NBodySystem:energy()
  local e = 0.0
  local bodies = self.bodies
  local n = #bodies
  local i = 1
  while i <= n do
    local bi = bodies[i]
    e = e + 0.5 * bi.mass * (bi.vx * bi.vx + bi.vy * bi.vy + bi.vz * bi.vz)
    local j = i + 1
    while j <= n do
      local bj = bodies[j]
      local dx = bi.x - bj.x
      local dy = bi.y - bj.y
      local dz = bi.z - bj.z
      e = e - bi.mass * bj.mass / sqrt(dx * dx + dy * dy + dz * dz)
      j = j + 1
    end
    i = i + 1
  end
  return e
end

local function make_system()
  local sun = Body.new(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0)
  local jupiter = Body.new(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
    1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05,
    9.54791938424326609e-04)
  local saturn = Body.new(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
    -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05,
    2.85885980666130812e-04)
  local uranus = Body.new(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
    2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05,
    4.36624404335156298e-05)
  local neptune = Body.new(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
    2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05,
    5.15138902046611451e-05)
  return NBodySystem.new({sun, jupiter, saturn, uranus, neptune})
end

local system = make_system()
local e0 = system:energy()
local step = 0
while step < 200000 do
  system:advance(0.01)
  step = step + 1
end
local e1 = system:energy()
print("checksum", math.floor(e0 * 1000000000), math.floor(e1 * 1000000000))
