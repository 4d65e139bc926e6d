// The live chart, two uPlot plots over one step axis: what the last steps did
// (active voxels and flows on the left scale, active chunks on the right) and
// what they cost (the four jobs and the host's work, stacked, in milliseconds).
// uPlot lays out the axes and keeps the legend below the plot, so no text covers
// a line; the water line above them is the panel's own figure.
import uPlot from 'uplot';

/** Steps kept and drawn. */
const Shown = 300;
const Height = 130;
const Activity = [
  { key: 'voxels', label: 'active voxels', colour: '#e8910c', scale: 'count' },
  { key: 'flows', label: 'flows', colour: '#1c7ed6', scale: 'count' },
  { key: 'chunks', label: 'active chunks', colour: '#2f9e44', scale: 'chunks' },
];
const Jobs = [
  { label: 'collect', colour: '#868e96' },
  { label: 'calc flows', colour: '#1971c2' },
  { label: 'apply flows', colour: '#74c0fc' },
  { label: 'update', colour: '#495057' },
  { label: 'host', colour: '#ffa94d' },
];

const whole = (value) => (value === null || value === undefined ? '–' : Math.round(value).toLocaleString());
const milliseconds = (value) => (value === null || value === undefined ? '–' : `${value.toFixed(2)} ms`);
const stepAxis = { label: 'step', values: (u, splits) => splits.map((v) => Math.round(v).toLocaleString()), space: 70 };

// What both plots share: their size, a live legend, one cursor across both, and
// steps (not times) along x.
const sharedOptions = (width) => ({
  width,
  height: Height,
  legend: { live: true },
  cursor: { sync: { key: 'chart' } },
  scales: { x: { time: false } },
});

export class Chart {
  constructor(container) {
    this.container = container;
    this.reset();
    const width = this.width();
    this.activity = new uPlot(
      {
        ...sharedOptions(width),
        axes: [
          stepAxis,
          { scale: 'count', label: 'count', values: (u, splits) => splits.map(compact), size: 56 },
          { scale: 'chunks', label: 'chunks', side: 1, grid: { show: false }, values: (u, splits) => splits.map(compact), size: 50 },
        ],
        series: [
          { label: 'step', value: (u, v) => whole(v) },
          ...Activity.map((line) => ({ label: line.label, stroke: line.colour, scale: line.scale, width: 1.5, value: (u, v) => whole(v) })),
        ],
      },
      this.activityData(),
      container,
    );
    // Drawn top down, each band filled to the axis over the one above it: a stack
    // of the jobs' times, with each job's own time in the legend.
    this.cost = new uPlot(
      {
        ...sharedOptions(width),
        axes: [stepAxis, { label: 'ms', values: (u, splits) => splits.map((v) => v.toFixed(v < 1 ? 2 : 1)), size: 56 }],
        series: [
          { label: 'step', value: (u, v) => whole(v) },
          ...[...Jobs].reverse().map((job, n) => ({
            label: job.label,
            stroke: job.colour,
            fill: job.colour,
            width: 0,
            value: (u, v, series, index) => milliseconds(index === null ? null : this.rows[index]?.times[Jobs.length - 1 - n]),
          })),
        ],
      },
      this.costData(),
      container,
    );
    new ResizeObserver(() => {
      const size = { width: this.width(), height: Height };
      this.activity.setSize(size);
      this.cost.setSize(size);
    }).observe(container);
  }

  width() {
    return Math.max(200, this.container.clientWidth - 4);
  }

  reset() {
    this.rows = [];
    this.lastStep = -1;
    this.dirty = true;
  }

  /** Takes the server's history answer (column names, then rows). */
  add(history) {
    for (const row of history.steps) {
      const [step, chunks, voxels, flows, ...times] = row;
      if (step <= this.lastStep) continue;
      this.rows.push({ step, chunks, voxels, flows, times });
      this.lastStep = step;
      this.dirty = true;
    }
    if (this.rows.length > Shown) this.rows.splice(0, this.rows.length - Shown);
  }

  activityData() {
    return [this.rows.map((row) => row.step), ...Activity.map((line) => this.rows.map((row) => row[line.key]))];
  }

  /** Each job's band tops: the sum of its time and the times of the jobs before it, the last job first. */
  costData() {
    const sums = this.rows.map((row) => {
      let sum = 0;
      return row.times.map((ms) => (sum += ms));
    });
    return [this.rows.map((row) => row.step), ...Jobs.map((job, n) => sums.map((s) => s[n])).reverse()];
  }

  /** Redraws when steps arrived; the legend shows the latest step unless the pointer is over a plot. */
  draw() {
    if (!this.dirty) return;
    this.dirty = false;
    for (const [plot, data] of [
      [this.activity, this.activityData()],
      [this.cost, this.costData()],
    ]) {
      plot.setData(data);
      if (plot.cursor.left < 0 && this.rows.length) plot.setLegend({ idx: this.rows.length - 1 });
    }
  }
}

/** 12,345 as 12.3k: axis labels stay narrow however many voxels are active. */
function compact(value) {
  const size = Math.abs(value);
  if (size >= 1e6) return `${+(value / 1e6).toFixed(1)}M`;
  if (size >= 1e3) return `${+(value / 1e3).toFixed(1)}k`;
  return String(+value.toFixed(2));
}
