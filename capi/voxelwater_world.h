/* voxelwater_world.h: a world of water for any engine, in plain C.
 *
 * A world is a set of chunks (16 x 16 columns of 256 voxels, keyed by chunk x and
 * z), each voxel with a mass (full water is 19500) and six faces that may be
 * closed (0x3F: solid). Create a world, edit its voxels, step it, read its masses.
 *
 * Every call returns a voxelwater_world_status; on anything but
 * VOXELWATER_WORLD_OK, voxelwater_world_last_error() holds a message that names the
 * call and the argument, and the world is as it was before the call (a failed
 * step excepted: see voxelwater_world_step).
 *
 * Threads: every call may be made from any thread. Calls on one world are
 * serialised by that world's own lock, so a world may be shared between threads
 * without locks of the caller's own, and calls on one world never wait for another
 * world's step. A step uses the engine's workers (or the host's task system),
 * never the caller's; two worlds' steps run their host-side work side by side and
 * take turns on the workers, one job at a time. voxelwater_world_last_error and the
 * version queries take no lock.
 *
 * The engine: one serves the whole process. The first world to be created starts
 * it and fixes its processor build, workers or task system, job library, allocator
 * and log; later worlds share it, and one that asks for others is refused with
 * VOXELWATER_WORLD_ENGINE_ERROR. When the last world is destroyed, the engine
 * stops, and the next world starts a new one.
 *
 * Memory: the library owns every world, its blocks from the host's allocator when
 * one is given; the caller owns every buffer it passes, and nothing is kept of it
 * after the call returns. Running out of memory is a status, never an abort.
 *
 * Versions: a minor version adds calls, statuses, enum values and fields at the end
 * of sized structs; it never changes or removes one (docs/embedding.md). */
#ifndef VOXELWATER_WORLD_H
#define VOXELWATER_WORLD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum voxelwater_world_status {
  VOXELWATER_WORLD_OK = 0,
  /** A null pointer, a handle or position outside the world, a value outside its range. */
  VOXELWATER_WORLD_INVALID_ARGUMENT = 1,
  /** The caller's buffer is too small; the size needed is reported where the call says. */
  VOXELWATER_WORLD_BUFFER_TOO_SMALL = 2,
  /** A file or buffer that cannot be saved to or loaded from (missing, damaged, another version). */
  VOXELWATER_WORLD_FILE_ERROR = 3,
  /** A job of this step aborted; the step report names it. The world refuses steps and saves until loaded again. */
  VOXELWATER_WORLD_STEP_FAILED = 4,
  /** The world's state forbids the call: stepping or saving after a failed step, adding a chunk twice. */
  VOXELWATER_WORLD_REFUSED = 5,
  /** The engine cannot start (no job library, unsupported build) or the settings contradict the process's engine. */
  VOXELWATER_WORLD_ENGINE_ERROR = 6,
  /** An allocation failed; the world is as it was before the call (a step excepted: STEP_FAILED). */
  VOXELWATER_WORLD_OUT_OF_MEMORY = 7,
  /** A fault of this library; the message says what. */
  VOXELWATER_WORLD_INTERNAL_ERROR = 8,
  /** The world handle is not one of a live world: destroyed, or never made by this library. */
  VOXELWATER_WORLD_INVALID_HANDLE = 9
} voxelwater_world_status;

/** Processor builds of the water code. */
enum {
  VOXELWATER_WORLD_BUILD_ANY = 0, /**< the widest the processor runs, or the one the process's engine has */
  VOXELWATER_WORLD_BUILD_BASELINE = 1,
  VOXELWATER_WORLD_BUILD_WIDE = 2
};

/** Face bits of a voxel's state; all six make it solid. */
enum {
  VOXELWATER_WORLD_CLOSED_UP = 0x01,
  VOXELWATER_WORLD_CLOSED_DOWN = 0x02,
  VOXELWATER_WORLD_CLOSED_Z_POS = 0x04,
  VOXELWATER_WORLD_CLOSED_X_NEG = 0x08,
  VOXELWATER_WORLD_CLOSED_Z_NEG = 0x10,
  VOXELWATER_WORLD_CLOSED_X_POS = 0x20,
  VOXELWATER_WORLD_SOLID = 0x3F
};

/** The version of this header; voxelwater_world_version_numbers() gives the loaded library's. */
#define VOXELWATER_WORLD_VERSION_MAJOR 0
#define VOXELWATER_WORLD_VERSION_MINOR 2
#define VOXELWATER_WORLD_VERSION_PATCH 0

enum {
  VOXELWATER_WORLD_FULL_MASS = 19500,
  VOXELWATER_WORLD_MAX_MASS = 58500,      /**< the most a voxel may be given */
  VOXELWATER_WORLD_COLUMN_VOXELS = 256,   /**< masses of one column, y 0..255 */
  VOXELWATER_WORLD_CHUNK_VOXELS = 65536,  /**< voxels of one chunk, at x + 16 z + 256 y (local coordinates) */
  VOXELWATER_WORLD_CHUNK_COLUMNS = 256    /**< columns of one chunk, at x + 16 z */
};

/** One column's ground-water band: y bottom..top, both included, when present is 1;
 * present 0: no band (top and bottom 0). Three bytes, as the world file holds them. */
typedef struct voxelwater_world_ground_water {
  uint8_t present;
  uint8_t top;
  uint8_t bottom;
} voxelwater_world_ground_water;

/** A column whose masses changed: its chunk, its local x and z (0..15), and the
 * lowest and highest y whose mass changed. */
typedef struct voxelwater_world_column_change {
  int32_t chunk_x, chunk_z;
  uint8_t x, z;
  uint8_t min_y, max_y;
} voxelwater_world_column_change;

/** A world; opaque. */
typedef struct voxelwater_world voxelwater_world;

/** How the first world starts the engine. Zero-initialised settings are the defaults. */
typedef struct voxelwater_world_settings {
  int32_t worker_count;    /**< engine workers, 1..256; 0: one per hardware thread, or the engine's */
  int32_t build;           /**< VOXELWATER_WORLD_BUILD_* */
  const char* job_library; /**< path of libvoxelwater.so; NULL: VOXELWATER_JOB_LIBRARY, else beside this library */
} voxelwater_world_settings;

/** A task of the library for the host's task system: call it once per participant. */
typedef void voxelwater_world_task_fn(int32_t participant, void* task_context);

/** The host's own workers, in place of the library's pool. Jobs run one at a time. */
typedef struct voxelwater_world_task_system {
  /** Starts task(p, task_context) once for every participant p in 0..count-1 (count at
   * most max_participants), on the host's threads, in any order, no two at once on one
   * thread; returns a handle for finish. Called from the thread that steps. */
  void* (*enqueue)(voxelwater_world_task_fn* task, int32_t count, void* task_context, void* user_context);
  /** Returns once every call that enqueue started for user_task has returned. */
  void (*finish)(void* user_task, void* user_context);
  void* user_context;
  /** The most participants a job may have, 1..256, fixed for the engine's life: the
   * library keeps per-thread state for each, so a job asks for no more. */
  int32_t max_participants;
} voxelwater_world_task_system;

/** Where every block of the worlds and the jobs comes from. */
typedef struct voxelwater_world_allocator {
  /** size bytes aligned to alignment (a power of two); NULL when out of memory. Any thread. */
  void* (*allocate)(size_t size, size_t alignment, void* user_context);
  /** A block allocate returned, with the size it was asked for. Any thread. */
  void (*free)(void* block, size_t size, void* user_context);
  void* user_context;
} voxelwater_world_allocator;

enum {
  VOXELWATER_WORLD_LOG_WARNING = 1,
  VOXELWATER_WORLD_LOG_ERROR = 2 /**< a failed step's report; a fault that stops the process, just before */
};
/** What the library would print. Any thread; message is valid during the call only. */
typedef void voxelwater_world_log_fn(int32_t level, const char* message, void* user_context);

/** How the first world starts the engine, in a form that may grow: fill it with
 * voxelwater_world_default_options, which sets size, then change what you need. A
 * later minor version may add fields at the end, never change or remove one. */
typedef struct voxelwater_world_options {
  size_t size;             /**< sizeof(voxelwater_world_options) as the caller was built with */
  int32_t worker_count;    /**< as in voxelwater_world_settings; with a task system: 0 or max_participants */
  int32_t build;           /**< VOXELWATER_WORLD_BUILD_* */
  const char* job_library; /**< as in voxelwater_world_settings */
  /** NULL: the library's own pool. Copied; the functions must stay valid while the engine lives. */
  const voxelwater_world_task_system* task_system;
  /** NULL: the C library's allocator. Copied; as task_system. */
  const voxelwater_world_allocator* allocator;
  voxelwater_world_log_fn* log; /**< NULL: messages go to stderr */
  void* log_context;
} voxelwater_world_options;

/** An axis-aligned box of world voxels; both corners are included. */
typedef struct voxelwater_world_box {
  int32_t min_x, min_y, min_z;
  int32_t max_x, max_y, max_z;
} voxelwater_world_box;

/** What the steps of one voxelwater_world_step call did: times and counters are
 * summed over its steps, active_chunks is after the last. */
typedef struct voxelwater_world_step_report {
  int32_t steps;          /**< steps run, the failed one included */
  int32_t active_chunks;  /**< chunks in the active set after the last step */
  int64_t collect_chunks_ns, calc_flows_ns, apply_flows_ns, update_chunks_ns;
  int64_t simulated_chunks;          /**< chunks the parallel jobs ran over */
  int64_t chunks_with_active_voxels;
  int64_t voxels_processed;          /**< active voxels visited */
  int64_t voxels_deactivated;
  int64_t voxels_woken;
  int64_t flows;                     /**< mass movements between voxels */
  char failed_job[32];           /**< empty unless a step failed: "collect chunks", "calc flows", ... */
  char exception_type[96];       /**< the failed job's exception type, e.g. "System.OutOfMemoryException" */
  char exception_message[256];   /**< its message, cut to fit */
} voxelwater_world_step_report;

/** The thread's message of its last failed call; "" before any. Valid until the
 * thread's next call. Any thread, no lock. */
const char* voxelwater_world_last_error(void);
/** The loaded library's version, e.g. "0.2.0". Any thread, no lock. */
const char* voxelwater_world_version(void);
/** The loaded library's version as numbers, to compare with the
 * VOXELWATER_WORLD_VERSION_* this program was built with: a library of the same
 * major and a minor at least as high serves it (docs/embedding.md). Each pointer
 * may be NULL. Any thread, no lock. */
void voxelwater_world_version_numbers(int32_t* major, int32_t* minor, int32_t* patch);

/** A world of chunks_x by chunks_z air chunks (keys 0..chunks_x-1, 0..chunks_z-1;
 * 0 by 0: no chunks), starting the engine if none runs. settings may be NULL.
 * *world receives the handle. Any thread. */
voxelwater_world_status voxelwater_world_create(const voxelwater_world_settings* settings, int32_t chunks_x,
                                                int32_t chunks_z, voxelwater_world** world);
/** Fills options with the defaults (all as zero-initialised settings) and its size. */
void voxelwater_world_default_options(voxelwater_world_options* options);
/** As voxelwater_world_create, with options (NULL: the defaults). A first world
 * starts the engine with them; a later one whose task system, allocator or log
 * differs from the engine's (by functions and contexts) is refused with
 * ENGINE_ERROR. INVALID_ARGUMENT for a size of no version of the struct. Any thread. */
voxelwater_world_status voxelwater_world_create_with_options(const voxelwater_world_options* options,
                                                             int32_t chunks_x, int32_t chunks_z,
                                                             voxelwater_world** world);
/** Frees the world (NULL: nothing to do); the last one stops the engine. The handle
 * is invalid afterwards. Any thread, never while another call uses the world. */
voxelwater_world_status voxelwater_world_destroy(voxelwater_world* world);
/** The engine's build (VOXELWATER_WORLD_BUILD_BASELINE or _WIDE) and worker count. Any thread. */
voxelwater_world_status voxelwater_world_engine(const voxelwater_world* world, int32_t* build, int32_t* worker_count);

/** Adds an air chunk, as a game streams one in. REFUSED when it exists. Any thread. */
voxelwater_world_status voxelwater_world_add_chunk(voxelwater_world* world, int32_t chunk_x, int32_t chunk_z);
/** Removes a chunk and its pending changes. Any thread. */
voxelwater_world_status voxelwater_world_remove_chunk(voxelwater_world* world, int32_t chunk_x, int32_t chunk_z);
/** *count receives the number of chunks; keys (x, z pairs, ascending by x then z)
 * the keys when capacity (in pairs) holds them all, else BUFFER_TOO_SMALL. Any thread. */
voxelwater_world_status voxelwater_world_chunks(const voxelwater_world* world, int32_t* keys, size_t capacity,
                                                size_t* count);
/** As voxelwater_world_chunks, for the chunks the next step simulates (for overlays). Any thread. */
voxelwater_world_status voxelwater_world_active_chunks(const voxelwater_world* world, int32_t* keys,
                                                       size_t capacity, size_t* count);

/** Gives a voxel (world coordinates, y 0..255) a mass of 0..58500 and records it as
 * changed, so the next step wakes it. Any thread. */
voxelwater_world_status voxelwater_world_set_mass(voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                                  int32_t mass);
/** A voxel's mass. Any thread. */
voxelwater_world_status voxelwater_world_mass(const voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                              int32_t* mass);
/** Sets a voxel's closed faces (VOXELWATER_WORLD_CLOSED_* bits, 0..0x3F) and records
 * it as changed. Any thread. */
voxelwater_world_status voxelwater_world_set_state(voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                                   uint8_t state);
/** A voxel's closed faces. Any thread. */
voxelwater_world_status voxelwater_world_state(const voxelwater_world* world, int32_t x, int32_t y, int32_t z,
                                               uint8_t* state);
/** Makes y bottom..top of every column min_x..max_x by min_z..max_z a ground-water
 * band: open, full, refilled by every step. Any thread. */
voxelwater_world_status voxelwater_world_set_ground_water(voxelwater_world* world, int32_t min_x, int32_t min_z,
                                                          int32_t max_x, int32_t max_z, int32_t bottom,
                                                          int32_t top);
/** Gives every open voxel of the box outside ground water the mass (0..58500) and
 * records it; *added (may be NULL) receives the mass added. Any thread. */
voxelwater_world_status voxelwater_world_fill_water(voxelwater_world* world, const voxelwater_world_box* box,
                                                    int32_t mass, int64_t* added);
/** Makes every voxel of the box solid. Any thread. */
voxelwater_world_status voxelwater_world_fill_solid(voxelwater_world* world, const voxelwater_world_box* box);
/** Closes the faces (VOXELWATER_WORLD_CLOSED_* bits) of every voxel of the box. Any thread. */
voxelwater_world_status voxelwater_world_close_faces(voxelwater_world* world, const voxelwater_world_box* box,
                                                     uint8_t faces);
/** Ground: heights (size_x * size_z of them, 0..256, row by row along x) of the
 * columns from (origin_x, origin_z); each column is made solid below its height. Any thread. */
voxelwater_world_status voxelwater_world_place_terrain(voxelwater_world* world, int32_t origin_x, int32_t origin_z,
                                                       int32_t size_x, int32_t size_z, const int32_t* heights);

/** Runs steps (1..1000000) steps, stopping at a failed one (STEP_FAILED, the report
 * names the job). report may be NULL. REFUSED after an earlier failed step. Any thread. */
voxelwater_world_status voxelwater_world_step(voxelwater_world* world, int32_t steps,
                                              voxelwater_world_step_report* report);
/** As voxelwater_world_step, writing the report's first report_size bytes (at least
 * the size of this version's report; a caller built with a later, larger report gets
 * its new fields zeroed), so that the report may grow. Any thread. */
voxelwater_world_status voxelwater_world_step_sized(voxelwater_world* world, int32_t steps,
                                                    voxelwater_world_step_report* report, size_t report_size);
/** *failed receives 1 when a step failed since the world was created or loaded, else 0. Any thread. */
voxelwater_world_status voxelwater_world_has_failed(const voxelwater_world* world, int32_t* failed);

/* Chunks in bulk. A chunk's contents are three arrays in the caller's memory, in
 * the chunk's order: masses and states of its 65536 voxels at x + 16 z + 256 y, the
 * ground-water bands of its 256 columns at x + 16 z (local coordinates). A NULL
 * array is left out: not read, not written. Water never flows into a chunk the
 * world does not hold: it stays at that border as at a closed face, and moves on
 * once the chunk is added. */

/** Copies a chunk's contents into the arrays given (each may be NULL). Any thread. */
voxelwater_world_status voxelwater_world_read_chunk_contents(const voxelwater_world* world, int32_t chunk_x,
                                                             int32_t chunk_z, int32_t* masses, uint8_t* states,
                                                             voxelwater_world_ground_water* ground_water);
/** Replaces a chunk's contents by the arrays given (a NULL array leaves that part as
 * it is), and records every voxel whose mass or state changed, and the voxels of every
 * band that changed, so the next step wakes them. Masses 0..58500, states 0..0x3F,
 * bands as voxelwater_world_ground_water says; one value outside refuses the whole
 * call, naming the voxel. Any thread. */
voxelwater_world_status voxelwater_world_write_chunk(voxelwater_world* world, int32_t chunk_x, int32_t chunk_z,
                                                     const int32_t* masses, const uint8_t* states,
                                                     const voxelwater_world_ground_water* ground_water);
/** Adds a chunk holding the arrays given (NULL: air, open, no band), as a game streams
 * one in, and wakes its water and the water of the chunks beside it that faces it.
 * REFUSED when it exists. Any thread. */
voxelwater_world_status voxelwater_world_add_chunk_contents(voxelwater_world* world, int32_t chunk_x,
                                                            int32_t chunk_z, const int32_t* masses,
                                                            const uint8_t* states,
                                                            const voxelwater_world_ground_water* ground_water);
/** Removes a chunk, as a game streams one out, first copying its contents into the
 * arrays given (each may be NULL), so that the game can keep them. REFUSED when the
 * world holds no such chunk. Any thread. */
voxelwater_world_status voxelwater_world_take_chunk(voxelwater_world* world, int32_t chunk_x, int32_t chunk_z,
                                                    int32_t* masses, uint8_t* states,
                                                    voxelwater_world_ground_water* ground_water);
/** The chunks named by keys (key_count x, z pairs, each a chunk of the world, none
 * twice) as bytes in the world file's chunk encoding, checksummed: *size receives
 * their length; buffer receives them when capacity holds them. buffer NULL with
 * capacity 0 asks for the size only. Any thread. */
voxelwater_world_status voxelwater_world_save_chunks(const voxelwater_world* world, const int32_t* keys,
                                                     size_t key_count, void* buffer, size_t capacity, size_t* size);
/** Adds the chunks saved by voxelwater_world_save_chunks (from any world), waking
 * their water as voxelwater_world_add_chunk_contents does. The bytes are checked as a
 * world file is: FILE_ERROR for damaged ones, REFUSED when the world holds one of the
 * chunks already; either way nothing is added. *loaded (may be NULL) receives the
 * count of chunks added. Any thread. */
voxelwater_world_status voxelwater_world_load_chunks(voxelwater_world* world, const void* bytes, size_t size,
                                                     size_t* loaded);

/** *steps receives the steps run since the world was created or last loaded. Any thread. */
voxelwater_world_status voxelwater_world_step_count(const voxelwater_world* world, int64_t* steps);
/** The columns whose masses the steps after step since_step changed (since_step =
 * step count - 1: the last step), for a renderer that re-meshes only those: one entry
 * per column of a chunk the world holds, ascending by chunk x, chunk z, z, x, with the
 * y range of all those steps' changes. Changes made by calls (writes, edits, loads)
 * are not listed. A ground-water voxel whose band refilled it counts as changed. The
 * world keeps the last 64 steps' changes: an older since_step is REFUSED (re-read
 * every chunk then). *count receives the entries; columns receives them when capacity
 * holds them (columns NULL with capacity 0 asks for the count only). Any thread. */
voxelwater_world_status voxelwater_world_changed_columns(const voxelwater_world* world, int64_t since_step,
                                                         voxelwater_world_column_change* columns, size_t capacity,
                                                         size_t* count);

/** The 256 masses of world column (x, z), y 0..255, into masses (count >= 256). Any thread. */
voxelwater_world_status voxelwater_world_read_column(const voxelwater_world* world, int32_t x, int32_t z,
                                                     int32_t* masses, size_t count);
/** The 65536 masses of a chunk at x + 16 z + 256 y (local coordinates) into masses
 * (count >= 65536). Any thread. */
voxelwater_world_status voxelwater_world_read_chunk(const voxelwater_world* world, int32_t chunk_x, int32_t chunk_z,
                                                    int32_t* masses, size_t count);
/** The world's mass outside and inside ground-water bands. Any thread. */
voxelwater_world_status voxelwater_world_total_mass(const voxelwater_world* world, int64_t* outside,
                                                    int64_t* inside);
/** A digest of everything a save holds that a step reads (masses, closed faces, ground-water bands, active
 * voxels and chunks, recorded changes; not the run state), the same on every build, worker count and run. Any thread. */
voxelwater_world_status voxelwater_world_digest(const voxelwater_world* world, uint64_t* digest);

/** Saves to path atomically (written beside it and renamed). Any thread. */
voxelwater_world_status voxelwater_world_save_file(const voxelwater_world* world, const char* path);
/** Replaces the world by the one saved at path, lifting a failed step's refusal. Any thread. */
voxelwater_world_status voxelwater_world_load_file(voxelwater_world* world, const char* path);
/** *size receives the bytes of the world file; buffer receives them when capacity
 * holds them (buffer may be NULL with capacity 0), else BUFFER_TOO_SMALL. Any thread. */
voxelwater_world_status voxelwater_world_save_memory(const voxelwater_world* world, void* buffer, size_t capacity,
                                                     size_t* size);
/** As voxelwater_world_load_file, from the size bytes of a world file. Any thread. */
voxelwater_world_status voxelwater_world_load_memory(voxelwater_world* world, const void* bytes, size_t size);

#ifdef __cplusplus
}
#endif

#endif
