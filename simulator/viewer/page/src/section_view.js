// The section view: one vertical plane of voxels, read from the server, drawn as
// the run's cross-section picture draws it: rock, air, water filling each voxel
// by its mass, over-full voxels, ground water, and active voxels marked.
import { FullMass, MinMass, css, massColour, palette } from './colours.js';

const NoChunk = 0xff;
const Solid = 0x3f;

export class SectionView {
  constructor(canvas, caption) {
    this.canvas = canvas;
    this.caption = caption;
    this.context = canvas.getContext('2d');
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
    const canvas = this.canvas;
    canvas.width = length;
    canvas.height = top;
    const image = this.context.createImageData(length, top);
    for (let c = 0; c < length; ++c) {
      for (let y = 0; y < top; ++y) {
        const v = c * 256 + y;
        const state = states[v];
        let colour;
        if (state === NoChunk) colour = palette.noChunk;
        else if ((state & Solid) === Solid) colour = palette.rock;
        else if (state & 0x40) colour = palette.groundWater;
        else if (masses[v] > FullMass) colour = palette.overFull;
        else if (masses[v] >= MinMass) colour = massColour(masses[v]);
        else colour = palette.air;
        if (overlays.activeVoxels && state !== NoChunk && state & 0x80) colour = [colour[0] * 0.5 + 0.5, colour[1] * 0.5 + 0.31, colour[2] * 0.5];
        const p = ((top - 1 - y) * length + c) * 4;
        image.data[p] = colour[0] * 255;
        image.data[p + 1] = colour[1] * 255;
        image.data[p + 2] = colour[2] * 255;
        image.data[p + 3] = 255;
      }
    }
    this.context.putImageData(image, 0, 0);
    this.context.fillStyle = css(palette.closedFace, 0.35);
    for (let chunk = 16 - (((from % 16) + 16) % 16); chunk < length; chunk += 16) this.context.fillRect(chunk, 0, 0.25, top);
    const fixed = along === 'x' ? 'z' : 'x';
    this.caption.textContent = `section along ${along} at ${fixed} = ${at}, step ${step} (y 0..${top - 1})`;
  }
}
