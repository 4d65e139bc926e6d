// The 3D view: terrain and water meshes per region, chunk outlines and
// active-voxel marks for the overlays, orbit controls with presets, and picking
// the voxel under the pointer. The camera stays where the user put it: only a
// world of another size, or the user, moves it.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { palette } from './colours.js';
import { RegionChunks, buildRegion, chunkTop } from './meshes.js';
import { ChunkActive, ChunkSettled, ChunkWoken } from './world_data.js';

export class Scene3D {
  /** Throws when the browser gives no WebGL context: the view cannot draw without one. */
  constructor(canvas) {
    if (!document.createElement('canvas').getContext('webgl2'))
      throw new Error('this browser gives the page no WebGL 2 context, so the 3D view cannot draw');
    this.canvas = canvas;
    // The drawing buffer is kept so that a screenshot or a test can read what was drawn.
    // Multisampling: seen from afar, a terrain step's side is a fraction of a pixel
    // high, and drawn without it each one is a dark line of scattered pixels.
    this.renderer = new THREE.WebGLRenderer({ canvas, antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(Math.min(window.devicePixelRatio, 2));
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0xdfe8ef);
    this.camera = new THREE.PerspectiveCamera(45, 1, 0.5, 8000);
    this.controls = new OrbitControls(this.camera, canvas);
    this.controls.enableDamping = false;
    this.controls.zoomToCursor = true;
    this.controls.addEventListener('change', () => {
      this.changed = true;
    });
    this.changed = true;
    this.scene.add(new THREE.HemisphereLight(0xffffff, 0x667788, 1.6));
    const sun = new THREE.DirectionalLight(0xffffff, 1.4);
    sun.position.set(-0.6, 1, -0.4);
    this.scene.add(sun);
    this.terrainMaterial = new THREE.MeshLambertMaterial({ vertexColors: true, side: THREE.DoubleSide });
    this.waterMaterial = new THREE.MeshLambertMaterial({
      vertexColors: true,
      side: THREE.DoubleSide,
      transparent: true,
      opacity: 0.82,
      depthWrite: false,
    });
    // Over the surfaces they mark, whatever the depth buffer's precision.
    this.marksMaterial = new THREE.MeshBasicMaterial({
      vertexColors: true,
      transparent: true,
      opacity: 0.8,
      depthWrite: false,
      polygonOffset: true,
      polygonOffsetFactor: -2,
      polygonOffsetUnits: -4,
    });
    this.regions = new Map();
    this.overlays = {};
    this.chunkTops = new Float32Array(0);
    this.outlines = new THREE.LineSegments(new THREE.BufferGeometry(), new THREE.LineBasicMaterial({ vertexColors: true }));
    this.scene.add(this.outlines);
    this.sectionMarker = new THREE.Mesh(
      new THREE.PlaneGeometry(1, 1),
      new THREE.MeshBasicMaterial({ color: 0xe4572e, transparent: true, opacity: 0.12, side: THREE.DoubleSide, depthWrite: false }),
    );
    this.scene.add(this.sectionMarker);
    this.raycaster = new THREE.Raycaster();
    this.framedSize = null;
    new ResizeObserver(() => this.resize()).observe(canvas);
    this.resize();
  }

  resize() {
    const width = this.canvas.clientWidth || 1;
    const height = this.canvas.clientHeight || 1;
    this.renderer.setSize(width, height, false);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.changed = true;
  }

  /** Looks at the whole world from the south-east: the view a new world opens with, and "reset view". */
  frameWorld(data) {
    const { cx, cz, size } = this.worldBox(data);
    this.controls.target.set(cx, 10, cz);
    this.camera.position.set(cx + size * 0.8, 10 + size * 1.1, cz + size * 1.5);
    this.controls.update();
  }

  /** Looks straight down on the whole world, north up. */
  lookDown(data) {
    const { cx, cz, size } = this.worldBox(data);
    this.controls.target.set(cx, 0, cz);
    // A hair south of straight above: the orbit controls lose north exactly overhead.
    this.camera.position.set(cx, size * 1.25 + 40, cz + 0.001);
    this.controls.update();
  }

  /** Turns the view about `point`, keeping the camera's distance and direction. */
  focus(point) {
    const offset = this.camera.position.clone().sub(this.controls.target);
    this.controls.target.set(point.x, point.y, point.z);
    this.camera.position.copy(this.controls.target).add(offset);
    this.controls.update();
  }

  worldBox(data) {
    return { cx: data.originX + data.sizeX / 2, cz: data.originZ + data.sizeZ / 2, size: Math.max(data.sizeX, data.sizeZ) };
  }

  /**
   * The near plane follows the camera's distance: a fixed near plane half a voxel
   * away leaves a far camera too little depth precision, and the ground under
   * thin water and the edges of terrain steps fight for the same pixels.
   */
  fitDepthRange() {
    const distance = this.camera.position.distanceTo(this.controls.target);
    const near = Math.max(0.1, distance / 400);
    const far = distance * 4 + (this.worldSize ?? 0) * 2 + 100;
    if (near === this.camera.near && far === this.camera.far) return;
    this.camera.near = near;
    this.camera.far = far;
    this.camera.updateProjectionMatrix();
  }

  /** The camera's view matrix, column-major, for a test to see that it stayed. */
  viewMatrix() {
    this.camera.updateMatrixWorld();
    return [...this.camera.matrixWorldInverse.elements];
  }

  clear() {
    for (const region of this.regions.values()) this.dropRegion(region);
    this.regions.clear();
    this.pending?.clear();
  }

  dropRegion(region) {
    for (const mesh of [region.terrain, region.water, region.marks]) {
      if (!mesh) continue;
      this.scene.remove(mesh);
      mesh.geometry.dispose();
    }
  }

  /**
   * Marks the regions holding the changed chunks (all of them for a new world,
   * `replaced`) for rebuilding; rebuild() then does as many as a frame's time
   * allows. The camera moves only for a world of another size than the last.
   * The caller shows the overlays again afterwards (showOverlays).
   */
  update(data, changedChunks, replaced) {
    if (replaced) {
      this.clear();
      this.chunkTops = new Float32Array(data.chunksX * data.chunksZ);
      const size = `${data.originX},${data.originZ},${data.sizeX},${data.sizeZ}`;
      this.worldSize = Math.max(data.sizeX, data.sizeZ);
      if (this.framedSize !== size) this.frameWorld(data);
      this.framedSize = size;
    }
    const scale = data.ranges();
    const regionsX = Math.ceil(data.chunksX / RegionChunks);
    const dirty = new Set();
    const chunks = replaced ? [...Array(data.chunksX * data.chunksZ).keys()] : changedChunks;
    for (const chunk of chunks) {
      const cx = chunk % data.chunksX;
      const cz = Math.floor(chunk / data.chunksX);
      this.chunkTops[chunk] = chunkTop(data, cx, cz);
      dirty.add(Math.floor(cz / RegionChunks) * regionsX + Math.floor(cx / RegionChunks));
    }
    if (scale.lowest !== this.lowest || scale.highest !== this.highest) {
      // A new ground scale recolours every region.
      for (let r = 0; r < regionsX * Math.ceil(data.chunksZ / RegionChunks); ++r) dirty.add(r);
      this.lowest = scale.lowest;
      this.highest = scale.highest;
    }
    this.pending ??= new Set();
    for (const r of dirty) this.pending.add(r);
    this.regionsX = regionsX;
    this.scale = scale;
  }

  /** Shows the overlays asked for: redraws the outlines and shows or hides the marks, rebuilding no mesh. */
  showOverlays(data, overlays) {
    this.overlays = overlays;
    for (const region of this.regions.values()) if (region.marks) region.marks.visible = !!overlays.activeVoxels;
    this.updateOutlines(data, overlays);
  }

  /** Rebuilds pending regions for at most `milliseconds`; returns whether any are left. */
  rebuild(data, milliseconds) {
    const begin = performance.now();
    for (const r of this.pending ?? []) {
      this.pending.delete(r);
      this.rebuildRegion(data, r % this.regionsX, Math.floor(r / this.regionsX), r, this.scale);
      if (performance.now() - begin > milliseconds) break;
    }
    return (this.pending?.size ?? 0) > 0;
  }

  rebuildRegion(data, rx, rz, key, scale) {
    const old = this.regions.get(key);
    if (old) this.dropRegion(old);
    const built = buildRegion(data, rx, rz, scale);
    const region = {
      terrain: built.terrain && new THREE.Mesh(built.terrain, this.terrainMaterial),
      water: built.water && new THREE.Mesh(built.water, this.waterMaterial),
      marks: built.marks && new THREE.Mesh(built.marks, this.marksMaterial),
    };
    if (region.terrain) this.scene.add(region.terrain);
    if (region.water) {
      region.water.renderOrder = 1;
      this.scene.add(region.water);
    }
    if (region.marks) {
      region.marks.renderOrder = 2;
      region.marks.visible = !!this.overlays.activeVoxels;
      this.scene.add(region.marks);
    }
    this.regions.set(key, region);
    this.changed = true;
  }

  /** Outlines of chunks: active (orange), woken (green) and settled (grey) in the last step, borders. */
  updateOutlines(data, overlays) {
    const positions = [];
    const colours = [];
    for (let cz = 0; cz < data.chunksZ; ++cz) {
      for (let cx = 0; cx < data.chunksX; ++cx) {
        const chunk = cz * data.chunksX + cx;
        const flags = data.chunkFlags[chunk];
        let colour = null;
        if (overlays.borders) colour = palette.border;
        if (overlays.activeChunks && flags & ChunkActive) colour = palette.active;
        if (overlays.woken && flags & ChunkWoken) colour = palette.woken;
        if (overlays.woken && flags & ChunkSettled) colour = palette.settled;
        if (!colour) continue;
        const y = this.chunkTops[chunk] + 0.6;
        const x0 = data.originX + cx * 16 + 0.15;
        const z0 = data.originZ + cz * 16 + 0.15;
        const x1 = x0 + 15.7;
        const z1 = z0 + 15.7;
        positions.push(x0, y, z0, x1, y, z0, x1, y, z0, x1, y, z1, x1, y, z1, x0, y, z1, x0, y, z1, x0, y, z0);
        for (let v = 0; v < 8; ++v) colours.push(colour[0], colour[1], colour[2]);
      }
    }
    const geometry = new THREE.BufferGeometry();
    geometry.setAttribute('position', new THREE.Float32BufferAttribute(positions, 3));
    geometry.setAttribute('color', new THREE.Float32BufferAttribute(colours, 3));
    this.outlines.geometry.dispose();
    this.outlines.geometry = geometry;
    this.changed = true;
  }

  /** Shows the section's plane: along x at z = at, or along z at x = at. */
  showSection(data, along, at) {
    const length = along === 'x' ? data.sizeX : data.sizeZ;
    // As high as the world's highest ground or water, and no higher.
    const height = Math.min(256, Math.max(8, ...this.chunkTops) + 2);
    this.sectionMarker.scale.set(length, height, 1);
    if (along === 'x') {
      this.sectionMarker.rotation.set(0, 0, 0);
      this.sectionMarker.position.set(data.originX + length / 2, height / 2, at + 0.5);
    } else {
      this.sectionMarker.rotation.set(0, Math.PI / 2, 0);
      this.sectionMarker.position.set(at + 0.5, height / 2, data.originZ + length / 2);
    }
    this.changed = true;
  }

  /** Where world point (x, y, z) appears on the page, in client pixels. */
  screenOf(x, y, z) {
    const point = new THREE.Vector3(x, y, z).project(this.camera);
    const box = this.canvas.getBoundingClientRect();
    return { x: box.left + ((point.x + 1) / 2) * box.width, y: box.top + ((1 - point.y) / 2) * box.height };
  }

  /**
   * The voxel under the pointer: `front` is the open voxel before the surface hit,
   * `behind` the one inside it; null when the pointer misses the world.
   */
  pick(clientX, clientY) {
    const box = this.canvas.getBoundingClientRect();
    const pointer = new THREE.Vector2(((clientX - box.left) / box.width) * 2 - 1, -((clientY - box.top) / box.height) * 2 + 1);
    this.raycaster.setFromCamera(pointer, this.camera);
    const meshes = [];
    for (const region of this.regions.values()) {
      if (region.terrain) meshes.push(region.terrain);
      if (region.water) meshes.push(region.water);
    }
    const hit = this.raycaster.intersectObjects(meshes, false)[0];
    if (!hit) return null;
    const normal = hit.face.normal.clone();
    if (normal.dot(this.raycaster.ray.direction) > 0) normal.negate();
    const voxel = (offset) => {
      const p = hit.point.clone().addScaledVector(normal, offset);
      return { x: Math.floor(p.x), y: Math.floor(p.y), z: Math.floor(p.z) };
    };
    return { front: voxel(0.5), behind: voxel(-0.5), point: hit.point.clone() };
  }

  /** Draws when anything changed since the last drawing: the camera, a mesh, the outlines. */
  render() {
    if (!this.changed) return;
    this.changed = false;
    this.fitDepthRange();
    this.renderer.render(this.scene, this.camera);
    this.renders = (this.renders ?? 0) + 1;
  }
}
