// Meshes of the terrain and the water, built per region of chunks from the
// columns: one top quad per column and side quads down to a lower neighbour, so
// a 64 x 64-chunk world is a few hundred meshes, not one object per voxel.
import * as THREE from 'three';
import { FullMass, MinMass, depthColour, flatGround, groundColour, lit, mix, palette } from './colours.js';
import { HasClosedFaces, HasGroundWater, HasOverfullWater } from './world_data.js';

/** Chunks along each side of a region. */
export const RegionChunks = 4;
/** Depth in voxels at the deep end of the 3D view's water scale. */
const DeepestIn3D = 8;
/** How far the active-voxel marks float over a column's surface. */
const MarkLift = 0.05;

class QuadBuffer {
  constructor() {
    this.positions = [];
    this.normals = [];
    this.colours = [];
  }

  /** A quad of corners a, b, c, d (counter-clockwise seen from the front). */
  add(a, b, c, d, normal, colour) {
    for (const corner of [a, b, c, a, c, d]) {
      this.positions.push(corner[0], corner[1], corner[2]);
      this.normals.push(normal[0], normal[1], normal[2]);
      this.colours.push(colour[0], colour[1], colour[2]);
    }
  }

  geometry() {
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.Float32BufferAttribute(this.positions, 3));
    geometry.setAttribute('normal', new THREE.Float32BufferAttribute(this.normals, 3));
    geometry.setAttribute('color', new THREE.Float32BufferAttribute(this.colours, 3));
    geometry.computeBoundingSphere();
    return geometry;
  }

  get empty() {
    return this.positions.length === 0;
  }
}

const Sides = [
  // neighbour offset, outward normal, light (north-west lit)
  { dx: -1, dz: 0, normal: [-1, 0, 0], light: 0.12 },
  { dx: 1, dz: 0, normal: [1, 0, 0], light: -0.18 },
  { dx: 0, dz: -1, normal: [0, 0, -1], light: 0.12 },
  { dx: 0, dz: 1, normal: [0, 0, 1], light: -0.18 },
];

/**
 * How far terrain quads reach past their edges. Runs of merged tops meet their
 * neighbours' corners mid-edge (T-junctions), where the rasterizer leaves
 * pixel-wide cracks that show what lies behind: the speckles a lake's surface
 * and the edges of terrain steps showed. Overlapping by a sliver closes them in
 * the opaque terrain. Water, which blends, would darken where quads overlap: it
 * is one sheet of quads sharing their corners instead (cornerHeight).
 */
const Overlap = 1 / 32;

/** The corners of the edge of column (x, z) facing `side`, counter-clockwise seen from outside. */
function edgeOf(x, z, side) {
  if (side.dx === -1) return [[x, z + 1], [x, z]];
  if (side.dx === 1) return [[x + 1, z], [x + 1, z + 1]];
  if (side.dz === -1) return [[x, z], [x + 1, z]];
  return [[x + 1, z + 1], [x, z + 1]];
}

/**
 * The side quad of column (x, z) facing `side`, from height `low` up to `highA`
 * and `highB` at the edge's two corners, reaching `reach` past both.
 */
function sideQuad(buffer, x, z, side, low, highA, highB, colour, reach) {
  const [a, b] = edgeOf(x, z, side);
  const bottom = low - reach;
  buffer.add([a[0], bottom, a[1]], [b[0], bottom, b[1]], [b[0], highB + reach, b[1]], [a[0], highA + reach, a[1]], side.normal, lit(colour, side.light));
}

function topQuad(buffer, x, z, y, colour, length = 1, reach = 0) {
  const [x0, x1, z0, z1] = [x - reach, x + length + reach, z - reach, z + 1 + reach];
  buffer.add([x0, y, z0], [x0, y, z1], [x1, y, z1], [x1, y, z0], [0, 1, 0], colour);
}

/**
 * The ground's tops of one row of columns, a run of equal height and colour as
 * one quad, so flat ground costs a few quads a row.
 */
class RowOfTops {
  constructor(buffer) {
    this.buffer = buffer;
    this.run = null;
  }

  add(x, z, y, colour) {
    const run = this.run;
    if (run && run.x + run.length === x && run.y === y && run.colour.every((c, i) => c === colour[i])) {
      run.length += 1;
      return;
    }
    this.end();
    this.run = { x, z, y, colour, length: 1 };
  }

  end() {
    if (this.run) topQuad(this.buffer, this.run.x, this.run.z, this.run.y, this.run.colour, this.run.length, Overlap);
    this.run = null;
  }
}

/** Colours to 1/64 steps, so that neighbours of nearly the same depth share a run. */
const quantized = (colour) => colour.map((c) => Math.round(c * 64) / 64);

/**
 * Water surfaces are drawn to 1/32 of a voxel. A settled lake's columns differ by
 * a few units of mass; drawn exactly, each difference is a side face a hair high
 * that the rasterizer hits in scattered pixels, speckling the surface. The
 * floor of a thin film keeps it clear of the ground under it in the depth buffer.
 */
const SurfaceSteps = 32;

/** The height of the column's water surface, or its ground where it holds none. */
export function surfaceOf(data, index) {
  const ground = data.ground[index];
  if (data.mass[index] < MinMass || data.waterTop[index] <= ground) return ground;
  return ground + Math.max(1, Math.round((data.mass[index] / FullMass) * SurfaceSteps)) / SurfaceSteps;
}

function groundHeight(data, index) {
  if (data.flags[index] & HasGroundWater) return Math.max(data.ground[index], data.groundWaterTop[index] + 1);
  return data.ground[index];
}

/** The surface of column (x, z)'s water, or null where it holds none or there is no column. */
function wetSurface(data, x, z) {
  const i = data.index(x, z);
  if (i < 0 || !data.present[i]) return null;
  const surface = surfaceOf(data, i);
  return surface > groundHeight(data, i) ? surface : null;
}

/**
 * The water's height at corner (x, z): the mean of the surfaces of the wet
 * columns that meet there. Neighbouring wet columns share their corners, so the
 * surface is one sheet without cracks or hair-high steps between columns, which
 * the rasterizer drew as speckles and seams over a settled lake.
 */
function cornerHeight(data, x, z) {
  let sum = 0;
  let wet = 0;
  for (const [dx, dz] of [[-1, -1], [0, -1], [-1, 0], [0, 0]]) {
    const surface = wetSurface(data, x + dx, z + dz);
    if (surface === null) continue;
    sum += surface;
    wet += 1;
  }
  return sum / wet;
}

/** The top of wet column (x, z), its corners where the sheet puts them. */
function waterTop(buffer, data, x, z, colour) {
  const corner = (cx, cz) => [cx, cornerHeight(data, cx, cz), cz];
  buffer.add(corner(x, z), corner(x, z + 1), corner(x + 1, z + 1), corner(x + 1, z), [0, 1, 0], colour);
}

/**
 * Builds the terrain and water meshes of region (rx, rz), and the marks of its
 * columns holding active voxels (shown or hidden with the overlay, never rebuilt
 * for it). `scale` holds the ground range.
 */
export function buildRegion(data, rx, rz, scale) {
  const terrain = new QuadBuffer();
  const water = new QuadBuffer();
  const marks = new QuadBuffer();
  const x0 = data.originX + rx * RegionChunks * 16;
  const z0 = data.originZ + rz * RegionChunks * 16;
  const span = scale.highest - scale.lowest;
  const groundTops = new RowOfTops(terrain);
  for (let z = z0; z < z0 + RegionChunks * 16; ++z) {
    groundTops.end();
    for (let x = x0; x < x0 + RegionChunks * 16; ++x) {
      const i = data.index(x, z);
      if (i < 0 || !data.present[i]) {
        groundTops.end();
        continue;
      }
      const flags = data.flags[i];
      const ground = groundHeight(data, i);
      let colour = groundColour(span > 0 ? (data.ground[i] - scale.lowest) / span : flatGround);
      if (flags & HasGroundWater) colour = palette.groundWater;
      if (flags & HasClosedFaces) colour = mix(colour, palette.closedFace, 0.45);
      if (ground > 0) groundTops.add(x, z, ground, colour);
      else groundTops.end();
      const surface = surfaceOf(data, i);
      const wet = surface > ground;
      let waterColour = quantized(depthColour(data.depth(i), DeepestIn3D));
      if (flags & HasOverfullWater) waterColour = mix(waterColour, palette.overFull, 0.35);
      if (wet) waterTop(water, data, x, z, waterColour);
      if (data.activeVoxels[i] > 0) topQuad(marks, x, z, Math.max(surface, ground) + MarkLift, palette.activeVoxel);
      for (const side of Sides) {
        const n = data.index(x + side.dx, z + side.dz);
        const present = n >= 0 && data.present[n];
        const neighbourGround = present ? groundHeight(data, n) : 0;
        if (neighbourGround < ground) sideQuad(terrain, x, z, side, neighbourGround, ground, ground, colour, Overlap);
        // Water meets water in the shared sheet; toward a dry or lower column it shows its side.
        if (!wet || wetSurface(data, x + side.dx, z + side.dz) !== null) continue;
        const [a, b] = edgeOf(x, z, side);
        const [highA, highB] = [cornerHeight(data, a[0], a[1]), cornerHeight(data, b[0], b[1])];
        const low = Math.max(neighbourGround, ground);
        if (low < Math.max(highA, highB)) sideQuad(water, x, z, side, low, highA, highB, waterColour, 0);
      }
    }
  }
  groundTops.end();
  const geometry = (buffer) => (buffer.empty ? null : buffer.geometry());
  return { terrain: geometry(terrain), water: geometry(water), marks: geometry(marks) };
}

/** The highest surface of each chunk, for the overlays' outlines. */
export function chunkTop(data, cx, cz) {
  let top = 0;
  for (let z = 0; z < 16; ++z) {
    for (let x = 0; x < 16; ++x) {
      const i = (cz * 16 + z) * data.sizeX + cx * 16 + x;
      if (data.present[i]) top = Math.max(top, surfaceOf(data, i), groundHeight(data, i));
    }
  }
  return top;
}
