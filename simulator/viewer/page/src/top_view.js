// The top view: one square cell per column at the world's own aspect, the ground
// by height and lit from the north-west, water over it by depth, as the run's
// top-view picture draws them; with the overlays, the section's line and a key.
// A click picks the section.
import { FullMass, MinMass, css, depthColour, flatGround, groundColour, lit, mix, palette, waterOpacity } from './colours.js';
import { MinChunkBorderPixels, drawCells, fitCells } from './flat_canvas.js';
import { noteEntry, overlayKey, rampEntry, showLegend, swatchEntry } from './legend.js';
import { ChunkActive, ChunkSettled, ChunkWoken, HasGroundWater } from './world_data.js';

/** The tallest the view is drawn, in CSS pixels; the width follows the world's aspect. */
const MaxHeight = 260;

export class TopView {
  constructor(canvas, legend, onPick) {
    this.canvas = canvas;
    this.legend = legend;
    this.context = canvas.getContext('2d');
    this.cell = 1;
    canvas.addEventListener('click', (event) => {
      if (!this.data) return;
      const box = canvas.getBoundingClientRect();
      const x = Math.floor(((event.clientX - box.left) / box.width) * this.data.sizeX);
      const z = Math.floor(((event.clientY - box.top) / box.height) * this.data.sizeZ);
      if (x >= 0 && z >= 0 && x < this.data.sizeX && z < this.data.sizeZ) onPick(this.data.originX + x, this.data.originZ + z);
    });
  }

  /** How far column i stands above its neighbour at (di, dj), at most 3: a step is drawn on the higher column only. */
  dropTo(i, di, dj) {
    const data = this.data;
    const x = (i % data.sizeX) + di;
    const z = Math.floor(i / data.sizeX) + dj;
    if (x < 0 || z < 0 || x >= data.sizeX || z >= data.sizeZ) return 0;
    const n = z * data.sizeX + x;
    if (!data.present[n]) return 0;
    return Math.min(3, Math.max(0, data.ground[i] - data.ground[n]));
  }

  columnColour(i, scales, overlays) {
    const data = this.data;
    if (!data.present[i]) return palette.noChunk;
    const { lowest, highest, deepest } = scales;
    const t = highest > lowest ? (data.ground[i] - lowest) / (highest - lowest) : flatGround;
    const light = this.dropTo(i, -1, 0) + this.dropTo(i, 0, -1) - this.dropTo(i, 1, 0) - this.dropTo(i, 0, 1);
    let colour = lit(groundColour(t), 0.06 * light);
    if (data.flags[i] & HasGroundWater) colour = mix(colour, palette.groundWater, 0.65);
    const depth = data.mass[i] / FullMass;
    if (data.mass[i] >= MinMass) colour = mix(colour, depthColour(depth, deepest), waterOpacity(depth));
    if (overlays.activeVoxels && data.activeVoxels[i] > 0) colour = palette.activeVoxel;
    return colour;
  }

  draw(data, overlays, section) {
    this.data = data;
    if (data.sizeX <= 0) return;
    const box = { width: this.canvas.parentElement.clientWidth || 300, height: MaxHeight };
    const { cell, ratio } = fitCells(this.canvas, data.sizeX, data.sizeZ, box);
    this.cell = cell;
    const scales = data.ranges();
    const image = new ImageData(data.sizeX, data.sizeZ);
    for (let i = 0; i < data.ground.length; ++i) {
      const colour = this.columnColour(i, scales, overlays);
      image.data[i * 4] = colour[0] * 255;
      image.data[i * 4 + 1] = colour[1] * 255;
      image.data[i * 4 + 2] = colour[2] * 255;
      image.data[i * 4 + 3] = 255;
    }
    const context = this.context;
    drawCells(context, image, this.canvas);
    context.save();
    context.scale(cell * ratio, cell * ratio);
    this.drawChunks(data, overlays);
    this.drawSection(data, section);
    context.restore();
    this.showKey(data, scales, overlays);
  }

  get bordersShown() {
    return 16 * this.cell >= MinChunkBorderPixels;
  }

  /**
   * Chunk overlays in column units. Outlines where chunks are large enough to
   * tell apart; below that a chunk is a tinted square, and borders are left out.
   */
  drawChunks(data, overlays) {
    const context = this.context;
    const pixel = 1 / this.cell;
    const outlined = this.bordersShown;
    context.lineWidth = 1.5 * pixel;
    for (let cz = 0; cz < data.chunksZ; ++cz) {
      for (let cx = 0; cx < data.chunksX; ++cx) {
        const flags = data.chunkFlags[cz * data.chunksX + cx];
        let colour = null;
        if (overlays.borders && outlined) colour = palette.border;
        if (overlays.activeChunks && flags & ChunkActive) colour = palette.active;
        if (overlays.woken && flags & ChunkWoken) colour = palette.woken;
        if (overlays.woken && flags & ChunkSettled) colour = palette.settled;
        if (!colour) continue;
        if (outlined) {
          context.strokeStyle = css(colour);
          context.strokeRect(cx * 16 + pixel, cz * 16 + pixel, 16 - 2 * pixel, 16 - 2 * pixel);
        } else {
          context.fillStyle = css(colour, 0.45);
          context.fillRect(cx * 16, cz * 16, 16, 16);
        }
      }
    }
  }

  drawSection(data, section) {
    const context = this.context;
    context.strokeStyle = css(palette.marker);
    context.lineWidth = 2 / this.cell;
    context.beginPath();
    if (section.along === 'x') {
      context.moveTo(0, section.at - data.originZ + 0.5);
      context.lineTo(data.sizeX, section.at - data.originZ + 0.5);
    } else {
      context.moveTo(section.at - data.originX + 0.5, 0);
      context.lineTo(section.at - data.originX + 0.5, data.sizeZ);
    }
    context.stroke();
  }

  showKey(data, scales, overlays) {
    const entries = [rampEntry('water depth', (t) => depthColour(t * t * scales.deepest, scales.deepest), 'film', `${scales.deepest} voxels`)];
    if (scales.highest > scales.lowest) entries.push(rampEntry('ground y', groundColour, String(scales.lowest), String(scales.highest)));
    else entries.push(swatchEntry(`ground, all at y = ${scales.lowest}`, groundColour(flatGround)));
    if (data.flags.some((f) => f & HasGroundWater)) entries.push(swatchEntry('ground-water layer', palette.groundWater));
    if (data.present.includes(0)) entries.push(swatchEntry('no chunk', palette.noChunk));
    entries.push(...overlayKey(overlays, this.bordersShown));
    entries.push(noteEntry(`1 cell = 1 column; ${this.cell >= 1 ? `${this.cell.toFixed(1)} px` : `${(1 / this.cell).toFixed(1)} columns a pixel`}`));
    showLegend(this.legend, entries);
  }
}
