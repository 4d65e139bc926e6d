// The section view: one vertical plane of voxels, read from the server, drawn as
// the run's cross-section picture draws it (rock, air, water filling each voxel
// by its mass, over-full voxels, ground water, active voxels marked), square
// voxels at the world's aspect: a plane too long for the panel scrolls.
import { FullMass, MinMass, massColour, mix, palette } from './colours.js';
import { MinChunkBorderPixels, drawCells, fitCells } from './flat_canvas.js';
import { noteEntry, overlayKey, rampEntry, showLegend, swatchEntry } from './legend.js';

const NoChunk = 0xff;
const Solid = 0x3f;
const InGroundWater = 0x40;
const Active = 0x80;
const MaxHeight = 260;
/** Voxels are drawn at least this many CSS pixels square, so a 1024-column plane is not a hairline. */
const MinVoxelPixels = 3;

export class SectionView {
  constructor(canvas, caption, legend) {
    this.canvas = canvas;
    this.caption = caption;
    this.legend = legend;
    this.context = canvas.getContext('2d');
  }

  voxelColour(state, mass, overlays) {
    let colour;
    if (state === NoChunk) return palette.noChunk;
    if ((state & Solid) === Solid) colour = palette.rock;
    else if (state & InGroundWater) colour = palette.groundWater;
    else if (mass > FullMass) colour = palette.overFull;
    else if (mass >= MinMass) colour = massColour(mass);
    else colour = palette.air;
    if (overlays.activeVoxels && state & Active) colour = mix(colour, palette.activeVoxel, 0.75);
    return colour;
  }

  /** Draws a section ("VWS1", see simulator/viewer/view_frames.h) up to a little above its highest ground or water. */
  draw(buffer, overlays) {
    const view = new DataView(buffer);
    const along = view.getUint8(4) === 0 ? 'x' : 'z';
    const at = view.getInt32(8, true);
    const from = view.getInt32(12, true);
    const length = view.getInt32(16, true);
    const step = Number(view.getBigInt64(20, true));
    const masses = new Uint16Array(buffer.slice(28, 28 + length * 256 * 2));
    const states = new Uint8Array(buffer, 28 + length * 256 * 2, length * 256);
    let top = 8;
    const kinds = new Set();
    for (let c = 0; c < length; ++c) {
      for (let y = 255; y >= top; --y) {
        const v = c * 256 + y;
        if (states[v] !== NoChunk && ((states[v] & Solid) === Solid || masses[v] >= MinMass)) {
          top = y + 1;
          break;
        }
      }
    }
    top = Math.min(256, top + 6);
    const box = { width: this.canvas.parentElement.clientWidth || 400, height: MaxHeight };
    const { cell, ratio } = fitCells(this.canvas, length, top, box, MinVoxelPixels);
    const image = new ImageData(length, top);
    for (let c = 0; c < length; ++c) {
      for (let y = 0; y < top; ++y) {
        const v = c * 256 + y;
        const state = states[v];
        if (state === NoChunk) kinds.add('none');
        else if (state & InGroundWater) kinds.add('ground water');
        else if (masses[v] > FullMass) kinds.add('over-full');
        const colour = this.voxelColour(state, masses[v], overlays);
        const p = ((top - 1 - y) * length + c) * 4;
        image.data[p] = colour[0] * 255;
        image.data[p + 1] = colour[1] * 255;
        image.data[p + 2] = colour[2] * 255;
        image.data[p + 3] = 255;
      }
    }
    drawCells(this.context, image, this.canvas);
    const bordersShown = 16 * cell >= MinChunkBorderPixels;
    if (bordersShown) this.drawChunkBorders(from, length, cell * ratio);
    const fixed = along === 'x' ? 'z' : 'x';
    this.caption.textContent = `section along ${along} at ${fixed} = ${at}, step ${step.toLocaleString()} (y 0..${top - 1}); click to turn it`;
    this.along = along;
    this.at = at;
    this.showKey(kinds, overlays, bordersShown);
  }

  drawChunkBorders(from, length, pixelsPerVoxel) {
    const context = this.context;
    context.save();
    context.strokeStyle = 'rgba(40, 40, 48, 0.55)';
    context.setLineDash([4, 4]);
    context.lineWidth = 1;
    for (let c = (16 - (((from % 16) + 16) % 16)) % 16 || 16; c < length; c += 16) {
      const x = Math.round(c * pixelsPerVoxel) + 0.5;
      context.beginPath();
      context.moveTo(x, 0);
      context.lineTo(x, this.canvas.height);
      context.stroke();
    }
    context.restore();
  }

  showKey(kinds, overlays, bordersShown) {
    const entries = [rampEntry('water in a voxel', (t) => massColour(t * FullMass), 'a little', `full (${FullMass})`)];
    if (kinds.has('over-full')) entries.push(swatchEntry('over-full (pressed up)', palette.overFull));
    entries.push(swatchEntry('solid', palette.rock), swatchEntry('open, dry', palette.air));
    if (kinds.has('ground water')) entries.push(swatchEntry('ground-water layer', palette.groundWater));
    if (kinds.has('none')) entries.push(swatchEntry('no chunk', palette.noChunk));
    entries.push(...overlayKey({ activeVoxels: overlays.activeVoxels }, false));
    if (bordersShown) entries.push(noteEntry('dashed: chunk borders'));
    showLegend(this.legend, entries);
  }
}
