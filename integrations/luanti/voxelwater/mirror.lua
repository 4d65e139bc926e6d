-- Between the map's nodes and the world's voxels: reading nodes into the world
-- (the area's first start, or a box another mod changed), and writing changed
-- masses back as nodes.
--
-- Walkable nodes (and ungenerated ones) are closed to water; every other node is
-- open. The game's water becomes mass and, in the map, the mod's own liquid; the
-- mod's liquid itself is only drawn, so reading it never changes a mass.
local world, nodes, base_y, solid_state = ...

local mirror = {}

local c_air = minetest.CONTENT_AIR
local c_ignore = minetest.CONTENT_IGNORE
local c_liquid
local solid = {}        -- content id -> true for walkable nodes
local game_water = {}   -- content id -> "source" or "flowing"
local writable = { [c_air] = true }

minetest.register_on_mods_loaded(function()
	c_liquid = minetest.get_content_id(nodes.name)
	writable[c_liquid] = true
	for name, def in pairs(minetest.registered_nodes) do
		local id = minetest.get_content_id(name)
		if nodes.closes_water(def) then
			solid[id] = true
		end
		local liquid = def.liquidtype
		if (def.groups or {}).water and (liquid == "source" or liquid == "flowing") then
			game_water[id] = liquid
			writable[id] = true
		end
	end
	solid[c_ignore] = true
end)

local function water_mass(id, param2, drawn_is_water)
	if id == c_liquid then
		return drawn_is_water and nodes.mass_of_eighths(math.floor(param2 / 8)) or nil
	elseif game_water[id] == "source" then
		return nodes.full_mass
	elseif game_water[id] == "flowing" then
		return nodes.mass_of_eighths(param2 % 8 + 1)
	end
end

local function liquid_param2(level)
	return 8 * level
end

local function drawn_node(level)
	if level > 0 then
		return c_liquid, liquid_param2(level)
	end
	return c_air, 0
end

local data, param2s = {}, {}

--- A VoxelManip over the box (Luanti positions) with its nodes read into data and
--- param2s, and the area that indexes them.
local function read_nodes(minp, maxp)
	local vm = minetest.get_voxel_manip()
	local emin, emax = vm:read_from_map(minp, maxp)
	vm:get_data(data)
	vm:get_param2_data(param2s)
	return vm, VoxelArea:new({ MinEdge = emin, MaxEdge = emax })
end

--- Writes data and param2s back through the VoxelManip.
local function write_nodes(vm)
	vm:set_data(data)
	vm:set_param2_data(param2s)
	vm:write_to_map(false)
end

--- Draws mass at node index i where the map holds air, the mod's liquid or the
--- game's water; returns 1 when that changed the node, 0 otherwise.
local function draw_mass(i, mass)
	if not writable[data[i]] then
		return 0
	end
	local id, param2 = drawn_node(nodes.level_of_mass(mass))
	if data[i] == id and param2s[i] == param2 then
		return 0
	end
	data[i], param2s[i] = id, param2
	return 1
end

--- Reads the nodes of the box (Luanti positions) into the world, chunk by chunk,
--- and draws the game's water it found as the mod's liquid. The mod's liquid is
--- water only when drawn_is_water (an area built afresh from a map that shows
--- it); otherwise it is a drawing of masses the world already holds. Returns the
--- water added and removed (a voxel closed by a node loses its water).
function mirror.read_box(minp, maxp, drawn_is_water)
	local min_y = math.max(minp.y, base_y)
	local max_y = math.min(maxp.y, base_y + 255)
	local added, removed = 0, 0
	if min_y > max_y then
		return added, removed
	end
	for _, chunk in ipairs(world.chunks) do
		local x0, z0 = math.max(minp.x, 16 * chunk.cx), math.max(minp.z, 16 * chunk.cz)
		local x1, z1 = math.min(maxp.x, 16 * chunk.cx + 15), math.min(maxp.z, 16 * chunk.cz + 15)
		if x0 <= x1 and z0 <= z1 then
			local masses, states = world:chunk_contents(chunk.cx, chunk.cz)
			local vm, area = read_nodes({ x = x0, y = min_y, z = z0 }, { x = x1, y = max_y, z = z1 })
			local drew = false
			for y = min_y, max_y do
				for z = z0, z1 do
					local i = area:index(x0, y, z)
					for x = x0, x1 do
						local v = world.voxel_index(x, y - base_y, z)
						local id = data[i]
						if solid[id] then
							removed = removed + masses[v]
							masses[v], states[v] = 0, solid_state
						else
							states[v] = 0
							local mass = water_mass(id, param2s[i], drawn_is_water)
							if mass then
								removed, added = removed + masses[v], added + mass
								masses[v] = mass
								drew = draw_mass(i, mass) > 0 or drew
							end
						end
						i = i + 1
					end
				end
			end
			world:write_chunk(chunk.cx, chunk.cz, masses, states)
			if drew then
				write_nodes(vm)
			end
		end
	end
	return added, removed
end

--- read_nodes over a chunk's columns from height min_y to max_y (world heights),
--- and the Luanti x and z of its corner.
local function read_chunk_nodes(chunk, min_y, max_y)
	local x0, z0 = 16 * chunk.cx, 16 * chunk.cz
	local vm, area = read_nodes({ x = x0, y = base_y + min_y, z = z0 }, { x = x0 + 15, y = base_y + max_y, z = z0 + 15 })
	return vm, area, x0, z0
end

--- Draws every chunk's masses as nodes where the map holds air, the mod's liquid
--- or the game's water, and takes them as shown. A restart does it once: the map's
--- blocks and the world file need not have been saved at the same server step.
--- Returns the nodes set.
function mirror.draw_area()
	local written = 0
	for _, chunk in ipairs(world.chunks) do
		local masses = world:chunk_contents(chunk.cx, chunk.cz)
		local vm, area, x0, z0 = read_chunk_nodes(chunk, 0, 255)
		local changed = 0
		for y = 0, 255 do
			for z = 0, 15 do
				local i = area:index(x0, base_y + y, z0 + z)
				for x = 0, 15 do
					changed = changed + draw_mass(i, masses[x + 16 * z + 256 * y])
					i = i + 1
				end
			end
		end
		if changed > 0 then
			write_nodes(vm)
			written = written + changed
		end
		world:mark_shown(chunk.cx, chunk.cz, masses)
	end
	return written
end

--- Writes the masses that changed since the last call back as nodes, where the
--- map holds air, the mod's liquid or the game's water: only the voxels whose
--- drawn level changed, through one VoxelManip over a chunk's changed heights.
--- Returns the nodes set.
function mirror.write_changes()
	local written = 0
	world:each_changed_chunk(function(chunk, masses, shown, ranges)
		local redraw, min_y, max_y = {}, 255, 0
		for column = 0, 255 do
			local low = ranges.min_y[column]
			if low >= 0 then
				for y = low, ranges.max_y[column] do
					local v = column + 256 * y
					if masses[v] ~= shown[v] and nodes.level_of_mass(masses[v]) ~= nodes.level_of_mass(shown[v]) then
						redraw[#redraw + 1] = v
						min_y, max_y = math.min(min_y, y), math.max(max_y, y)
					end
				end
			end
		end
		if #redraw == 0 then
			return
		end
		local vm, area, x0, z0 = read_chunk_nodes(chunk, min_y, max_y)
		local changed = 0
		for _, v in ipairs(redraw) do
			local i = area:index(x0 + v % 16, base_y + math.floor(v / 256), z0 + math.floor(v / 16) % 16)
			changed = changed + draw_mass(i, masses[v])
		end
		if changed > 0 then
			write_nodes(vm)
			written = written + changed
		end
	end)
	return written
end

return mirror
