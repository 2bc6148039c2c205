-- A JSON parser written in the language: recursive descent over the text,
-- one character at a time, building tables; parses the same file many
-- times and counts objects, arrays, strings and numbers.
local sub = string.sub

local JsonParser = {}
JsonParser.__index = JsonParser

function JsonParser.new(text)
  local self = setmetatable({}, JsonParser)
  self.text = text
  self.pos = 1
  self.n = #text
  self.objects = 0
  self.arrays = 0
  self.strings = 0
  self.numbers = 0
  self.number_sum = 0
  return self
end

function JsonParser:skip_ws()
  while self.pos <= self.n do
    local c = sub(self.text, self.pos, self.pos)
    if c == " " or c == "\n" or c == "\t" or c == "\r" then
      self.pos = self.pos + 1
    else
      return nil
    end
  end
end

local NULL = {}

function JsonParser:parse_value()
  self:skip_ws()
  if self.pos > self.n then error("unexpected end of input") end
  local c = sub(self.text, self.pos, self.pos)
  if c == "{" then return self:parse_object() end
  if c == "[" then return self:parse_array() end
  if c == "\"" then return self:parse_string() end
  if c == "t" then
    self:expect_word("true")
    return true
  end
  if c == "f" then
    self:expect_word("false")
    return false
  end
  if c == "n" then
    self:expect_word("null")
    return NULL
  end
  return self:parse_number()
end

function JsonParser:expect_word(word)
  for i = 1, #word do
    if self.pos > self.n or sub(self.text, self.pos, self.pos) ~= sub(word, i, i) then
      error("bad literal at " .. self.pos)
    end
    self.pos = self.pos + 1
  end
end

function JsonParser:parse_object()
  self.objects = self.objects + 1
  self.pos = self.pos + 1
  local obj = {}
  self:skip_ws()
  if sub(self.text, self.pos, self.pos) == "}" then
    self.pos = self.pos + 1
    return obj
  end
  while true do
    self:skip_ws()
    if sub(self.text, self.pos, self.pos) ~= "\"" then error("expected a key at " .. self.pos) end
    local key = self:parse_string()
    self:skip_ws()
    if sub(self.text, self.pos, self.pos) ~= ":" then error("expected : at " .. self.pos) end
    self.pos = self.pos + 1
    obj[key] = self:parse_value()
    self:skip_ws()
    local c = sub(self.text, self.pos, self.pos)
    self.pos = self.pos + 1
    if c == "}" then return obj end
    if c ~= "," then error("expected , or } at " .. self.pos) end
  end
end

function JsonParser:parse_array()
  self.arrays = self.arrays + 1
  self.pos = self.pos + 1
  local arr = {}
  self:skip_ws()
  if sub(self.text, self.pos, self.pos) == "]" then
    self.pos = self.pos + 1
    return arr
  end
  while true do
    arr[#arr + 1] = self:parse_value()
    self:skip_ws()
    local c = sub(self.text, self.pos, self.pos)
    self.pos = self.pos + 1
    if c == "]" then return arr end
    if c ~= "," then error("expected , or ] at " .. self.pos) end
  end
end

function JsonParser:parse_string()
  self.strings = self.strings + 1
  self.pos = self.pos + 1
  local out = ""
  while true do
    if self.pos > self.n then error("unterminated string") end
    local c = sub(self.text, self.pos, self.pos)
    self.pos = self.pos + 1
    if c == "\"" then return out end
    if c == "\\" then
      local e = sub(self.text, self.pos, self.pos)
      self.pos = self.pos + 1
      if e == "n" then
        out = out .. "\n"
      elseif e == "t" then
        out = out .. "\t"
      elseif e == "r" then
        out = out .. "\r"
      elseif e == "u" then
        self.pos = self.pos + 4
        out = out .. "?"
      else
        out = out .. e
      end
    else
      out = out .. c
    end
  end
end

function JsonParser:parse_number()
  local start = self.pos
  local digits = ""
  while self.pos <= self.n do
    local c = sub(self.text, self.pos, self.pos)
    if string.find("0123456789+-.eE", c, 1, true) then
      digits = digits .. c
      self.pos = self.pos + 1
    else
      break
    end
  end
  if self.pos == start then error("unexpected character at " .. self.pos) end
  local v = tonumber(digits)
  self.numbers = self.numbers + 1
  self.number_sum = self.number_sum + v
  return v
end

-- Without BENCH_JSON_FILE (run.py sets it): the data beside the repository, run from its root.
local path = os.getenv("BENCH_JSON_FILE") or "../shared/perf-data/awfy-json-rap-minified.json"
local f = assert(io.open(path, "rb"))
local text = f:read("a")
f:close()

local objects, arrays, strings, numbers, number_sum, operations = 0, 0, 0, 0, 0, 0
local round = 0
while round < 240 do
  local p = JsonParser.new(text)
  local doc = p:parse_value()
  objects = objects + p.objects
  arrays = arrays + p.arrays
  strings = strings + p.strings
  numbers = numbers + p.numbers
  number_sum = number_sum + p.number_sum
  operations = operations + #doc["operations"]
  round = round + 1
end
print("checksum", objects, arrays, strings, numbers, math.floor(number_sum), operations)
