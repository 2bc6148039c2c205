-- Object- and method-heavy: the Richards operating-system simulation
-- (task control blocks, packets in linked lists, virtual dispatch through
-- a small class hierarchy).
local I_IDLE = 1
local I_WORK = 2
local I_HANDLERA = 3
local I_HANDLERB = 4
local I_DEVA = 5
local I_DEVB = 6
local K_DEV = 1000
local K_WORK = 1001
local BUFSIZE = 4
local TASKTABSIZE = 10

-- Vesk has no bitwise operators, so every version computes the idle task's
-- exclusive or the same way, by halving.
local function xor(a, b)
  local r = 0
  local bit = 1
  while a > 0 or b > 0 do
    if a % 2 ~= b % 2 then r = r + bit end
    a = a // 2
    b = b // 2
    bit = bit * 2
  end
  return r
end

local function class(parent)
  local c = {}
  c.__index = c
  if parent then setmetatable(c, {__index = parent}) end
  return c
end

local Packet = class()

function Packet.new(link, ident, kind)
  local self = setmetatable({}, Packet)
  self.link = link
  self.ident = ident
  self.kind = kind
  self.datum = 0
  self.data = {0, 0, 0, 0}
  return self
end

function Packet:append_to(lst)
  self.link = nil
  if lst == nil then return self end
  local p = lst
  local next = p.link
  while next ~= nil do
    p = next
    next = p.link
  end
  p.link = self
  return lst
end

local DeviceTaskRec = class()
function DeviceTaskRec.new()
  local self = setmetatable({}, DeviceTaskRec)
  self.pending = nil
  return self
end

local IdleTaskRec = class()
function IdleTaskRec.new()
  local self = setmetatable({}, IdleTaskRec)
  self.control = 1
  self.count = 10000
  return self
end

local HandlerTaskRec = class()
function HandlerTaskRec.new()
  local self = setmetatable({}, HandlerTaskRec)
  self.work_in = nil
  self.device_in = nil
  return self
end

function HandlerTaskRec:work_in_add(p)
  self.work_in = p:append_to(self.work_in)
  return self.work_in
end

function HandlerTaskRec:device_in_add(p)
  self.device_in = p:append_to(self.device_in)
  return self.device_in
end

local WorkerTaskRec = class()
function WorkerTaskRec.new()
  local self = setmetatable({}, WorkerTaskRec)
  self.destination = I_HANDLERA
  self.count = 0
  return self
end

local TaskState = class()
function TaskState.new()
  local self = setmetatable({}, TaskState)
  self.packet_pending = true
  self.task_waiting = false
  self.task_holding = false
  return self
end

function TaskState:packet_pending_state()
  self.packet_pending = true
  self.task_waiting = false
  self.task_holding = false
  return self
end

function TaskState:waiting()
  self.packet_pending = false
  self.task_waiting = true
  self.task_holding = false
  return self
end

function TaskState:running()
  self.packet_pending = false
  self.task_waiting = false
  self.task_holding = false
  return self
end

function TaskState:waiting_with_packet()
  self.packet_pending = true
  self.task_waiting = true
  self.task_holding = false
  return self
end

function TaskState:is_task_holding_or_waiting()
  return self.task_holding or (not self.packet_pending and self.task_waiting)
end

function TaskState:is_waiting_with_packet()
  return self.packet_pending and self.task_waiting and not self.task_holding
end

local area = {task_tab = {}, task_list = nil, hold_count = 0, qpkt_count = 0}
for i = 0, TASKTABSIZE - 1 do area.task_tab[i] = false end

local Task = class(TaskState)

function Task.init(self, ident, priority, input, state, handle)
  self.link = area.task_list
  self.ident = ident
  self.priority = priority
  self.input = input
  self.packet_pending = state.packet_pending
  self.task_waiting = state.task_waiting
  self.task_holding = state.task_holding
  self.handle = handle
  area.task_list = self
  area.task_tab[ident] = self
  return self
end

function Task:add_packet(p, old)
  if self.input == nil then
    self.input = p
    self.packet_pending = true
    if self.priority > old.priority then return self end
  else
    p:append_to(self.input)
  end
  return old
end

function Task:run_task()
  local msg = nil
  if self:is_waiting_with_packet() then
    msg = self.input
    self.input = msg.link
    if self.input == nil then
      self:running()
    else
      self:packet_pending_state()
    end
  end
  return self:fn(msg, self.handle)
end

function Task:wait_task()
  self.task_waiting = true
  return self
end

function Task:hold()
  area.hold_count = area.hold_count + 1
  self.task_holding = true
  return self.link
end

function Task:release(i)
  local t = self:find_tcb(i)
  t.task_holding = false
  if t.priority > self.priority then return t end
  return self
end

function Task:qpkt(pkt)
  local t = self:find_tcb(pkt.ident)
  area.qpkt_count = area.qpkt_count + 1
  pkt.link = nil
  pkt.ident = self.ident
  return t:add_packet(pkt, self)
end

function Task:find_tcb(id)
  local t = area.task_tab[id]
  if not t then error("Bad task id " .. tostring(id)) end
  return t
end

local DeviceTask = class(Task)
function DeviceTask.new(...) return Task.init(setmetatable({}, DeviceTask), ...) end

function DeviceTask:fn(pkt, d)
  if pkt == nil then
    pkt = d.pending
    if pkt == nil then return self:wait_task() end
    d.pending = nil
    return self:qpkt(pkt)
  end
  d.pending = pkt
  return self:hold()
end

local HandlerTask = class(Task)
function HandlerTask.new(...) return Task.init(setmetatable({}, HandlerTask), ...) end

function HandlerTask:fn(pkt, h)
  if pkt ~= nil then
    if pkt.kind == K_WORK then
      h:work_in_add(pkt)
    else
      h:device_in_add(pkt)
    end
  end
  local work = h.work_in
  if work == nil then return self:wait_task() end
  local count = work.datum
  if count >= BUFSIZE then
    h.work_in = work.link
    return self:qpkt(work)
  end
  local dev = h.device_in
  if dev == nil then return self:wait_task() end
  h.device_in = dev.link
  dev.datum = work.data[count + 1]
  work.datum = count + 1
  return self:qpkt(dev)
end

local IdleTask = class(Task)
function IdleTask.new(...) return Task.init(setmetatable({}, IdleTask), ...) end

function IdleTask:fn(pkt, r)
  r.count = r.count - 1
  if r.count == 0 then return self:hold() end
  if r.control % 2 == 0 then
    r.control = r.control // 2
    return self:release(I_DEVA)
  end
  r.control = xor(r.control // 2, 53256)
  return self:release(I_DEVB)
end

local WorkTask = class(Task)
function WorkTask.new(...) return Task.init(setmetatable({}, WorkTask), ...) end

function WorkTask:fn(pkt, w)
  if pkt == nil then return self:wait_task() end
  local dest = I_HANDLERA
  if w.destination == I_HANDLERA then dest = I_HANDLERB end
  w.destination = dest
  pkt.ident = dest
  pkt.datum = 0
  local i = 0
  while i < BUFSIZE do
    w.count = w.count + 1
    if w.count > 26 then w.count = 1 end
    pkt.data[i + 1] = 65 + w.count - 1
    i = i + 1
  end
  return self:qpkt(pkt)
end

local function schedule()
  local t = area.task_list
  while t ~= nil do
    if t:is_task_holding_or_waiting() then
      t = t.link
    else
      t = t:run_task()
    end
  end
end

local function run_once()
  area.hold_count = 0
  area.qpkt_count = 0
  IdleTask.new(I_IDLE, 1, nil, TaskState.new():running(), IdleTaskRec.new())
  local wkq = Packet.new(nil, 0, K_WORK)
  wkq = Packet.new(wkq, 0, K_WORK)
  WorkTask.new(I_WORK, 1000, wkq, TaskState.new():waiting_with_packet(), WorkerTaskRec.new())
  wkq = Packet.new(nil, I_DEVA, K_DEV)
  wkq = Packet.new(wkq, I_DEVA, K_DEV)
  wkq = Packet.new(wkq, I_DEVA, K_DEV)
  HandlerTask.new(I_HANDLERA, 2000, wkq, TaskState.new():waiting_with_packet(), HandlerTaskRec.new())
  wkq = Packet.new(nil, I_DEVB, K_DEV)
  wkq = Packet.new(wkq, I_DEVB, K_DEV)
  wkq = Packet.new(wkq, I_DEVB, K_DEV)
  HandlerTask.new(I_HANDLERB, 3000, wkq, TaskState.new():waiting_with_packet(), HandlerTaskRec.new())
  DeviceTask.new(I_DEVA, 4000, nil, TaskState.new():waiting(), DeviceTaskRec.new())
  DeviceTask.new(I_DEVB, 5000, nil, TaskState.new():waiting(), DeviceTaskRec.new())
  schedule()
end

local holds = 0
local qpkts = 0
local it = 0
while it < 20 do
  area.task_list = nil
  run_once()
  holds = holds + area.hold_count
  qpkts = qpkts + area.qpkt_count
  it = it + 1
end
print("checksum", holds, qpkts)
