-- String building and scanning (see strbuild.vesk).
local SIZE = 12000

local function build_line(i)
  local s = "row " .. tostring(i) .. ":"
  for k = 0, 7 do
    s = s .. " " .. tostring((i * 31 + k * 7) % 1000)
  end
  return s .. ";"
end

local function scan(line)
  local digits, spaces = 0, 0
  local n = #line
  local j = 1
  while j <= n do
    local c = line:sub(j, j)
    if c == " " then
      spaces = spaces + 1
    elseif string.find("0123456789", c, 1, true) then
      digits = digits + 1
    end
    j = j + 1
  end
  return digits * 3 + spaces
end

local function split(s, sep)
  local out, start = {}, 1
  while true do
    local a, b = string.find(s, sep, start, true)
    if not a then break end
    out[#out + 1] = s:sub(start, a - 1)
    start = b + 1
  end
  out[#out + 1] = s:sub(start)
  return out
end

local total = 0
for r = 0, SIZE - 1 do
  local lines = {}
  for i = 0, 19 do lines[#lines + 1] = build_line(r * 20 + i) end
  local text = table.concat(lines, "\n")
  local parts = split(text, " ")
  total = total + #parts + #parts[r % #parts + 1]
  total = total + scan(lines[r % 20 + 1])
  total = total + #(text:gsub("row", "R"))
  if string.find(text, " 999 ", 1, true) then total = total + 1 end
  total = total + (string.find(text, ";", 1, true) - 1) + #(lines[r % 7 + 1]:upper())
  local acc = ""
  for _, p in ipairs(parts) do
    if p:sub(1, 1) == "1" then acc = acc .. p end
  end
  total = total + #acc
end
print("checksum", total)
