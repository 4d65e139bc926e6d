-- voxelwater as the liquid engine of an area of the map. The world lives in the
-- library (through its C API, loaded with LuaJIT's FFI); the map only draws it.
-- Each server step runs the steps that are due within a share of the server's
-- step and writes the columns that changed back as nodes.
local modpath = minetest.get_modpath(minetest.get_current_modname())

-- The FFI can call anything in the process, so it comes only from the insecure
-- environment, which the server grants to the mods secure.trusted_mods names.
-- It stays local to this file and the modules it hands it to.
local insecure = minetest.request_insecure_environment()
if not insecure then
	error("voxelwater: the mod loads its library through LuaJIT's FFI, which needs the insecure environment;"
		.. " add voxelwater to secure.trusted_mods in the server's minetest.conf", 0)
end
local has_ffi, ffi = pcall(insecure.require, "ffi")
if not has_ffi then
	error("voxelwater: this server's Lua has no FFI; the mod needs a server built with LuaJIT", 0)
end
insecure = nil

local config = dofile(modpath .. "/settings.lua").read()
local capi = assert(loadfile(modpath .. "/capi.lua"))(ffi, config.library, modpath)
local World = assert(loadfile(modpath .. "/world.lua"))(capi)
local nodes = assert(loadfile(modpath .. "/nodes.lua"))(capi.full_mass, capi.max_mass)

local area, base_y = config.area, config.base_y
local minp = { x = 16 * area.min_cx, y = base_y, z = 16 * area.min_cz }
local maxp = { x = 16 * area.max_cx + 15, y = base_y + 255, z = 16 * area.max_cz + 15 }

local function in_area(pos)
	return pos.x >= minp.x and pos.x <= maxp.x and pos.y >= minp.y and pos.y <= maxp.y
		and pos.z >= minp.z and pos.z <= maxp.z
end

local function to_voxel(pos)
	return pos.x, pos.y - base_y, pos.z
end

local world = World.new(area, config.workers)
local mirror = assert(loadfile(modpath .. "/mirror.lua"))(world, nodes, base_y, capi.solid)
local edits = assert(loadfile(modpath .. "/edits.lua"))(world, nodes, in_area, to_voxel, capi.solid)

local world_file = minetest.get_worldpath() .. "/voxelwater.world"
local ready = false
local on_step = {}
local stats = {
	steps = 0, backlog = 0, step_seconds = 0, read_seconds = 0, write_seconds = 0, nodes_written = 0,
	active_voxels = 0, worst_step_seconds = 0,
}

local function now()
	return minetest.get_us_time() / 1e6
end

local function log(text)
	minetest.log("action", "voxelwater: " .. text)
end

local function read_box(box_min, box_max, drawn_is_water)
	local start = now()
	local added, removed = mirror.read_box(box_min, box_max, drawn_is_water)
	edits.added, edits.removed = edits.added + added, edits.removed + removed
	stats.read_seconds = stats.read_seconds + now() - start
	return added, removed
end

local function file_exists(path)
	local file = io.open(path, "rb")
	if file then
		file:close()
	end
	return file ~= nil
end

-- The saved world, when there is one, is the water: the map's nodes only draw
-- it, and are drawn again from it once its blocks are in. Either way the area's
-- blocks are brought in (loaded, or generated the first time) before the first
-- step, so that every write-back finds its nodes.
local saved = file_exists(world_file)
if saved then
	world:load(world_file)
	log(string.format("loaded %s: digest %s, mass %d", world_file, world:digest(), world:total_mass()))
end
minetest.after(0, function()
	minetest.emerge_area(minp, maxp, function(_, _, remaining)
		if remaining > 0 then
			return
		end
		if saved then
			local written = mirror.draw_area()
			log(string.format("drew the loaded water over the area: %d nodes set", written))
		else
			local added = read_box(minp, maxp, true)
			-- Water read from the map is where the world starts, not an edit.
			edits.added = edits.added - added
			log(string.format("built chunks %d..%d x %d..%d from the map in %.2f s: mass %d",
				area.min_cx, area.max_cx, area.min_cz, area.max_cz, stats.read_seconds, world:total_mass()))
		end
		ready = true
	end)
end)

local owed, last_warning = 0, 0
-- A failed step leaves the world refusing steps and saves: the water stands
-- still, the server goes on, and the file keeps the water as last saved.
local failed = false

local function run_due_steps(dtime)
	owed = owed + dtime * config.steps_per_second
	-- The share bounds the steps; the write-back after them costs about the same
	-- whatever their count, and counting it in starved the steps (docs/luanti.md).
	local budget = config.step_share * config.server_step
	local start = now()
	-- Steps that do not fit wait for the next server step; none is dropped. At most
	-- the world's change history runs, so the write-back sees every change.
	local ran = 0
	while owed >= 1 and ran < World.change_history do
		ran = ran + 1
		local step_start = now()
		local stepped, report = pcall(world.step, world)
		if not stepped then
			failed = true
			minetest.log("error", tostring(report) .. "; the area's water stands still until the server restarts")
			return
		end
		owed = owed - 1
		stats.steps = stats.steps + 1
		stats.active_voxels = stats.active_voxels + tonumber(report.voxels_processed)
		stats.worst_step_seconds = math.max(stats.worst_step_seconds, now() - step_start)
		for _, callback in ipairs(on_step) do
			callback(report)
		end
		if now() - start >= budget then
			break
		end
	end
	stats.step_seconds = stats.step_seconds + now() - start
	stats.backlog = math.floor(owed)
end

local function report_backlog()
	if stats.backlog > config.steps_per_second and now() - last_warning > 10 then
		last_warning = now()
		minetest.log("warning", string.format("voxelwater: %d steps behind: a step takes longer than"
			.. " voxelwater.step_share of the server step allows at %g steps per second",
			stats.backlog, config.steps_per_second))
	end
end

minetest.register_globalstep(function(dtime)
	if not ready or failed then
		return
	end
	run_due_steps(dtime)
	local start = now()
	stats.nodes_written = stats.nodes_written + mirror.write_changes()
	stats.write_seconds = stats.write_seconds + now() - start
	report_backlog()
end)

minetest.register_on_shutdown(function()
	if failed then
		log("not saved: a step failed, so " .. world_file .. " keeps the water as it was last saved")
	elseif ready then
		world:save(world_file)
		log(string.format("saved %s: digest %s, mass %d", world_file, world:digest(), world:total_mass()))
	end
end)

--- What other mods may ask of the water. Reading is free; changing goes through
--- read_box, the same path as the map's own nodes.
voxelwater = {
	area = { minp = vector.new(minp), maxp = vector.new(maxp) },
	node_name = nodes.name,
	level_of_mass = nodes.level_of_mass,
}

--- Whether the world has been built (or loaded) and steps.
function voxelwater.ready()
	return ready
end

--- The mass of the voxel at a Luanti position inside the area, else nil.
function voxelwater.mass(pos)
	if in_area(pos) then
		return world:mass(to_voxel(pos))
	end
end

function voxelwater.total_mass()
	return world:total_mass()
end

function voxelwater.digest()
	return world:digest()
end

--- Water added and removed by edits since the world was built or loaded.
function voxelwater.water_account()
	return { added = edits.added, removed = edits.removed }
end

--- Steps run, the backlog and the time spent stepping, reading and writing nodes.
function voxelwater.status()
	local copy = { active_chunks = world:active_chunk_count() }
	for k, v in pairs(stats) do
		copy[k] = v
	end
	return copy
end

--- A copy of a chunk's 65536 masses (an array indexed x + 16 z + 256 y from 0,
--- local coordinates, y from voxelwater.area.minp.y), for checks and overlays.
function voxelwater.chunk_masses(cx, cz)
	return (world:chunk_contents(cx, cz))
end

--- Reads the nodes of a box another mod changed (with set_node or a VoxelManip,
--- which no callback reports) into the world; returns the water added and removed.
function voxelwater.read_box(box_min, box_max)
	return read_box(box_min, box_max)
end

--- Calls callback(report) after every step, with the step's report (a C struct).
function voxelwater.register_on_step(callback)
	on_step[#on_step + 1] = callback
end

minetest.register_chatcommand("voxelwater", {
	description = "Shows how the water of the voxelwater area runs",
	func = function()
		local s = voxelwater.status()
		return true, string.format("voxelwater: %d steps, %d behind, %d active chunks; stepping %.1f s, reading"
			.. " nodes %.1f s, writing nodes %.1f s; mass %d", s.steps, s.backlog, s.active_chunks,
			s.step_seconds, s.read_seconds, s.write_seconds, world:total_mass())
	end,
})
