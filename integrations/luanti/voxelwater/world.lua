-- The voxelwater world behind the mod: the one place that talks to the C API.
-- Chunks are read and written whole (masses and states in the chunk's voxel
-- order, x + 16 z + 256 y), edits go voxel by voxel, and after steps the
-- columns whose masses changed (the world's change query, and for chunks edited
-- by calls a comparison with what was last shown) are handed out with the
-- chunk's masses.
--
-- Luanti's x and z are the world's x and z (chunk keys floor(x / 16)); Luanti
-- height base_y is the world's y = 0.
local capi = ...
local ffi, lib, check = capi.ffi, capi.lib, capi.check

local CHUNK_VOXELS = capi.chunk_voxels
local CHUNK_COLUMNS = capi.chunk_columns

local World = {}
World.__index = World

local function key_of(cx, cz)
	return cx .. "," .. cz
end

local function new_masses()
	return ffi.new("int32_t[?]", CHUNK_VOXELS)
end

local function new_states()
	return ffi.new("uint8_t[?]", CHUNK_VOXELS)
end

-- A chunk's changed columns: the lowest and highest changed y of each column
-- (x + 16 z), min_y -1 where none changed.
local function new_column_ranges()
	local ranges = { min_y = ffi.new("int16_t[?]", CHUNK_COLUMNS), max_y = ffi.new("int16_t[?]", CHUNK_COLUMNS) }
	ffi.fill(ranges.min_y, 2 * CHUNK_COLUMNS, 0xFF)
	return ranges
end

local function widen(ranges, column, min_y, max_y)
	if ranges.min_y[column] < 0 then
		ranges.min_y[column], ranges.max_y[column] = min_y, max_y
	else
		ranges.min_y[column] = math.min(ranges.min_y[column], min_y)
		ranges.max_y[column] = math.max(ranges.max_y[column], max_y)
	end
end

--- A world of air chunks over the area (chunk keys min_cx..max_cx by min_cz..max_cz).
function World.new(area, workers)
	local settings = ffi.new("voxelwater_world_settings")
	settings.worker_count = workers
	local handle = ffi.new("voxelwater_world*[1]")
	check(lib.voxelwater_world_create(settings, 0, 0, handle), "voxelwater_world_create")
	local chunk_count = (area.max_cx - area.min_cx + 1) * (area.max_cz - area.min_cz + 1)
	local self = setmetatable({
		handle = ffi.gc(handle[0], lib.voxelwater_world_destroy),
		area = area,
		chunks = {},
		-- The masses last handed out as changed: edits change masses through calls,
		-- which the change query does not list, so their chunks are compared.
		shown = {},
		spare = {},
		ranges = {},
		changed = {},
		edited = {},
		-- The step after which the change query lists what changed.
		listed_step = 0,
		report = ffi.new("voxelwater_world_step_report"),
		keys = ffi.new("int32_t[?]", 2 * chunk_count),
		changes = ffi.new("voxelwater_world_column_change[?]", CHUNK_COLUMNS * chunk_count),
		change_capacity = CHUNK_COLUMNS * chunk_count,
		count = ffi.new("size_t[1]"),
		value = ffi.new("int32_t[1]"),
		state = ffi.new("uint8_t[1]"),
		steps = ffi.new("int64_t[1]"),
	}, World)
	for cx = area.min_cx, area.max_cx do
		for cz = area.min_cz, area.max_cz do
			check(lib.voxelwater_world_add_chunk(self.handle, cx, cz), "voxelwater_world_add_chunk")
			local chunk = { cx = cx, cz = cz, key = key_of(cx, cz) }
			self.chunks[#self.chunks + 1] = chunk
			self.shown[chunk.key], self.spare[chunk.key] = new_masses(), new_masses()
			self.ranges[chunk.key] = new_column_ranges()
		end
	end
	return self
end

--- How many steps may run between two calls of each_changed_chunk: the world
--- keeps this many steps' changes.
World.change_history = 64

function World:chunk_of(x, z)
	local cx, cz = math.floor(x / 16), math.floor(z / 16)
	return cx, cz, key_of(cx, cz)
end

local function voxel_index(x, y, z)
	return (x % 16) + 16 * (z % 16) + 256 * y
end
World.voxel_index = voxel_index

--- A copy of the chunk's masses and states.
function World:chunk_contents(cx, cz)
	local masses, states = new_masses(), new_states()
	check(lib.voxelwater_world_read_chunk_contents(self.handle, cx, cz, masses, states, nil),
		"voxelwater_world_read_chunk_contents")
	return masses, states
end

--- Writes a chunk's contents as read by chunk_contents and then changed; every
--- voxel that differs is recorded as changed, so the next step wakes it.
function World:write_chunk(cx, cz, masses, states)
	check(lib.voxelwater_world_write_chunk(self.handle, cx, cz, masses, states, nil), "voxelwater_world_write_chunk")
	self.edited[key_of(cx, cz)] = true
end

function World:mass(x, y, z)
	check(lib.voxelwater_world_mass(self.handle, x, y, z, self.value), "voxelwater_world_mass")
	return self.value[0]
end

function World:is_solid(x, y, z)
	check(lib.voxelwater_world_state(self.handle, x, y, z, self.state), "voxelwater_world_state")
	return self.state[0] == capi.solid
end

function World:set_mass(x, y, z, mass)
	check(lib.voxelwater_world_set_mass(self.handle, x, y, z, mass), "voxelwater_world_set_mass")
	local _, _, key = self:chunk_of(x, z)
	self.edited[key] = true
end

function World:set_state(x, y, z, state)
	check(lib.voxelwater_world_set_state(self.handle, x, y, z, state), "voxelwater_world_set_state")
	local _, _, key = self:chunk_of(x, z)
	self.edited[key] = true
end

--- Runs one step and returns its report (valid until the next step).
function World:step()
	check(lib.voxelwater_world_step(self.handle, 1, self.report), "voxelwater_world_step")
	return self.report
end

function World:step_count()
	check(lib.voxelwater_world_step_count(self.handle, self.steps), "voxelwater_world_step_count")
	return self.steps[0]
end

-- Marks the columns the steps since the last listing changed in each chunk's
-- ranges; false when more steps ran than the world remembers.
function World:mark_stepped_columns()
	local status = lib.voxelwater_world_changed_columns(self.handle, self.listed_step, self.changes,
		self.change_capacity, self.count)
	if status == lib.VOXELWATER_WORLD_REFUSED then
		return false
	end
	check(status, "voxelwater_world_changed_columns")
	local key, ranges, last_cx, last_cz
	for i = 0, tonumber(self.count[0]) - 1 do
		local change = self.changes[i]
		-- The list is ordered by chunk, so a chunk's key is made once.
		if change.chunk_x ~= last_cx or change.chunk_z ~= last_cz then
			last_cx, last_cz = change.chunk_x, change.chunk_z
			key = key_of(last_cx, last_cz)
			ranges = self.ranges[key]
			self.changed[key] = true
		end
		widen(ranges, change.x + 16 * change.z, change.min_y, change.max_y)
	end
	return true
end

-- Marks the columns of an edited chunk whose masses differ from those shown.
local function mark_edited_columns(ranges, masses, shown)
	for column = 0, CHUNK_COLUMNS - 1 do
		local min_y, max_y
		for y = 0, 255 do
			local v = column + 256 * y
			if masses[v] ~= shown[v] then
				min_y = min_y or y
				max_y = y
			end
		end
		if min_y then
			widen(ranges, column, min_y, max_y)
		end
	end
end

--- Calls visit(chunk, masses, shown, ranges) for every chunk with columns whose
--- masses changed since the last call (steps and edits alike): masses now,
--- shown the masses the last call handed out, and ranges.min_y[column],
--- ranges.max_y[column] (column x + 16 z) the changed heights, min_y < 0 where
--- the column did not change.
function World:each_changed_chunk(visit)
	if not self:mark_stepped_columns() then
		for _, chunk in ipairs(self.chunks) do
			self.edited[chunk.key] = true
		end
	end
	self.listed_step = self:step_count()
	for _, chunk in ipairs(self.chunks) do
		local key = chunk.key
		if self.changed[key] or self.edited[key] then
			-- The chunk's two mass buffers take turns: the one shown before becomes
			-- the one read now.
			local masses, shown = self.spare[key], self.shown[key]
			check(lib.voxelwater_world_read_chunk_contents(self.handle, chunk.cx, chunk.cz, masses, nil, nil),
				"voxelwater_world_read_chunk_contents")
			local ranges = self.ranges[key]
			if self.edited[key] then
				mark_edited_columns(ranges, masses, shown)
			end
			visit(chunk, masses, shown, ranges)
			ffi.fill(ranges.min_y, 2 * CHUNK_COLUMNS, 0xFF)
			self.shown[key], self.spare[key] = masses, shown
			self.changed[key], self.edited[key] = nil, nil
		end
	end
end

--- Takes masses, as chunk_contents gave them, as what the map now shows of the chunk.
function World:mark_shown(cx, cz, masses)
	self.shown[key_of(cx, cz)] = masses
end

function World:total_mass()
	local outside, inside = ffi.new("int64_t[1]"), ffi.new("int64_t[1]")
	check(lib.voxelwater_world_total_mass(self.handle, outside, inside), "voxelwater_world_total_mass")
	return tonumber(outside[0] + inside[0])
end

function World:digest()
	local digest = ffi.new("uint64_t[1]")
	check(lib.voxelwater_world_digest(self.handle, digest), "voxelwater_world_digest")
	return string.format("%016x", digest[0])
end

function World:active_chunk_count()
	check(lib.voxelwater_world_active_chunks(self.handle, self.keys, #self.chunks, self.count),
		"voxelwater_world_active_chunks")
	return tonumber(self.count[0])
end

function World:save(path)
	check(lib.voxelwater_world_save_file(self.handle, path), "voxelwater_world_save_file")
end

--- Replaces the world by the one saved at path, which must hold exactly the area's
--- chunks. The map may have been saved a server step before or after it, so the
--- caller draws the loaded masses over the area (mirror.draw_area).
function World:load(path)
	check(lib.voxelwater_world_load_file(self.handle, path), "voxelwater_world_load_file")
	local capacity = #self.chunks
	local status = lib.voxelwater_world_chunks(self.handle, self.keys, capacity, self.count)
	local same = status == lib.VOXELWATER_WORLD_OK and tonumber(self.count[0]) == capacity
	for i = 0, capacity - 1 do
		local cx, cz = self.keys[2 * i], self.keys[2 * i + 1]
		same = same and cx >= self.area.min_cx and cx <= self.area.max_cx and cz >= self.area.min_cz and cz <= self.area.max_cz
	end
	if not same then
		error("voxelwater: " .. path .. " holds other chunks than the area voxelwater.area names; "
			.. "move the file away to start the area afresh from the map's nodes", 0)
	end
	for _, chunk in ipairs(self.chunks) do
		check(lib.voxelwater_world_read_chunk_contents(self.handle, chunk.cx, chunk.cz, self.shown[chunk.key], nil, nil),
			"voxelwater_world_read_chunk_contents")
	end
	self.listed_step = self:step_count()
end

return World
