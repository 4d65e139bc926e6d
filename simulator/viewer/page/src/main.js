// The viewer page: takes the server's stream of the state and the columns that
// changed (one event a publication, none while nothing moves), keeps the 3D
// view, the top view, the section and the chart up to date, sends the tools'
// edits, and says plainly when the server stops answering, asking again less and
// less often until it is back. `window.voxelwater` tells a test how far it got.
import * as api from './api.js';
import { Chart } from './chart.js';
import { loadPalette } from './colours.js';
import { Panel, waterText } from './panel.js';
import { PickInfo } from './pick_info.js';
import { Scene3D } from './scene3d.js';
import { SectionView } from './section_view.js';
import { TopView } from './top_view.js';
import { WorldData } from './world_data.js';
import { overlayKey, showLegend } from './legend.js';

/** The section is read again after a change at most this often. */
const SectionInterval = 300;
/** A server that does not answer is asked again after this, doubling up to the longest. */
const FirstRetry = 500;
const LongestRetry = 5000;
/**
 * The time an animation frame may spend rebuilding meshes, the rest waiting for
 * the next: at least this, or half as long as the last frame took beside it, so a
 * slow renderer does not starve the rebuilding.
 */
const RebuildBudget = 12;
let lastFrameMs = 0;

const $ = (id) => document.getElementById(id);
const status = { ready: false, frames: 0, error: null, webgl: false, serverDown: false };
window.voxelwater = status;

const data = new WorldData();
const section = { along: 'x', at: 0, chosen: false };
let scene = null;
let sectionDue = 0;
let overlaysChanged = false;
let changedSinceDraw = [];
let replacedSinceDraw = false;
let viewBehind = false;
let focusPoint = null;

function fail(error) {
  status.error = String(error.message ?? error);
  $('message').textContent = status.error;
  $('message').hidden = false;
}

function report(error) {
  if (error instanceof api.Unreachable) connection.lost(error);
  else $('edit-result').textContent = error.message;
}

const chart = new Chart($('chart'));
const pickInfo = new PickInfo($('pick'));
const topView = new TopView($('top'), $('top-legend'), (x, z) => {
  placeSection(section.along, section.along === 'x' ? z : x, true);
});
const sectionView = new SectionView($('section'), $('section-caption'), $('section-legend'));
const panel = new Panel((what) => {
  if (what.overlays) overlaysChanged = true;
  readSection();
}, report);

function placeSection(along, at, chosen) {
  section.along = along;
  section.at = at;
  section.chosen ||= chosen;
  sectionDue = 0;
  if (scene) scene.showSection(data, section.along, section.at);
  topView.draw(data, panel.overlays, section);
  readSection();
}

/** Where a new world's section lies: where its scenario puts it, else through its middle. */
function sectionOfWorld(state) {
  if (state.section) return placeSection(state.section.along, state.section.at, false);
  placeSection('x', data.originZ + (data.sizeZ >> 1), false);
}

function sectionInside() {
  const [x, z] = section.along === 'x' ? [data.originX, section.at] : [section.at, data.originZ];
  return data.index(x, z) >= 0;
}

$('section-caption').addEventListener('click', () => {
  // Clicking the caption turns the plane: along x, then along z.
  const along = section.along === 'x' ? 'z' : 'x';
  placeSection(along, along === 'x' ? data.originZ + (data.sizeZ >> 1) : data.originX + (data.sizeX >> 1), true);
});

/** The server's stream: while it flows, an update per event; once it breaks, a banner and reopenings spaced out. */
const connection = {
  retry: FirstRetry,
  downSince: null,
  source: null,
  timer: 0,
  updates: Promise.resolve(),

  open() {
    clearTimeout(this.timer);
    // After a break the server may be another run: everything is asked for afresh.
    const [since, generation, history] = this.downSince ? [0, 0, -1] : [data.version, data.generation, chart.lastStep];
    const source = new EventSource(`/api/stream?since=${since}&generation=${generation}&history_since=${history}`);
    this.source = source;
    source.onmessage = (event) => {
      this.updates = this.updates.then(() => takeUpdate(JSON.parse(event.data))).catch(report);
    };
    source.onerror = () => {
      source.close();
      if (this.source !== source) return;
      this.source = null;
      this.lost(new Error('the stream of updates broke off'));
      this.timer = setTimeout(() => this.open(), this.retry);
    };
  },

  lost(error) {
    if (!this.downSince) {
      this.downSince = new Date();
      this.retry = FirstRetry;
    } else {
      this.retry = Math.min(LongestRetry, this.retry * 2);
    }
    status.serverDown = true;
    $('banner').textContent =
      `The viewer's server stopped answering at ${this.downSince.toLocaleTimeString()} (${error.message}). ` +
      `The views show the world as it last was; the page asks again in ${(this.retry / 1000).toFixed(1)} s.`;
    $('banner').hidden = false;
    $('status').textContent = 'server not answering';
    $('settled').hidden = true;
  },

  back() {
    if (!this.downSince) return;
    this.downSince = null;
    this.retry = FirstRetry;
    status.serverDown = false;
    $('banner').hidden = true;
    chart.reset();
  },
};

/** The frame of an event: gzip in base64. */
async function frameOf(text) {
  const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  return new Response(new Blob([bytes]).stream().pipeThrough(new DecompressionStream('gzip'))).arrayBuffer();
}

/** One event of the stream: the state, the steps since the last, and the columns that changed. */
async function takeUpdate(update) {
  const buffer = await frameOf(update.frame);
  connection.back();
  const state = update.state;
  const { changed, replaced } = data.apply(buffer);
  if (replaced) {
    chart.reset();
    if (!section.chosen || !sectionInside()) sectionOfWorld(state);
  }
  changedSinceDraw.push(...changed);
  replacedSinceDraw ||= replaced;
  chart.add(update.history);
  panel.show(state);
  $('water-line').textContent = `water ${waterText(state)}${state.water ? `, ${state.water.balance}` : ''}`;
  if (changed.length || replaced) readSection();
  status.frames += 1;
  status.step = state.step;
  status.ready = true;
}

let sectionTimer = 0;
/** Reads the section now, or once SectionInterval since the last read has passed. */
function readSection() {
  if (sectionTimer || !data.sizeX) return;
  sectionTimer = setTimeout(async () => {
    sectionDue = Date.now() + SectionInterval;
    try {
      sectionView.draw(await api.section(section.along, section.at), panel.overlays);
    } catch (error) {
      report(error);
    } finally {
      sectionTimer = 0;
    }
  }, Math.max(0, sectionDue - Date.now()));
}

function setUpScene() {
  const canvas = $('canvas3d');
  try {
    scene = new Scene3D(canvas);
    status.webgl = true;
    status.screenOf = (x, y, z) => scene.screenOf(x, y, z);
    status.viewMatrix = () => scene.viewMatrix();
  } catch (error) {
    fail(error);
    return;
  }
  let down = null;
  let hover = null;
  canvas.addEventListener('pointerdown', (event) => {
    down = { x: event.clientX, y: event.clientY };
  });
  canvas.addEventListener('pointermove', (event) => {
    hover = event.buttons ? null : { x: event.clientX, y: event.clientY };
  });
  canvas.addEventListener('pointerleave', () => {
    hover = null;
    pickInfo.hide();
  });
  canvas.addEventListener('pointerup', async (event) => {
    // A drag orbits; only a click without movement uses the tool.
    if (!down || Math.hypot(event.clientX - down.x, event.clientY - down.y) > 4) return;
    const pick = scene.pick(event.clientX, event.clientY);
    if (pick) remember(pick);
    const request = pick && panel.editAt(pick);
    if (!request) return;
    try {
      panel.showEdit(await api.edit(request));
      status.edits = (status.edits ?? 0) + 1;
    } catch (error) {
      report(error);
    }
  });
  canvas.addEventListener('dblclick', (event) => {
    const pick = scene.pick(event.clientX, event.clientY);
    if (pick) scene.focus(remember(pick));
  });
  // Picking is done once a frame at most, for the last place the pointer rested.
  status.hoverPick = () => {
    if (!hover) return;
    pickInfo.show(data, scene.pick(hover.x, hover.y));
    hover = null;
  };
  $('view-reset').addEventListener('click', () => scene.frameWorld(data));
  $('view-top').addEventListener('click', () => scene.lookDown(data));
  $('view-focus').addEventListener('click', () => focusPoint && scene.focus(focusPoint));
}

function remember(pick) {
  focusPoint = pick.point;
  $('view-focus').disabled = false;
  return focusPoint;
}

const Keys = {
  ' ': () => panel.playOrPause(),
  s: () => panel.stepOnce(),
  t: () => scene?.lookDown(data),
  f: () => focusPoint && scene?.focus(focusPoint),
  u: () => panel.undo(),
  Home: () => scene?.frameWorld(data),
};

document.addEventListener('keydown', (event) => {
  const target = event.target;
  const typing = target instanceof HTMLInputElement ? target.type !== 'checkbox' : target instanceof HTMLSelectElement || target instanceof HTMLTextAreaElement;
  if (typing || event.ctrlKey || event.metaKey || event.altKey) return;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  if (key >= '1' && key <= '8') panel.chooseTool(Number(key));
  else if (Keys[key]) Keys[key]();
  else return;
  event.preventDefault();
});

/** Pictures drawn and server updates taken in the last second, for the header. */
const rates = { since: performance.now(), renders: 0, frames: 0 };
function showRates(now) {
  if (now - rates.since < 1000) return;
  const seconds = (now - rates.since) / 1000;
  const renders = (scene?.renders ?? 0) - rates.renders;
  const frames = status.frames - rates.frames;
  status.fps = renders / seconds;
  $('rates').textContent = `${(renders / seconds).toFixed(0)} fps · ${(frames / seconds).toFixed(0)} updates/s`;
  Object.assign(rates, { since: now, renders: scene?.renders ?? 0, frames: status.frames });
}

let lastFrameAt = 0;
function draw(now) {
  lastFrameMs = lastFrameAt ? now - lastFrameAt - RebuildBudget : 0;
  lastFrameAt = now;
  if (scene && (changedSinceDraw.length || replacedSinceDraw)) {
    scene.update(data, [...new Set(changedSinceDraw)], replacedSinceDraw);
    scene.showSection(data, section.along, section.at);
    changedSinceDraw = [];
    replacedSinceDraw = false;
    overlaysChanged = true;
    viewBehind = true;
  }
  if (overlaysChanged) {
    // An overlay changed, or the columns under one: only the overlays are drawn again.
    const overlays = panel.overlays;
    scene?.showOverlays(data, overlays);
    topView.draw(data, overlays, section);
    showLegend($('overlay-key'), overlayKey(overlays, true));
    overlaysChanged = false;
  }
  // `drawn` counts views brought fully up to date, every mesh rebuilt.
  if (scene && !scene.rebuild(data, Math.max(RebuildBudget, lastFrameMs / 2)) && viewBehind) {
    viewBehind = false;
    status.drawn = (status.drawn ?? 0) + 1;
  }
  // Whether some mesh still waits for its rebuild: a test waits on it, not on a count.
  status.behind = viewBehind;
  status.hoverPick?.();
  chart.draw();
  if (scene) scene.render();
  showRates(now);
  requestAnimationFrame(draw);
}

try {
  await loadPalette();
  setUpScene();
  connection.open();
  requestAnimationFrame(draw);
} catch (error) {
  if (error instanceof api.Unreachable) connection.lost(error);
  fail(error);
}
