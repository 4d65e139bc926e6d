// The top view: one pixel per column, the ground by height and lit from the
// north-west, water over it by depth, as the run's top-view picture draws them;
// with the overlays and the section's line. A click picks the section.
import { FullMass, MinMass, css, depthColour, flatGround, groundColour, lit, mix, palette } from './colours.js';
import { ChunkActive, ChunkSettled, ChunkWoken, HasGroundWater } from './world_data.js';

export class TopView {
  constructor(canvas, onPick) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d');
    canvas.addEventListener('click', (event) => {
      if (!this.data) return;
      const box = canvas.getBoundingClientRect();
      const scale = Math.min(box.width / this.data.sizeX, box.height / this.data.sizeZ);
      const x = Math.floor((event.clientX - box.left - this.offsetX(box, scale)) / scale);
      const z = Math.floor((event.clientY - box.top - this.offsetZ(box, scale)) / scale);
      if (x >= 0 && z >= 0 && x < this.data.sizeX && z < this.data.sizeZ) onPick(this.data.originX + x, this.data.originZ + z);
    });
  }

  offsetX(box, scale) {
    return (box.width - this.data.sizeX * scale) / 2;
  }

  offsetZ(box, scale) {
    return (box.height - this.data.sizeZ * scale) / 2;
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

  draw(data, overlays, section) {
    this.data = data;
    if (data.sizeX <= 0) return;
    const canvas = this.canvas;
    canvas.width = data.sizeX;
    canvas.height = data.sizeZ;
    const image = this.context.createImageData(data.sizeX, data.sizeZ);
    const { lowest, highest, deepest } = data.ranges();
    for (let i = 0; i < data.ground.length; ++i) {
      let colour = palette.noChunk;
      if (data.present[i]) {
        const t = highest > lowest ? (data.ground[i] - lowest) / (highest - lowest) : flatGround;
        const light = this.dropTo(i, -1, 0) + this.dropTo(i, 0, -1) - this.dropTo(i, 1, 0) - this.dropTo(i, 0, 1);
        colour = lit(groundColour(t), 0.06 * light);
        if (data.flags[i] & HasGroundWater) colour = mix(colour, palette.groundWater, 0.65);
        const depth = data.mass[i] / FullMass;
        if (data.mass[i] >= MinMass) colour = mix(colour, depthColour(depth, deepest), Math.min(1, 0.1 + 1.8 * depth));
        if (overlays.activeVoxels && data.activeVoxels[i] > 0) colour = mix(colour, palette.active, 0.6);
      }
      image.data[i * 4] = colour[0] * 255;
      image.data[i * 4 + 1] = colour[1] * 255;
      image.data[i * 4 + 2] = colour[2] * 255;
      image.data[i * 4 + 3] = 255;
    }
    this.context.putImageData(image, 0, 0);
    this.drawChunks(data, overlays);
    this.drawSection(data, section);
  }

  drawChunks(data, overlays) {
    const context = this.context;
    context.lineWidth = Math.max(1, data.sizeX / 400);
    for (let cz = 0; cz < data.chunksZ; ++cz) {
      for (let cx = 0; cx < data.chunksX; ++cx) {
        const flags = data.chunkFlags[cz * data.chunksX + cx];
        let colour = null;
        if (overlays.borders) colour = css([0.5, 0.5, 0.5], 0.6);
        if (overlays.activeChunks && flags & ChunkActive) colour = css(palette.active);
        if (overlays.woken && flags & ChunkWoken) colour = css(palette.woken);
        if (overlays.woken && flags & ChunkSettled) colour = css(palette.settled);
        if (!colour) continue;
        context.strokeStyle = colour;
        context.strokeRect(cx * 16 + 0.5, cz * 16 + 0.5, 15, 15);
      }
    }
  }

  drawSection(data, section) {
    const context = this.context;
    context.strokeStyle = css(palette.marker);
    context.lineWidth = Math.max(1, data.sizeX / 300);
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
}
