-- The scenes. Each gets the helpers of init.lua and fills scene.report.
local scene = ...
local report = scene.report
local scenes = {}

local STONE, GLASS, WATER = "default:stone", "default:glass", "default:water_source"

local function total()
	return voxelwater.total_mass()
end

-- A cube of water in a glass ring on a stone floor that covers the area; the
-- ring is taken away once the water stands still inside it.
local function build_dam(floor_max, water_min, water_max)
	scene.forceload({ x = 0, y = 0, z = 0 }, { x = floor_max.x, y = water_max.y + 16, z = floor_max.z })
	scene.fill({ x = 0, y = 0, z = 0 }, floor_max, STONE)
	scene.fill(water_min, water_max, WATER)
	local ring_min, ring_max = scene.ring(water_min, water_max, GLASS)
	scene.watch_conservation()
	report.scene_water = voxelwater.read_box({ x = 0, y = 0, z = 0 }, { x = floor_max.x, y = ring_max.y, z = floor_max.z })
	return function()
		scene.ring(water_min, water_max, "air")
		voxelwater.read_box(ring_min, ring_max)
		report.released_at_step = scene.status().steps
	end
end

local function wet_chunks(min_chunk, max_chunk)
	local wet = {}
	for cx = min_chunk, max_chunk do
		for cz = min_chunk, max_chunk do
			local masses = voxelwater.chunk_masses(cx, cz)
			for v = 0, 65535 do
				if masses[v] > 0 then
					table.insert(wet, { cx, cz })
					break
				end
			end
		end
	end
	return wet
end

function scenes.dam_break()
	local release = build_dam({ x = 127, y = 0, z = 127 }, { x = 32, y = 1, z = 32 }, { x = 95, y = 16, z = 95 })
	scene.wait_steps(5)
	report.contained_mismatches = scene.check_nodes(0, 20)
	release()
	local cap = tonumber(minetest.settings:get("voxelwater_scenes.max_steps") or 8000)
	report.node_checks, report.node_mismatches, report.mismatch_examples = 0, 0, {}
	local settled = false
	local last_check = scene.status().steps
	local cap_at = last_check + cap
	while not settled and scene.status().steps < cap_at do
		scene.wait()
		settled = scene.status().active_chunks == 0
		if settled or scene.status().steps >= last_check + 25 then
			last_check = scene.status().steps
			local mismatches, examples = scene.check_nodes(0, 20)
			report.node_checks = report.node_checks + 1
			report.node_mismatches = report.node_mismatches + mismatches
			if #report.mismatch_examples == 0 then
				report.mismatch_examples = examples
			end
		end
	end
	report.settled = settled
	report.steps = scene.status().steps - report.released_at_step
	report.wet_chunks = wet_chunks(0, 7)
	report.final_mass = total()
	report.status = scene.status()
end

function scenes.edits()
	scene.forceload({ x = 0, y = 0, z = 0 }, { x = 127, y = 15, z = 63 })
	scene.fill({ x = 0, y = 0, z = 0 }, { x = 63, y = 4, z = 63 }, STONE)
	scene.fill({ x = 8, y = 1, z = 8 }, { x = 40, y = 4, z = 40 }, WATER)
	scene.watch_conservation()
	voxelwater.read_box({ x = 0, y = 0, z = 0 }, { x = 63, y = 4, z = 63 })
	report.pool_settled = scene.wait_settled(200)

	-- A trench dug beside the pool, into its wall, fills with the pool's water.
	local trench = {}
	for x = 41, 50 do
		local pos = { x = x, y = 4, z = 24 }
		minetest.dig_node(pos)
		table.insert(trench, pos)
	end
	report.trench_open = 0
	for _, pos in ipairs(trench) do
		if minetest.get_node(pos).name ~= STONE then
			report.trench_open = report.trench_open + 1
		end
	end
	report.trench_settled = scene.wait_settled(600)
	report.trench_wet, report.trench_drawn = 0, 0
	for _, pos in ipairs(trench) do
		if voxelwater.mass(pos) > 0 then
			report.trench_wet = report.trench_wet + 1
		end
		if minetest.get_node(pos).name == voxelwater.node_name then
			report.trench_drawn = report.trench_drawn + 1
		end
	end

	-- A block placed in the water takes the water it displaces out of the world.
	-- It goes on the pool's floor: the game places into the node below when that
	-- one may be built over, as the mod's liquid may.
	local block = { x = 20, y = 1, z = 20 }
	local displaced, before = voxelwater.mass(block), total()
	minetest.place_node(block, { name = STONE })
	report.placed = { displaced = displaced, before = before, after = total(), node = minetest.get_node(block).name }
	scene.wait_steps(10)
	report.placed.after_steps = total()
	report.placed.node_after_steps = minetest.get_node(block).name

	-- A bucket of water poured on the stone beside the pool, and one taken from it.
	local pour = minetest.registered_items["bucket:bucket_water"].on_place
	before = total()
	local left = pour(ItemStack("bucket:bucket_water"), nil,
		{ type = "node", under = { x = 55, y = 4, z = 55 }, above = { x = 55, y = 5, z = 55 } })
	report.poured = { before = before, after = total(), left = left:get_name() }
	scene.wait_steps(10)
	report.poured.after_steps = total()
	local take = minetest.registered_items["bucket:bucket_empty"].on_use
	before = total()
	local filled = take(ItemStack("bucket:bucket_empty"), nil,
		{ type = "node", under = { x = 12, y = 0, z = 12 }, above = { x = 12, y = 1, z = 12 } })
	report.taken = { before = before, after = total(), filled = filled and filled:get_name() }

	-- Outside the area the game's own liquids still run.
	scene.fill({ x = 96, y = 0, z = 0 }, { x = 111, y = 0, z = 15 }, STONE)
	minetest.set_node({ x = 104, y = 1, z = 8 }, { name = WATER })
	local start = minetest.get_us_time()
	while minetest.get_us_time() - start < 4e6 do
		scene.wait()
	end
	report.outside_flowing = #minetest.find_nodes_in_area({ x = 96, y = 1, z = 0 }, { x = 111, y = 1, z = 15 },
		{ "default:water_flowing" })
	report.nodes_mismatches = scene.check_nodes(0, 8)
	report.status = scene.status()
end

-- The first half of a restart: a dam break stopped while the water still runs.
function scenes.restart_stop()
	local release = build_dam({ x = 63, y = 0, z = 63 }, { x = 24, y = 1, z = 24 }, { x = 39, y = 8, z = 39 })
	scene.wait_steps(5)
	release()
	scene.wait_steps(20)
	report.active_chunks_at_stop = scene.status().active_chunks
	scene.on_shutdown = function()
		report.digest_at_stop = voxelwater.digest()
		report.mass_at_stop = total()
	end
end

-- The second half: the same world started again, run until it settles.
local loaded_digest = rawget(_G, "voxelwater") and voxelwater.digest()
local loaded_mass = rawget(_G, "voxelwater") and total()
function scenes.restart_resume()
	report.digest_at_load, report.mass_at_load = loaded_digest, loaded_mass
	report.active_chunks_at_load = scene.status().active_chunks
	report.nodes_mismatches_at_load, report.mismatch_examples_at_load = scene.check_nodes(0, 16)
	scene.watch_conservation()
	report.settled = scene.wait_settled(3000)
	report.final_mass = total()
	report.nodes_mismatches = scene.check_nodes(0, 16)
end

-- The benchmark's scenes run with the mod or with the game's own liquids alone.
local mod = rawget(_G, "voxelwater")

-- The water a region holds, in full voxels: the world's mass with the mod, the
-- game's nodes without it (a source is full, flowing water of level L holds
-- (L + 1) eighths, as the mod reads them).
local function water_in(minp, maxp)
	if mod then
		return mod.total_mass() / 19500
	end
	local eighths = 0
	for _ in ipairs(minetest.find_nodes_in_area(minp, maxp, { WATER })) do
		eighths = eighths + 8
	end
	for _, pos in ipairs(minetest.find_nodes_in_area(minp, maxp, { "default:water_flowing" })) do
		eighths = eighths + minetest.get_node(pos).param2 % 8 + 1
	end
	return eighths / 8
end

local liquid_changes, last_liquid_change = 0, 0
if minetest.register_on_liquid_transformed then
	minetest.register_on_liquid_transformed(function(positions)
		if #positions > 0 then
			liquid_changes = liquid_changes + #positions
			last_liquid_change = minetest.get_us_time()
		end
	end)
end

local function percentile(values, p)
	table.sort(values)
	return values[math.max(1, math.ceil(p * #values))] or 0
end

-- Lets the scene go (release), then waits until the water rests: no active
-- chunk with the mod; no liquid change for three liquid updates without it.
local function measure(release, minp, maxp, cap_seconds)
	report.mod = mod ~= nil
	report.water_before = water_in(minp, maxp)
	local before = mod and mod.status()
	local steps = {}
	scene.on_step_time = function(seconds)
		steps[#steps + 1] = seconds
	end
	local start = minetest.get_us_time()
	liquid_changes, last_liquid_change = 0, start
	minetest.log("action", "voxelwater_scenes: released")
	release()
	local settled, last_log = false, start
	while not settled and minetest.get_us_time() - start < cap_seconds * 1e6 do
		scene.wait()
		if mod then
			settled = mod.status().active_chunks == 0 and mod.status().steps > before.steps
		else
			settled = minetest.get_us_time() - last_liquid_change > 3e6
		end
		if minetest.get_us_time() - last_log > 5e6 then
			last_log = minetest.get_us_time()
			minetest.log("action", string.format("voxelwater_scenes: %d liquid changes so far, water %.1f",
				liquid_changes, water_in(minp, maxp)))
		end
	end
	minetest.log("action", string.format("voxelwater_scenes: %s after %d server steps",
		settled and "settled" or "still moving", #steps))
	local finish = mod and minetest.get_us_time() or last_liquid_change
	scene.on_step_time = nil
	report.settled = settled
	report.settle_seconds = (finish - start) / 1e6
	report.server_steps = #steps
	report.worst_step = percentile(steps, 1)
	report.p99_step = percentile(steps, 0.99)
	report.water_after = water_in(minp, maxp)
	report.liquid_changes = liquid_changes
	if mod then
		local after = mod.status()
		for _, name in ipairs({ "steps", "active_voxels", "step_seconds", "read_seconds", "write_seconds", "nodes_written" }) do
			report[name] = after[name] - before[name]
		end
		report.worst_library_step = after.worst_step_seconds
	end
end

local function bench_size()
	return tonumber(minetest.settings:get("voxelwater_scenes.size") or 64)
end

-- A cube of SIZE x SIZE x 16 of water in the middle of an area four times as
-- wide, on a stone floor, in a glass ring that is taken away.
function scenes.bench_release()
	local size = bench_size()
	local span = 2 * size - 1
	local wmin, wmax = { x = size / 2, y = 1, z = size / 2 }, { x = size / 2 + size - 1, y = 16, z = size / 2 + size - 1 }
	local floor_max = { x = span, y = 0, z = span }
	scene.forceload({ x = 0, y = 0, z = 0 }, { x = span, y = 31, z = span })
	scene.fill({ x = 0, y = 0, z = 0 }, floor_max, STONE)
	scene.fill(wmin, wmax, WATER)
	local rmin, rmax = scene.ring(wmin, wmax, GLASS)
	if mod then
		mod.read_box({ x = 0, y = 0, z = 0 }, { x = span, y = 17, z = span })
	end
	scene.wait_server_steps(20)
	measure(function()
		scene.remove_ring(wmin, wmax)
		if mod then
			mod.read_box(rmin, rmax)
		end
	end, { x = 0, y = 0, z = 0 }, { x = span, y = 20, z = span }, 300)
end

-- A SIZE x SIZE pool of water four deep on a stone shelf over an empty cellar;
-- a hole of 8 x 8 is opened in the shelf's middle and the pool drains into it.
function scenes.bench_drain()
	local size = bench_size()
	local top = 40
	local max = size - 1
	scene.forceload({ x = 0, y = 0, z = 0 }, { x = max, y = top + 16, z = max })
	scene.fill({ x = 0, y = 0, z = 0 }, { x = max, y = top, z = max }, STONE)
	scene.fill({ x = 1, y = 1, z = 1 }, { x = max - 1, y = top - 1, z = max - 1 }, "air")
	scene.fill({ x = 1, y = top + 1, z = 1 }, { x = max - 1, y = top + 4, z = max - 1 }, WATER)
	scene.ring({ x = 1, y = top + 1, z = 1 }, { x = max - 1, y = top + 4, z = max - 1 }, STONE)
	if mod then
		mod.read_box({ x = 0, y = 0, z = 0 }, { x = max, y = top + 5, z = max })
	end
	scene.wait_server_steps(20)
	local hole_min, hole_max = { x = size / 2 - 4, y = top, z = size / 2 - 4 }, { x = size / 2 + 3, y = top, z = size / 2 + 3 }
	measure(function()
		scene.remove(hole_min, hole_max)
		if mod then
			mod.read_box(hole_min, hole_max)
		end
	end, { x = 0, y = 0, z = 0 }, { x = max, y = top + 5, z = max }, 300)
end

return scenes
