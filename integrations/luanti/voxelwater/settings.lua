-- The server's voxelwater.* settings, checked: a bad one stops the start with a
-- message naming the setting and what it takes.
local settings = {}

local function number_setting(name, default, min, max)
	local text = minetest.settings:get(name)
	if text == nil or text == "" then
		return default
	end
	local value = tonumber(text)
	if value == nil or value < min or value > max then
		error(string.format("voxelwater: setting %s = '%s' must be a number from %s to %s", name, text, min, max), 0)
	end
	return value
end

local function integer_setting(name, default, min, max)
	local value = number_setting(name, default, min, max)
	if value ~= math.floor(value) then
		error(string.format("voxelwater: setting %s = %s must be a whole number", name, value), 0)
	end
	return value
end

-- The most chunks an area may hold: the mod keeps two copies of each chunk's
-- masses (512 kB) to find what changed since it last drew them.
settings.max_area_chunks = 1024

local function area_setting()
	local text = minetest.settings:get("voxelwater.area") or "-2 -2 1 1"
	-- Words are counted apart from the numbers read: a word that is no number adds none.
	local values, words = {}, 0
	for word in text:gmatch("%S+") do
		words = words + 1
		values[#values + 1] = tonumber(word)
	end
	local a = { min_cx = values[1], min_cz = values[2], max_cx = values[3], max_cz = values[4] }
	local whole = words == 4 and #values == 4
	for _, v in ipairs(values) do
		whole = whole and v == math.floor(v) and math.abs(v) < 2 ^ 20
	end
	if not whole or a.min_cx > a.max_cx or a.min_cz > a.max_cz then
		error("voxelwater: setting voxelwater.area = '" .. text .. "' must be four whole numbers, the chunk keys"
			.. " MIN_X MIN_Z MAX_X MAX_Z of the area's corners (a chunk is 16 x 16 columns: nodes 16 k .. 16 k + 15)", 0)
	end
	local chunks = (a.max_cx - a.min_cx + 1) * (a.max_cz - a.min_cz + 1)
	if chunks > settings.max_area_chunks then
		error(string.format("voxelwater: setting voxelwater.area = '%s' holds %d chunks; at most %d are allowed",
			text, chunks, settings.max_area_chunks), 0)
	end
	return a
end

function settings.read()
	return {
		library = minetest.settings:get("voxelwater.library") or "libvoxelwater-world.so.0",
		area = area_setting(),
		base_y = integer_setting("voxelwater.base_y", -128, -30000, 30000 - 255),
		steps_per_second = number_setting("voxelwater.steps_per_second", 20, 0.1, 1000),
		step_share = number_setting("voxelwater.step_share", 0.5, 0.01, 1),
		workers = integer_setting("voxelwater.workers", 0, 0, 256),
		server_step = number_setting("dedicated_server_step", 0.09, 0.001, 10),
	}
end

return settings
