-- Players' edits inside the area, as the world's own edits: a dug node opens
-- its voxel, a placed walkable node closes it (the water it held is removed), a
-- bucket pours a full voxel of water or takes one. Every edit is counted, so
-- water now = water at the start + added - removed.
local world, nodes, in_area, to_voxel, solid_state = ...

local edits = { added = 0, removed = 0 }

local function is_walkable(name)
	return nodes.closes_water(minetest.registered_nodes[name])
end

minetest.register_on_dignode(function(pos, oldnode)
	if in_area(pos) and is_walkable(oldnode.name) then
		local x, y, z = to_voxel(pos)
		world:set_state(x, y, z, 0)
	end
end)

minetest.register_on_placenode(function(pos, newnode)
	if in_area(pos) and is_walkable(newnode.name) then
		local x, y, z = to_voxel(pos)
		edits.removed = edits.removed + world:mass(x, y, z)
		world:set_mass(x, y, z, 0)
		world:set_state(x, y, z, solid_state)
	end
end)

-- Where a bucket pointed at pointed_thing pours: the node pointed at when the
-- mod's liquid or another node a placement replaces, else the one before it.
local function bucket_target(pointed_thing)
	local under = minetest.get_node_or_nil(pointed_thing.under)
	local def = under and minetest.registered_nodes[under.name]
	if def and def.buildable_to then
		return pointed_thing.under
	end
	return pointed_thing.above
end

local function open_voxel(pos)
	if not in_area(pos) then
		return nil
	end
	local x, y, z = to_voxel(pos)
	if world:is_solid(x, y, z) then
		return nil
	end
	return x, y, z
end

-- Adds amount (negative: takes) to the voxel at pos; false, changing nothing,
-- where the voxel is closed or cannot give or take all of it.
local function move_water(pos, amount)
	local x, y, z = open_voxel(pos)
	if not x then
		return false
	end
	local mass = world:mass(x, y, z) + amount
	if mass < 0 or mass > nodes.max_mass then
		return false
	end
	world:set_mass(x, y, z, mass)
	if amount > 0 then
		edits.added = edits.added + amount
	else
		edits.removed = edits.removed - amount
	end
	return true
end

--- Pours a full voxel of water at pos; false when the voxel cannot take it all.
function edits.pour(pos)
	return move_water(pos, nodes.full_mass)
end

--- Takes a full voxel of water from pos; false when it holds less.
function edits.take(pos)
	return move_water(pos, -nodes.full_mass)
end

-- The game's buckets keep their own behaviour outside the area.
local function wrap_bucket(item, field, inside)
	local def = minetest.registered_items[item]
	if not def then
		return
	end
	local outside = def[field]
	minetest.override_item(item, {
		[field] = function(itemstack, user, pointed_thing)
			if pointed_thing and pointed_thing.type == "node" then
				local handled, result = inside(itemstack, user, pointed_thing)
				if handled then
					return result
				end
			end
			if outside then
				return outside(itemstack, user, pointed_thing)
			end
		end,
	})
end

do
	wrap_bucket("bucket:bucket_water", "on_place", function(itemstack, _, pointed_thing)
		local target = bucket_target(pointed_thing)
		if not in_area(target) then
			return false
		end
		if edits.pour(target) then
			return true, ItemStack("bucket:bucket_empty")
		end
		return true, itemstack
	end)
	wrap_bucket("bucket:bucket_empty", "on_use", function(itemstack, _, pointed_thing)
		local target = pointed_thing.above
		if not in_area(target) then
			return false
		end
		if edits.take(target) then
			return true, ItemStack("bucket:bucket_water")
		end
		return true, itemstack
	end)
end

return edits
