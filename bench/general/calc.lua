-- A tokenizer and an evaluator over strings (see calc.vesk).
local SIZE = 15000
local M = 1000003
local DIGITS = {["0"] = 0, ["1"] = 1, ["2"] = 2, ["3"] = 3, ["4"] = 4, ["5"] = 5,
                ["6"] = 6, ["7"] = 7, ["8"] = 8, ["9"] = 9}

local seed = 7
local function next_rand()
  seed = (seed * 16807) % 2147483647
  return seed
end

local OPS = {"+", "-", "*"}
local function gen(depth)
  if depth == 0 or next_rand() % 4 == 0 then return tostring(next_rand() % 1000) end
  local op = OPS[next_rand() % 3 + 1]
  return "(" .. gen(depth - 1) .. " " .. op .. " " .. gen(depth - 1) .. ")"
end

local function tokenize(src)
  local toks = {}
  local i = 1
  local n = #src
  while i <= n do
    local c = src:sub(i, i)
    if DIGITS[c] ~= nil then
      local v = 0
      while i <= n and DIGITS[src:sub(i, i)] ~= nil do
        v = v * 10 + DIGITS[src:sub(i, i)]
        i = i + 1
      end
      toks[#toks + 1] = v
    else
      if c ~= " " then toks[#toks + 1] = c end
      i = i + 1
    end
  end
  return toks
end

local Parser = {}
Parser.__index = Parser

function Parser.new(toks)
  return setmetatable({toks = toks, pos = 1}, Parser)
end

function Parser:peek()
  if self.pos <= #self.toks then return self.toks[self.pos] end
  return nil
end

function Parser:next()
  local t = self.toks[self.pos]
  self.pos = self.pos + 1
  return t
end

function Parser:expr()
  local v = self:term()
  while self:peek() == "+" or self:peek() == "-" do
    if self:next() == "+" then
      v = (v + self:term()) % M
    else
      v = (v - self:term() + M) % M
    end
  end
  return v
end

function Parser:term()
  local v = self:factor()
  while self:peek() == "*" do
    self:next()
    v = (v * self:factor()) % M
  end
  return v
end

function Parser:factor()
  local t = self:next()
  if t == "(" then
    local v = self:expr()
    self:next()
    return v
  end
  return t
end

local total, chars = 0, 0
for i = 1, SIZE do
  local src = gen(6)
  chars = chars + #src
  total = (total + Parser.new(tokenize(src)):expr()) % M
end
print("checksum", total, chars)
