// The viewer page: polls the server for its state and the columns that changed,
// keeps the 3D view, the top view, the section and the chart up to date, and
// sends the tools' edits. `window.voxelwater` tells a test how far it got.
import * as api from './api.js';
import { Chart } from './chart.js';
import { loadPalette } from './colours.js';
import { Panel } from './panel.js';
import { Scene3D } from './scene3d.js';
import { SectionView } from './section_view.js';
import { TopView } from './top_view.js';
import { WorldData } from './world_data.js';

/** The fastest the page asks for frames; a slow answer only slows it further. */
const FrameInterval = 80;
const SectionInterval = 300;
/**
 * The time an animation frame may spend rebuilding meshes, the rest waiting for
 * the next: at least this, or half as long as the last frame took beside it, so a
 * slow renderer does not starve the rebuilding.
 */
const RebuildBudget = 12;
let lastFrameMs = 0;

const status = { ready: false, frames: 0, error: null, webgl: false };
window.voxelwater = status;

const data = new WorldData();
const section = { along: 'x', at: 0 };
let scene = null;
let lastState = null;
let sectionDue = 0;
let overlaysChanged = false;
let changedSinceDraw = [];
let replacedSinceDraw = false;
let viewBehind = false;

function fail(error) {
  status.error = String(error.message ?? error);
  const message = document.getElementById('message');
  message.textContent = status.error;
  message.hidden = false;
}

function report(error) {
  document.getElementById('edit-result').textContent = error.message;
}

const chart = new Chart(document.getElementById('chart'));
const topView = new TopView(document.getElementById('top'), (x, z) => {
  section.at = section.along === 'x' ? z : x;
  sectionDue = 0;
  if (scene) scene.showSection(data, section.along, section.at);
});
const sectionView = new SectionView(document.getElementById('section'), document.getElementById('section-caption'));
const panel = new Panel(
  (what) => {
    if (what.overlays) overlaysChanged = true;
    poll();
  },
  report,
);

document.getElementById('section-caption').addEventListener('click', () => {
  // Clicking the caption turns the plane: along x, then along z.
  section.along = section.along === 'x' ? 'z' : 'x';
  section.at = section.along === 'x' ? data.originZ + (data.sizeZ >> 1) : data.originX + (data.sizeX >> 1);
  sectionDue = 0;
  if (scene) scene.showSection(data, section.along, section.at);
});

function setUpScene() {
  const canvas = document.getElementById('canvas3d');
  try {
    scene = new Scene3D(canvas);
    status.webgl = true;
    status.screenOf = (x, y, z) => scene.screenOf(x, y, z);
  } catch (error) {
    fail(error);
    return;
  }
  let down = null;
  canvas.addEventListener('pointerdown', (event) => {
    down = { x: event.clientX, y: event.clientY };
  });
  canvas.addEventListener('pointerup', async (event) => {
    // A drag orbits; only a click without movement uses the tool.
    if (!down || Math.hypot(event.clientX - down.x, event.clientY - down.y) > 4) return;
    const pick = scene.pick(event.clientX, event.clientY);
    const request = pick && panel.editAt(pick);
    if (!request) return;
    try {
      panel.showEdit(await api.edit(request));
      status.edits = (status.edits ?? 0) + 1;
      poll();
    } catch (error) {
      report(error);
    }
  });
}

let polling = false;
async function poll() {
  if (polling) return;
  polling = true;
  try {
    const [state, buffer] = await Promise.all([api.state(), api.frame(data.version, data.generation)]);
    const { changed, replaced } = data.apply(buffer);
    if (replaced) {
      chart.reset();
      section.at = data.originZ + (data.sizeZ >> 1);
      sectionDue = 0;
    }
    changedSinceDraw.push(...changed);
    replacedSinceDraw ||= replaced;
    lastState = state;
    if (state.total_mass !== null) chart.addMass(state.weighed_step, state.total_mass);
    chart.add(await api.history(chart.lastStep));
    panel.show(state);
    if (Date.now() >= sectionDue) {
      sectionDue = Date.now() + SectionInterval;
      sectionView.draw(await api.section(section.along, section.at), panel.overlays);
    }
    status.frames += 1;
    status.step = state.step;
    status.ready = true;
  } catch (error) {
    report(error);
  } finally {
    polling = false;
  }
}

let lastFrameAt = 0;
function draw(now) {
  lastFrameMs = lastFrameAt ? now - lastFrameAt - RebuildBudget : 0;
  lastFrameAt = now;
  if (scene && (changedSinceDraw.length || replacedSinceDraw || overlaysChanged)) {
    const overlays = panel.overlays;
    const everything = replacedSinceDraw || overlaysChanged;
    scene.update(data, [...new Set(changedSinceDraw)], everything, overlays);
    scene.showSection(data, section.along, section.at);
    topView.draw(data, overlays, section);
    changedSinceDraw = [];
    replacedSinceDraw = false;
    overlaysChanged = false;
    viewBehind = true;
  }
  // `drawn` counts views brought fully up to date, every mesh rebuilt.
  if (scene && !scene.rebuild(data, Math.max(RebuildBudget, lastFrameMs / 2)) && viewBehind) {
    viewBehind = false;
    status.drawn = (status.drawn ?? 0) + 1;
  }
  if (lastState) chart.draw(lastState.water?.balance);
  if (scene) scene.render();
  requestAnimationFrame(draw);
}

try {
  await loadPalette();
  setUpScene();
  setInterval(poll, FrameInterval);
  poll();
  requestAnimationFrame(draw);
} catch (error) {
  fail(error);
}
