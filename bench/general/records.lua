-- Dicts as records (see records.vesk).
local SIZE = 1000000

local people = {}
for i = 0, 999 do
  people[#people + 1] = {id = i, name = "p" .. tostring(i), age = i % 90, score = 0,
                         city = "c" .. tostring(i % 13), active = i % 3 ~= 0}
end

local total = 0
for r = 0, SIZE - 1 do
  local p = people[r % 1000 + 1]
  p["score"] = p["score"] + p["age"] % 7
  if p["city"] == "c3" then total = total + p["id"] end
  if p["active"] then total = total + 1 end
  if p["nick"] ~= nil then total = total + 1000 end
  local rec = {x = r % 100, y = r % 37, tag = p["name"]}
  rec["z"] = rec["x"] * rec["y"]
  total = total + rec["z"] + #rec["tag"]
end
for _, p in ipairs(people) do total = total + p["score"] end
print("checksum", total)
