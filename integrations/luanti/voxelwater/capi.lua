-- The C API through LuaJIT's FFI: loads libvoxelwater-world.so, hands the FFI
-- the declarations the build generated from capi/voxelwater_world.h, and turns
-- every failed call into a Lua error carrying the library's own message.
local ffi, library_path, modpath = ...

local cdef = dofile(modpath .. "/voxelwater_world_cdef.lua")
ffi.cdef(cdef)

local ok, lib = pcall(ffi.load, library_path)
if not ok then
	error("voxelwater: cannot load the C API library '" .. library_path .. "' (setting voxelwater.library): "
		.. tostring(lib), 0)
end

-- A library older than the header it was built with lacks calls; say which at
-- load, not at the first use. A call is a declaration that is no typedef.
for statement in cdef:gmatch("[^;]+") do
	local name = not statement:match("^%s*typedef") and statement:match("(voxelwater_world_[%w_]+)%s*%(")
	if name and not pcall(function() return lib[name] end) then
		error("voxelwater: " .. library_path .. " has no " .. name .. "; the mod needs a library of its own version", 0)
	end
end

local capi = { lib = lib, ffi = ffi }

--- Raises an error naming the call and the library's message unless status is OK.
function capi.check(status, call)
	if status ~= lib.VOXELWATER_WORLD_OK then
		error("voxelwater: " .. call .. " failed: " .. ffi.string(lib.voxelwater_world_last_error()), 2)
	end
end

capi.full_mass = lib.VOXELWATER_WORLD_FULL_MASS
capi.max_mass = lib.VOXELWATER_WORLD_MAX_MASS
capi.solid = lib.VOXELWATER_WORLD_SOLID
capi.chunk_voxels = lib.VOXELWATER_WORLD_CHUNK_VOXELS
capi.chunk_columns = lib.VOXELWATER_WORLD_CHUNK_COLUMNS

return capi
