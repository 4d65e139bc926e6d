// What the pointer is over: the voxel, its chunk and its column at once from the
// page's copy of the columns, then the voxel's own mass, closed faces and active
// bit from the server, asked once the pointer rests on it.
import * as api from './api.js';
import { FullMass } from './colours.js';
import { HasGroundWater } from './world_data.js';

/** How long the pointer rests on a voxel before the server is asked about it. */
const RestMilliseconds = 120;

export class PickInfo {
  constructor(element) {
    this.element = element;
    this.key = null;
    this.timer = 0;
  }

  hide() {
    this.key = null;
    clearTimeout(this.timer);
    this.element.hidden = true;
  }

  /** Shows the voxel `pick.behind`, the one the pointer is on. */
  show(data, pick) {
    if (!pick) return this.hide();
    const { x, y, z } = pick.behind;
    const key = `${x},${y},${z}`;
    if (key === this.key) return;
    this.key = key;
    const i = data.index(x, z);
    if (i < 0) return this.hide();
    const lines = [`voxel (${x}, ${y}, ${z}) in chunk (${Math.floor(x / 16)}, ${Math.floor(z / 16)})`, columnLine(data, i), 'voxel: asking the server…'];
    this.render(lines);
    clearTimeout(this.timer);
    this.timer = setTimeout(async () => {
      try {
        const voxel = await api.voxel(x, y, z);
        if (this.key === key) this.render([...lines.slice(0, 2), voxelLine(voxel)]);
      } catch (error) {
        if (this.key === key) this.render([...lines.slice(0, 2), `voxel: ${error.message}`]);
      }
    }, RestMilliseconds);
  }

  render(lines) {
    this.element.textContent = lines.join('\n');
    this.element.hidden = false;
  }
}

function columnLine(data, i) {
  const water = data.mass[i] > 0 ? `${(data.mass[i] / FullMass).toFixed(2)} voxels of water (${data.mass[i].toLocaleString()})` : 'dry';
  const groundWater = data.flags[i] & HasGroundWater ? `, ground water y ${data.groundWaterBottom[i]}..${data.groundWaterTop[i]}` : '';
  return `column: ground to y ${data.ground[i]}, ${water}, ${data.activeVoxels[i]} active${groundWater}`;
}

function voxelLine(voxel) {
  const faces = voxel.closed_faces.length === 6 ? 'solid' : voxel.closed_faces.length ? `closed ${voxel.closed_faces.join(' ')}` : 'open';
  const parts = [`mass ${voxel.mass.toLocaleString()}`, faces, voxel.active ? 'active' : 'not active'];
  if (voxel.ground_water) parts.push('in the ground-water layer');
  return `voxel: ${parts.join(' · ')}`;
}
