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
local CHUNK_COLUMNS = 256

local World = {}
World.__index = World

local function key_of(cx, cz)
	return cx .. "," .. cz
end
World.key_of = key_of

local function new_masses()
	return ffi.new("int32_t[?]", CHUNK_VOXELS)
end

local function new_states()
	return ffi.new("uint8_t[?]", CHUNK_VOXELS)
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
			self.shown[chunk.key] = new_masses()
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

-- The columns the steps since the last listing changed, by chunk key; nil when
-- more steps ran than the world remembers.
function World:stepped_columns()
	local status = lib.voxelwater_world_changed_columns(self.handle, self.listed_step, self.changes,
		self.change_capacity, self.count)
	if status == lib.VOXELWATER_WORLD_REFUSED then
		return nil
	end
	check(status, "voxelwater_world_changed_columns")
	local by_chunk = {}
	for i = 0, tonumber(self.count[0]) - 1 do
		local change = self.changes[i]
		local key = key_of(change.chunk_x, change.chunk_z)
		local columns = by_chunk[key] or {}
		by_chunk[key] = columns
		columns[change.x + 16 * change.z] = { lx = change.x, lz = change.z, min_y = change.min_y, max_y = change.max_y }
	end
	return by_chunk
end

-- Adds the columns of an edited chunk whose masses differ from those shown.
local function add_edited_columns(columns, masses, shown)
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
			local known = columns[column]
			columns[column] = {
				lx = column % 16, lz = math.floor(column / 16),
				min_y = known and math.min(known.min_y, min_y) or min_y,
				max_y = known and math.max(known.max_y, max_y) or max_y,
			}
		end
	end
end

--- Calls visit(chunk, masses, columns) for every chunk with columns whose masses
--- changed since the last call (steps and edits alike); columns is a list of
--- { lx, lz, min_y, max_y }.
function World:each_changed_chunk(visit)
	local stepped = self:stepped_columns()
	if not stepped then
		stepped = {}
		for _, chunk in ipairs(self.chunks) do
			self.edited[chunk.key] = true
		end
	end
	self.listed_step = self:step_count()
	for _, chunk in ipairs(self.chunks) do
		local columns = stepped[chunk.key]
		if columns or self.edited[chunk.key] then
			columns = columns or {}
			local masses = new_masses()
			check(lib.voxelwater_world_read_chunk_contents(self.handle, chunk.cx, chunk.cz, masses, nil, nil),
				"voxelwater_world_read_chunk_contents")
			local shown = self.shown[chunk.key]
			if self.edited[chunk.key] then
				add_edited_columns(columns, masses, shown)
				self.edited[chunk.key] = nil
			end
			local list = {}
			for _, column in pairs(columns) do
				list[#list + 1] = column
			end
			if #list > 0 then
				visit(chunk, masses, list)
			end
			self.shown[chunk.key] = masses
		end
	end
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
--- chunks. The map's nodes already show its masses: they were written before it was saved.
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
