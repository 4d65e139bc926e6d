// The page's copy of the world's columns, kept up to date from the server's
// frames (see simulator/viewer/view_frames.h for the layout), which carry only
// the columns changed since the version the page names.

export const ChunkActive = 0x01;
export const ChunkWoken = 0x02;
export const ChunkSettled = 0x04;
export const HasGroundWater = 0x01;
export const HasOverfullWater = 0x02;
export const HasClosedFaces = 0x04;

const ColumnBytes = 10;
const FrameHeaderBytes = 40;
const ChunkHeaderBytes = 41;

export class WorldData {
  constructor() {
    this.version = 0;
    this.generation = 0;
    this.step = 0;
    this.resize({ minX: 0, minZ: 0, maxX: -1, maxZ: -1 });
  }

  resize(bounds) {
    this.bounds = bounds;
    this.chunksX = bounds.maxX - bounds.minX + 1;
    this.chunksZ = bounds.maxZ - bounds.minZ + 1;
    this.sizeX = this.chunksX * 16;
    this.sizeZ = this.chunksZ * 16;
    this.originX = bounds.minX * 16;
    this.originZ = bounds.minZ * 16;
    const columns = Math.max(0, this.sizeX * this.sizeZ);
    this.present = new Uint8Array(columns);
    this.ground = new Uint8Array(columns);
    this.waterTop = new Uint8Array(columns);
    this.groundWaterBottom = new Uint8Array(columns);
    this.groundWaterTop = new Uint8Array(columns);
    this.mass = new Uint32Array(columns);
    this.activeVoxels = new Uint8Array(columns);
    this.flags = new Uint8Array(columns);
    this.chunkFlags = new Uint8Array(Math.max(0, this.chunksX * this.chunksZ));
  }

  /** The index of world column (x, z), or -1 outside the world. */
  index(x, z) {
    const i = x - this.originX;
    const j = z - this.originZ;
    if (i < 0 || j < 0 || i >= this.sizeX || j >= this.sizeZ) return -1;
    return j * this.sizeX + i;
  }

  /** Depth of the column's water in voxels. */
  depth(index) {
    return this.mass[index] / 19500;
  }

  /**
   * Takes a frame; returns the chunks it changed as indices (cz * chunksX + cx)
   * into chunkFlags, and whether the world was replaced.
   */
  apply(buffer) {
    const view = new DataView(buffer);
    const magic = String.fromCharCode(view.getUint8(0), view.getUint8(1), view.getUint8(2), view.getUint8(3));
    if (magic !== 'VWF1') throw new Error('not a frame');
    const generation = view.getUint32(8, true);
    const bounds = {
      minX: view.getInt32(20, true),
      minZ: view.getInt32(24, true),
      maxX: view.getInt32(28, true),
      maxZ: view.getInt32(32, true),
    };
    const replaced = generation !== this.generation;
    if (replaced) this.resize(bounds);
    this.version = view.getUint32(4, true);
    this.generation = generation;
    this.step = Number(view.getBigInt64(12, true));
    const count = view.getUint32(36, true);
    const changed = [];
    let at = FrameHeaderBytes;
    for (let n = 0; n < count; ++n) {
      const cx = view.getInt32(at, true) - bounds.minX;
      const cz = view.getInt32(at + 4, true) - bounds.minZ;
      const chunk = cz * this.chunksX + cx;
      this.chunkFlags[chunk] = view.getUint8(at + 8);
      const mask = at + 9;
      at += ChunkHeaderBytes;
      for (let c = 0; c < 256; ++c) {
        if ((view.getUint8(mask + (c >> 3)) & (1 << (c & 7))) === 0) continue;
        const i = (cz * 16 + (c >> 4)) * this.sizeX + cx * 16 + (c & 15);
        this.present[i] = 1;
        this.ground[i] = view.getUint8(at);
        this.waterTop[i] = view.getUint8(at + 1);
        this.groundWaterBottom[i] = view.getUint8(at + 2);
        this.groundWaterTop[i] = view.getUint8(at + 3);
        this.mass[i] = view.getUint32(at + 4, true);
        this.activeVoxels[i] = view.getUint8(at + 8);
        this.flags[i] = view.getUint8(at + 9);
        at += ColumnBytes;
      }
      changed.push(chunk);
    }
    return { changed, replaced };
  }

  /** The lowest and highest ground and the deepest water, for the colour scales. */
  ranges() {
    let lowest = 256;
    let highest = 0;
    let deepest = 1;
    for (let i = 0; i < this.ground.length; ++i) {
      if (!this.present[i]) continue;
      lowest = Math.min(lowest, this.ground[i]);
      highest = Math.max(highest, this.ground[i]);
      deepest = Math.max(deepest, this.mass[i] / 19500);
    }
    return { lowest, highest, deepest: Math.ceil(deepest) };
  }
}
