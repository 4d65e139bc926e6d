// The side panel: simulation controls, the tool and its settings, the overlays,
// and the numbers of the latest state.
import * as api from './api.js';
import { FullMass } from './colours.js';

const $ = (id) => document.getElementById(id);

export class Panel {
  /** `onChange` runs after anything that changes the world or the overlays. */
  constructor(onChange, onError) {
    this.onChange = onChange;
    this.onError = onError;
    this.playing = false;
    $('play').addEventListener('click', () => this.playOrPause());
    $('step').addEventListener('click', () => this.stepOnce());
    $('reset').addEventListener('click', () => this.act(api.control('reset')));
    $('speed').addEventListener('change', () => this.act(api.settings({ steps_per_second: Number($('speed').value) })));
    $('workers').addEventListener('change', () => this.act(api.settings({ workers: Number($('workers').value) })));
    $('pause-settled').addEventListener('change', () => this.act(api.settings({ pause_when_settled: $('pause-settled').checked })));
    $('load').addEventListener('change', () => {
      const file = $('load').files[0];
      if (file) this.act(api.load(file));
      $('load').value = '';
    });
    for (const id of ['show-active-voxels', 'show-active-chunks', 'show-woken', 'show-borders'])
      $(id).addEventListener('change', () => this.onChange({ overlays: true }));
    for (const id of ['tool', 'amount', 'shape']) $(id).addEventListener('change', () => this.showToolSettings());
    $('undo').addEventListener('click', () => this.undo());
    this.showToolSettings();
  }

  async act(request) {
    try {
      await request;
      this.onChange({});
    } catch (error) {
      this.onError(error);
    }
  }

  get overlays() {
    return {
      activeVoxels: $('show-active-voxels').checked,
      activeChunks: $('show-active-chunks').checked,
      woken: $('show-woken').checked,
      borders: $('show-borders').checked,
    };
  }

  get tool() {
    return $('tool').value;
  }

  /** Key 1 to 8 picks the menu's tool of that number. */
  chooseTool(number) {
    const option = $('tool').options[number - 1];
    if (!option) return;
    $('tool').value = option.value;
    this.showToolSettings();
  }

  playOrPause() {
    this.act(api.control(this.playing ? 'pause' : 'play'));
  }

  stepOnce() {
    this.act(api.control('step'));
  }

  get shaped() {
    return ['rock', 'dig', 'close', 'open'].includes(this.tool);
  }

  showToolSettings() {
    const tool = this.tool;
    const pour = tool === 'pour';
    $('amount-label').hidden = !pour;
    $('mass-label').hidden = !pour || $('amount').value === 'fill';
    $('mass').max = $('amount').value === 'column' ? 64 * FullMass : 3 * FullMass;
    $('shape-label').hidden = !this.shaped;
    $('faces').hidden = tool !== 'close' && tool !== 'open';
    // A disc reaches 64 columns, a ball or line 32 voxels; a box spans its corners.
    $('radius').max = this.shaped ? 32 : 64;
    $('radius').parentElement.hidden = tool === 'orbit' || (this.shaped && $('shape').value === 'box');
    this.anchor = null;
  }

  /**
   * The edit request for a click that picked `pick`, or null for no tool and for
   * the first corner of a box or end of a line, which waits for the second click.
   */
  editAt(pick) {
    const tool = this.tool;
    if (tool === 'orbit') return null;
    // Rock, springs and closed faces go in front of the surface; digging goes into it.
    const voxel = tool === 'dig' || tool === 'open' ? pick.behind : pick.front;
    const y = Math.min(255, Math.max(0, voxel.y));
    const shape = this.shaped ? $('shape').value : 'ball';
    if (shape !== 'ball' && !this.anchor) {
      this.anchor = { x: voxel.x, y, z: voxel.z };
      $('edit-result').textContent = `${shape} from (${voxel.x}, ${y}, ${voxel.z}): click its other ${shape === 'box' ? 'corner' : 'end'}`;
      return null;
    }
    const request = { tool, x: voxel.x, z: voxel.z };
    if (shape !== 'box') request.radius = Number($('radius').value);
    if (tool === 'pour') {
      request.amount = $('amount').value;
      if (request.amount === 'fill') request.y = y;
      else request.mass = Number($('mass').value);
    } else if (tool !== 'remove') {
      request.y = y;
    }
    if (shape !== 'ball') {
      Object.assign(request, { x: this.anchor.x, y: this.anchor.y, z: this.anchor.z, shape, to: [voxel.x, y, voxel.z] });
      this.anchor = null;
    }
    if (tool === 'close' || tool === 'open')
      request.faces = [...document.querySelectorAll('#faces input:checked')].map((box) => box.value);
    return request;
  }

  undo() {
    this.act(api.edit({ tool: 'undo' }).then((result) => {
      this.showEdit(result, 'undone: ');
      $('undo').disabled = true;
    }));
  }

  showEdit(result, prefix = '') {
    $('edit-result').textContent = `${prefix}added ${result.added.toLocaleString()}, removed ${result.removed.toLocaleString()}, ${result.changed_voxels.toLocaleString()} voxels changed`;
    if (!prefix) $('undo').disabled = false;
  }

  show(state) {
    this.playing = state.playing;
    $('play').textContent = state.playing ? 'Pause' : 'Play';
    $('scenario').textContent = state.scenario;
    $('workers').max = state.engine_workers;
    if (document.activeElement !== $('workers')) $('workers').value = state.workers;
    if (document.activeElement !== $('speed')) $('speed').value = state.steps_per_second;
    $('status').textContent = state.failure ?? `step ${state.step.toLocaleString()}${state.playing ? ' · playing' : ' · paused'}`;
    $('settled').hidden = !isSettled(state);
    $('pause-settled').checked = state.pause_when_settled;
    const water = state.water;
    const last = state.last_step;
    const rows = [
      ['world', `${state.chunks.size_x} x ${state.chunks.size_z} chunks`],
      ['active chunks', state.active_chunks.toLocaleString()],
      ['active voxels', state.active_voxels.toLocaleString()],
      ['flows', last.flows.toLocaleString()],
      ['digest', state.digest ?? 'taken while paused'],
      ['total mass', waterText(state)],
      ['water check', water ? `${water.balance}: start ${water.start.toLocaleString()}, rain +${water.rain_added.toLocaleString()}, edits +${water.edits_added.toLocaleString()} −${water.edits_removed.toLocaleString()}` : '–'],
      ['last step', `${Object.values(last.job_ms).map((ms) => ms.toFixed(2)).join(' + ')} + host ${last.host_ms.toFixed(2)} ms`],
    ];
    $('numbers').replaceChildren(
      ...rows.flatMap(([name, value]) => {
        const dt = document.createElement('dt');
        dt.textContent = name;
        const dd = document.createElement('dd');
        dd.textContent = value;
        return [dt, dd];
      }),
    );
  }
}

/** Nothing is active and no change waits: stepping on changes nothing. */
export const isSettled = (state) => state.active_chunks === 0 && state.pending_changes === 0 && !state.failure;

/** The world's water as the panel and the chart both show it: the latest weighing, and its step. */
export function waterText(state) {
  if (state.total_mass === null || state.total_mass === undefined) return 'not weighed yet';
  return `${state.total_mass.toLocaleString()} (step ${state.weighed_step.toLocaleString()})`;
}
