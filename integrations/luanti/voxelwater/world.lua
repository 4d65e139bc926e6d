-- The voxelwater world behind the mod: the one place that talks to the C API.
-- Chunks are read and written whole (masses and states in the chunk's voxel
-- order, x + 16 z + 256 y), edits go voxel by voxel, and after steps the
-- columns whose masses changed are handed out with the chunk's masses.
--
-- Luanti's x and z are the world's x and z (chunk keys floor(x / 16)); Luanti
-- height base_y is the world's y = 0.
local capi = ...
local ffi, lib, check = capi.ffi, capi.lib, capi.check

local CHUNK_VOXELS = capi.chunk_voxels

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
	local self = setmetatable({
		handle = ffi.gc(handle[0], lib.voxelwater_world_destroy),
		area = area,
		chunks = {},
		-- What the chunk's states are: every state change goes through this object,
		-- so no chunk's states need reading back but after a load.
		states = {},
		-- The masses last handed out as changed, to find what changed since.
		shown = {},
		-- Chunks whose masses may have changed since they were last handed out.
		dirty = {},
		scratch = new_masses(),
		report = ffi.new("voxelwater_world_step_report"),
		keys = ffi.new("int32_t[?]", 2 * (area.max_cx - area.min_cx + 1) * (area.max_cz - area.min_cz + 1)),
	}, World)
	for cx = area.min_cx, area.max_cx do
		for cz = area.min_cz, area.max_cz do
			check(lib.voxelwater_world_add_chunk(self.handle, cx, cz), "voxelwater_world_add_chunk")
			local chunk = { cx = cx, cz = cz, key = key_of(cx, cz) }
			self.chunks[#self.chunks + 1] = chunk
			self.states[chunk.key] = new_states()
			self.shown[chunk.key] = new_masses()
		end
	end
	return self
end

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
	check(lib.voxelwater_world_read_chunk(self.handle, cx, cz, masses, CHUNK_VOXELS), "voxelwater_world_read_chunk")
	ffi.copy(states, self.states[key_of(cx, cz)], CHUNK_VOXELS)
	return masses, states
end

--- Writes a chunk's contents as read by chunk_contents and then changed; every
--- voxel that differs is recorded as changed, so the next step wakes it.
function World:write_chunk(cx, cz, masses, states)
	local key = key_of(cx, cz)
	local old_states, old_masses = self.states[key], self.scratch
	check(lib.voxelwater_world_read_chunk(self.handle, cx, cz, old_masses, CHUNK_VOXELS), "voxelwater_world_read_chunk")
	local base_x, base_z = 16 * cx, 16 * cz
	for v = 0, CHUNK_VOXELS - 1 do
		if states[v] ~= old_states[v] or masses[v] ~= old_masses[v] then
			local x, z, y = base_x + v % 16, base_z + math.floor(v / 16) % 16, math.floor(v / 256)
			-- Mass first: a voxel turning solid loses its water before it closes.
			check(lib.voxelwater_world_set_mass(self.handle, x, y, z, masses[v]), "voxelwater_world_set_mass")
			check(lib.voxelwater_world_set_state(self.handle, x, y, z, states[v]), "voxelwater_world_set_state")
			old_states[v] = states[v]
		end
	end
	self.dirty[key] = true
end

function World:mass(x, y, z)
	local mass = ffi.new("int32_t[1]")
	check(lib.voxelwater_world_mass(self.handle, x, y, z, mass), "voxelwater_world_mass")
	return mass[0]
end

function World:is_solid(x, y, z)
	local _, _, key = self:chunk_of(x, z)
	return self.states[key][voxel_index(x, y, z)] == capi.solid
end

function World:set_mass(x, y, z, mass)
	check(lib.voxelwater_world_set_mass(self.handle, x, y, z, mass), "voxelwater_world_set_mass")
	local _, _, key = self:chunk_of(x, z)
	self.dirty[key] = true
end

function World:set_state(x, y, z, state)
	check(lib.voxelwater_world_set_state(self.handle, x, y, z, state), "voxelwater_world_set_state")
	local _, _, key = self:chunk_of(x, z)
	self.states[key][voxel_index(x, y, z)] = state
	self.dirty[key] = true
end

--- Runs one step and returns its report (valid until the next step).
function World:step()
	local status = lib.voxelwater_world_step(self.handle, 1, self.report)
	check(status, "voxelwater_world_step")
	self:mark_active_dirty()
	return self.report
end

-- Masses change only in chunks the step simulated, and each of those is in the
-- active set after the step (woken) or was settled without a change.
function World:mark_active_dirty()
	local count = ffi.new("size_t[1]")
	local capacity = #self.chunks
	check(lib.voxelwater_world_active_chunks(self.handle, self.keys, capacity, count), "voxelwater_world_active_chunks")
	for i = 0, tonumber(count[0]) - 1 do
		self.dirty[key_of(self.keys[2 * i], self.keys[2 * i + 1])] = true
	end
end

--- Calls visit(chunk, masses, columns) for every chunk with columns whose masses
--- changed since the last call; columns is a list of { lx, lz, min_y, max_y }.
function World:each_changed_chunk(visit)
	for _, chunk in ipairs(self.chunks) do
		if self.dirty[chunk.key] then
			local masses = new_masses()
			check(lib.voxelwater_world_read_chunk(self.handle, chunk.cx, chunk.cz, masses, CHUNK_VOXELS),
				"voxelwater_world_read_chunk")
			local shown = self.shown[chunk.key]
			local columns = {}
			for column = 0, 255 do
				local min_y, max_y
				for y = 0, 255 do
					local v = column + 256 * y
					if masses[v] ~= shown[v] then
						min_y = min_y or y
						max_y = y
					end
				end
				if min_y then
					columns[#columns + 1] = { lx = column % 16, lz = math.floor(column / 16), min_y = min_y, max_y = max_y }
				end
			end
			if #columns > 0 then
				visit(chunk, masses, columns)
				self.shown[chunk.key] = masses
			end
			self.dirty[chunk.key] = nil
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
	local count = ffi.new("size_t[1]")
	check(lib.voxelwater_world_active_chunks(self.handle, self.keys, #self.chunks, count), "voxelwater_world_active_chunks")
	return tonumber(count[0])
end

function World:save(path)
	check(lib.voxelwater_world_save_file(self.handle, path), "voxelwater_world_save_file")
end

--- Replaces the world by the one saved at path, which must hold exactly the area's chunks.
function World:load(path)
	check(lib.voxelwater_world_load_file(self.handle, path), "voxelwater_world_load_file")
	local count = ffi.new("size_t[1]")
	local capacity = #self.chunks
	local status = lib.voxelwater_world_chunks(self.handle, self.keys, capacity, count)
	local same = status == lib.VOXELWATER_WORLD_OK and tonumber(count[0]) == capacity
	for i = 0, capacity - 1 do
		local cx, cz = self.keys[2 * i], self.keys[2 * i + 1]
		same = same and cx >= self.area.min_cx and cx <= self.area.max_cx and cz >= self.area.min_cz and cz <= self.area.max_cz
	end
	if not same then
		error("voxelwater: " .. path .. " holds other chunks than the area voxelwater.area names; "
			.. "move the file away to start the area afresh from the map's nodes", 0)
	end
	local state = ffi.new("uint8_t[1]")
	for _, chunk in ipairs(self.chunks) do
		local states = self.states[chunk.key]
		for v = 0, CHUNK_VOXELS - 1 do
			check(lib.voxelwater_world_state(self.handle, 16 * chunk.cx + v % 16, math.floor(v / 256),
				16 * chunk.cz + math.floor(v / 16) % 16, state), "voxelwater_world_state")
			states[v] = state[0]
		end
		check(lib.voxelwater_world_read_chunk(self.handle, chunk.cx, chunk.cz, self.shown[chunk.key], CHUNK_VOXELS),
			"voxelwater_world_read_chunk")
	end
end

return World
