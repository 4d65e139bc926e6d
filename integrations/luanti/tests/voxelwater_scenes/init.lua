-- One scene a run (setting voxelwater_scenes.scene), written as a coroutine that
-- yields once a server step; what it saw goes to scene_report.json.
local modpath = minetest.get_modpath(minetest.get_current_modname())
local scene_name = minetest.settings:get("voxelwater_scenes.scene") or "dam_break"
local report = { scene = scene_name }

local scene = {}
scene.report = report

-- The rounding docs/luanti.md states, written here again so the test checks
-- the mod against the documented rule rather than against itself.
local FULL = 19500
function scene.level(mass)
	return math.min(8, math.floor((8 * mass + FULL / 2) / FULL))
end

function scene.fill(minp, maxp, name)
	local vm = minetest.get_voxel_manip()
	local emin, emax = vm:read_from_map(minp, maxp)
	local area = VoxelArea:new({ MinEdge = emin, MaxEdge = emax })
	local data = vm:get_data()
	local id = minetest.get_content_id(name)
	for i in area:iterp(minp, maxp) do
		data[i] = id
	end
	vm:set_data(data)
	vm:write_to_map(true)
	-- The game's liquids move only where it is told that nodes changed.
	vm:update_liquids()
end

--- A ring of walls one node thick around the box minp..maxp (outside it).
function scene.ring(minp, maxp, name)
	local lo, hi = vector.subtract(minp, { x = 1, y = 0, z = 1 }), vector.add(maxp, { x = 1, y = 0, z = 1 })
	scene.fill(lo, { x = hi.x, y = hi.y, z = lo.z }, name)
	scene.fill({ x = lo.x, y = lo.y, z = hi.z }, hi, name)
	scene.fill(lo, { x = lo.x, y = hi.y, z = hi.z }, name)
	scene.fill({ x = hi.x, y = lo.y, z = lo.z }, hi, name)
	return lo, hi
end

--- Brings the blocks of the box in (generated the first time), so that nothing
--- the scene writes is later overwritten by the map generator.
function scene.emerge(minp, maxp)
	local done = false
	minetest.emerge_area(minp, maxp, function(_, _, remaining)
		done = done or remaining == 0
	end)
	while not done do
		scene.wait()
	end
end

--- Removes the nodes of the box one by one, as digging does: unlike a
--- VoxelManip's write, each removal sets the game's liquids beside it moving.
function scene.remove(minp, maxp)
	for x = minp.x, maxp.x do
		for y = minp.y, maxp.y do
			for z = minp.z, maxp.z do
				minetest.remove_node({ x = x, y = y, z = z })
			end
		end
	end
end

--- Removes the ring scene.ring built around the box.
function scene.remove_ring(minp, maxp)
	local lo, hi = vector.subtract(minp, { x = 1, y = 0, z = 1 }), vector.add(maxp, { x = 1, y = 0, z = 1 })
	scene.remove(lo, { x = hi.x, y = hi.y, z = lo.z })
	scene.remove({ x = lo.x, y = lo.y, z = hi.z }, hi)
	scene.remove(lo, { x = lo.x, y = hi.y, z = hi.z })
	scene.remove({ x = hi.x, y = lo.y, z = lo.z }, hi)
end

--- Keeps the box's blocks loaded and active, as a player standing there would.
function scene.forceload(minp, maxp)
	scene.emerge(minp, maxp)
	for x = minp.x, maxp.x, 16 do
		for y = minp.y, maxp.y, 16 do
			for z = minp.z, maxp.z, 16 do
				minetest.forceload_block({ x = x, y = y, z = z }, true)
			end
		end
	end
end

scene.wait = coroutine.yield

function scene.wait_server_steps(n)
	for _ = 1, n do
		scene.wait()
	end
end

function scene.status()
	return voxelwater.status()
end

--- Waits until the mod has run n more steps.
function scene.wait_steps(n)
	local target = scene.status().steps + n
	while scene.status().steps < target do
		scene.wait()
	end
end

--- Waits until no chunk is active, or max_steps more steps ran; true when settled.
function scene.wait_settled(max_steps)
	local cap = scene.status().steps + max_steps
	scene.wait_steps(1)
	while scene.status().active_chunks > 0 do
		if scene.status().steps >= cap then
			return false
		end
		scene.wait()
	end
	return true
end

-- Every step: the water now must be the water at the start plus what edits
-- added minus what they removed, exactly.
local start_mass
function scene.watch_conservation()
	start_mass = voxelwater.total_mass()
	report.conservation_checks, report.conservation_failures = 0, {}
	voxelwater.register_on_step(function()
		local account = voxelwater.water_account()
		local expected = start_mass + account.added - account.removed
		local total = voxelwater.total_mass()
		report.conservation_checks = report.conservation_checks + 1
		if total ~= expected and #report.conservation_failures < 5 then
			table.insert(report.conservation_failures, { step = scene.status().steps, total = total, expected = expected })
		end
	end)
end

--- Compares the map's nodes of heights y0..y1 over the whole area with the
--- world's masses by the rounding; returns the mismatches (the first few named).
function scene.check_nodes(y0, y1)
	local minp, maxp = voxelwater.area.minp, voxelwater.area.maxp
	local c_water = minetest.get_content_id(voxelwater.node_name)
	local mismatches, examples = 0, {}
	for cx = minp.x / 16, (maxp.x + 1) / 16 - 1 do
		for cz = minp.z / 16, (maxp.z + 1) / 16 - 1 do
			local masses = voxelwater.chunk_masses(cx, cz)
			local vm = minetest.get_voxel_manip()
			local lo, hi = { x = 16 * cx, y = y0, z = 16 * cz }, { x = 16 * cx + 15, y = y1, z = 16 * cz + 15 }
			local emin, emax = vm:read_from_map(lo, hi)
			local area = VoxelArea:new({ MinEdge = emin, MaxEdge = emax })
			local data, param2s = vm:get_data(), vm:get_param2_data()
			for i in area:iterp(lo, hi) do
				local pos = area:position(i)
				local mass = masses[(pos.x - lo.x) + 16 * (pos.z - lo.z) + 256 * (pos.y - minp.y)]
				local level = scene.level(mass)
				local shown = data[i] == c_water and param2s[i] / 8 or 0
				if shown ~= level then
					mismatches = mismatches + 1
					if #examples < 5 then
						table.insert(examples, { pos = minetest.pos_to_string(pos), mass = mass, level = level, shown = shown })
					end
				end
			end
		end
	end
	return mismatches, examples
end

local function write_report()
	local file = assert(io.open(minetest.get_worldpath() .. "/scene_report.json", "w"))
	file:write(assert(minetest.write_json(report)))
	file:close()
end

function scene.finish()
	write_report()
	minetest.request_shutdown("scene " .. scene_name .. " done")
end

local body = assert(loadfile(modpath .. "/scenes.lua"))(scene)[scene_name]
assert(body, "voxelwater_scenes: no scene " .. scene_name)
local run = coroutine.create(function()
	local ok, err = pcall(body, scene)
	if not ok then
		report.error = tostring(err)
	end
	scene.finish()
end)

local mod = rawget(_G, "voxelwater")
-- A server step is measured as the wall time from one call here to the next:
-- the dtime the server hands in is rounded to its step length.
local last_call
minetest.register_globalstep(function()
	local now = minetest.get_us_time()
	local step = last_call and (now - last_call) / 1e6
	last_call = now
	if coroutine.status(run) == "dead" or (mod and not mod.ready()) then
		return
	end
	if scene.on_step_time and step then
		scene.on_step_time(step)
	end
	local ok, err = coroutine.resume(run)
	if not ok then
		report.error = tostring(err)
		scene.finish()
	end
end)

minetest.register_on_shutdown(function()
	if scene.on_shutdown then
		scene.on_shutdown()
		write_report()
	end
end)
