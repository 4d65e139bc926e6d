-- The mod's own liquid and the one rounding between masses and nodes.
--
-- A voxel's mass is drawn in eighths of a full voxel: level = round(8 mass /
-- FullMass), halves up, at most 8. Level 0 is air, 1..7 the liquid node at that
-- height, 8 (a full or over-full voxel) the full-height liquid node. The node's
-- param2 holds 8 * level, a "leveled" node box's height in 64ths. Reading a map
-- (only where the world has no saved file yet) goes the other way: the game's
-- water source is a full voxel, its flowing water of level L (0..7) holds
-- (L + 1) eighths, the mod's liquid at level k holds k eighths, rounded down.
local full_mass, max_mass = ...

local nodes = { name = "voxelwater:water", full_mass = full_mass, max_mass = max_mass }

--- Whether a node of this definition (nil: none registered) closes its voxel to
--- water: every registered node that is walkable.
function nodes.closes_water(def)
	return def ~= nil and def.walkable ~= false
end

local half_mass = math.floor(full_mass / 2)

function nodes.level_of_mass(mass)
	return math.min(8, math.floor((8 * mass + half_mass) / full_mass))
end

function nodes.mass_of_eighths(eighths)
	return math.floor(eighths * full_mass / 8)
end

minetest.register_node(nodes.name, {
	description = "Water (voxelwater)",
	drawtype = "nodebox",
	node_box = { type = "leveled", fixed = { -0.5, -0.5, -0.5, 0.5, 0.5, 0.5 } },
	paramtype = "light",
	paramtype2 = "leveled",
	-- Light passes as through air, so that writing water back needs no relighting.
	sunlight_propagates = true,
	tiles = { { name = "default_water.png", backface_culling = false } },
	use_texture_alpha = "blend",
	post_effect_color = { a = 103, r = 30, g = 60, b = 90 },
	-- Not a liquid to the game: its liquid transform never moves this node.
	liquidtype = "none",
	walkable = false,
	pointable = false,
	diggable = false,
	buildable_to = true,
	drowning = 1,
	drop = "",
	groups = { water = 3, not_in_creative_inventory = 1 },
})

return nodes
