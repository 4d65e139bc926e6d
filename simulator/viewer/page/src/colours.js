// The colour scales of the simulator's pictures, read from the server
// (/api/palette, from simulator/pictures/color_scales.h) by loadPalette() before
// anything is drawn, so the page and the pictures of `voxelwater run` read the
// same. The page's own overlay colours are kept here.

export const FullMass = 19500;
export const MinMass = 196;

/**
 * The pictures' colours, filled by loadPalette(), and the overlays'. The overlay
 * colours are ones no ground, water, rock or marker colour comes near, so a
 * marked voxel never reads as ground or water: violet, orange, yellow, black.
 */
export const palette = {
  activeVoxel: [0.62, 0.0, 0.93],
  active: [1.0, 0.45, 0.0],
  woken: [0.98, 0.86, 0.0],
  settled: [0.0, 0.0, 0.0],
  border: [0.5, 0.5, 0.55],
};
let groundRamp = [];
let waterRamp = [];
/** Where on the ground ramp a world without hills sits. */
export let flatGround = 0.3;

export async function loadPalette() {
  const response = await fetch('/api/palette');
  if (!response.ok) throw new Error(`no colour scales from the server: ${response.status}`);
  const scales = await response.json();
  Object.assign(palette, scales.colours);
  groundRamp = scales.ground_ramp;
  waterRamp = scales.water_ramp;
  flatGround = scales.flat_ground;
}

export function mix(from, to, t) {
  return [from[0] + (to[0] - from[0]) * t, from[1] + (to[1] - from[1]) * t, from[2] + (to[2] - from[2]) * t];
}

function ramp(stops, t) {
  t = Math.min(1, Math.max(0, t));
  for (let i = 1; i < stops.length; ++i) {
    if (t <= stops[i][0]) return mix(stops[i - 1][1], stops[i][1], (t - stops[i - 1][0]) / (stops[i][0] - stops[i - 1][0]));
  }
  return stops[stops.length - 1][1];
}

/** Ground by height, from the lowest (0) to the highest (1) ground of the world. */
export const groundColour = (t) => ramp(groundRamp, t);
/** Water by depth in voxels against the deepest of the scale; the square root gives shallow water room. */
export const depthColour = (depth, deepest) => ramp(waterRamp, Math.sqrt(Math.min(1, Math.max(0, depth / deepest))));
/** A voxel's water by its mass against a full voxel, as the section draws it. */
export const massColour = (mass) => ramp(waterRamp, mass / FullMass);
/** A thin film lets the ground show through; half a voxel or more hides it. */
export const waterOpacity = (depth) => Math.min(1, 0.1 + 1.8 * depth);
/** Lit (light > 0) toward white or shaded (light < 0) toward black. */
export const lit = (colour, light) => (light >= 0 ? mix(colour, [1, 1, 1], light) : mix(colour, [0, 0, 0], -light));

/** A CSS gradient along a ramp's stops, bottom (0) to top (1), or along `through` positions of it. */
export function rampGradient(ramp, through = null) {
  const stops = through ? through.map((t) => [t, ramp(t)]) : [0, 0.25, 0.5, 0.75, 1].map((t) => [t, ramp(t)]);
  return `linear-gradient(to top, ${stops.map(([t, c]) => `${css(c)} ${(t * 100).toFixed(0)}%`).join(', ')})`;
}

export const css = (colour, alpha = 1) =>
  `rgba(${Math.round(colour[0] * 255)}, ${Math.round(colour[1] * 255)}, ${Math.round(colour[2] * 255)}, ${alpha})`;
