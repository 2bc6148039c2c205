-- Exceptions through several frames (see exceptions.vesk).
local SIZE = 400000

local AppError = {}
AppError.__index = AppError
local function app_error(code, depth)
  return setmetatable({code = code, depth = depth}, AppError)
end

local function validate(i, depth)
  if depth > 0 then return validate(i, depth - 1) + 1 end
  if i % 5 == 0 then error(app_error(i % 11, depth)) end
  if i % 7 == 0 then error({code = i % 13}) end
  if i % 9 == 0 then
    local xs = {1, 2, 3}
    local v = xs[i + 1]
    if v == nil then error("List index out of range") end
    return v
  end
  return i % 3
end

local function wrapped(i)
  local ok, v = pcall(validate, i, i % 6)
  if ok then return v end
  if getmetatable(v) == AppError then error({code = v.code + 100}) end
  error(v, 0)
end

local function guarded(i)
  local ok, v = pcall(wrapped, i)
  if ok then return v end
  if type(v) == "string" then return 1000 end
  return -v.code
end

local total, failures = 0, 0
for i = 0, SIZE - 1 do
  local v = guarded(i)
  if v < 0 then failures = failures + 1 end
  total = total + v
  local ok, w = pcall(validate, i + 1, 2)
  if ok then total = total + w else failures = failures + 1 end
end
print("checksum", total, failures)
