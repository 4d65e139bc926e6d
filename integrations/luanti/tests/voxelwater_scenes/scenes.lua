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
local loaded_digest = voxelwater and voxelwater.digest()
local loaded_mass = voxelwater and total()
function scenes.restart_resume()
	report.digest_at_load, report.mass_at_load = loaded_digest, loaded_mass
	report.active_chunks_at_load = scene.status().active_chunks
	report.nodes_mismatches_at_load, report.mismatch_examples_at_load = scene.check_nodes(0, 16)
	scene.watch_conservation()
	report.settled = scene.wait_settled(3000)
	report.final_mass = total()
	report.nodes_mismatches = scene.check_nodes(0, 16)
end

return scenes
