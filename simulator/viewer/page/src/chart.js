// The live chart, drawn on a canvas: per step the active voxels, active chunks,
// flows and total water (each on its own scale, latest value in the legend), and
// below them the time of the four jobs and of the host's work, stacked.

const Shown = 300;
const Lines = [
  { key: 'voxels', label: 'active voxels', colour: '#e8910c' },
  { key: 'chunks', label: 'active chunks', colour: '#2f9e44' },
  { key: 'flows', label: 'flows', colour: '#1c7ed6' },
  { key: 'mass', label: 'water', colour: '#5f3dc4' },
];
const Jobs = [
  { label: 'collect', colour: '#868e96' },
  { label: 'calc flows', colour: '#1971c2' },
  { label: 'apply flows', colour: '#74c0fc' },
  { label: 'update', colour: '#495057' },
  { label: 'host', colour: '#ffa94d' },
];

export class Chart {
  constructor(canvas) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d');
    this.steps = [];
    this.masses = new Map();
    this.lastStep = -1;
  }

  reset() {
    this.steps = [];
    this.masses.clear();
    this.lastStep = -1;
  }

  /** Takes the server's history answer (column names, then rows). */
  add(history) {
    for (const row of history.steps) {
      const [step, chunks, voxels, flows, ...times] = row;
      if (step <= this.lastStep) continue;
      this.steps.push({ step, chunks, voxels, flows, times });
      this.lastStep = step;
    }
    if (this.steps.length > Shown) this.steps.splice(0, this.steps.length - Shown);
  }

  addMass(step, mass) {
    this.masses.set(step, mass);
    if (this.masses.size > Shown * 2) this.masses.delete(this.masses.keys().next().value);
  }

  draw(balance) {
    const canvas = this.canvas;
    const width = (canvas.width = canvas.clientWidth || 300);
    const height = (canvas.height = canvas.clientHeight || 200);
    const context = this.context;
    context.clearRect(0, 0, width, height);
    context.font = '11px system-ui, sans-serif';
    const rows = this.steps;
    if (rows.length === 0) {
      context.fillStyle = '#888';
      context.fillText('no steps yet', 8, 16);
      return;
    }
    const linesHeight = height * 0.55;
    const x = (i) => (i / Math.max(1, Shown - 1)) * (width - 4) + 2;
    const values = (key) =>
      rows.map((row) => (key === 'mass' ? this.masses.get(row.step) : row[key]));
    Lines.forEach((line, n) => {
      const series = values(line.key);
      const known = series.filter((v) => v !== undefined);
      const low = line.key === 'mass' && known.length ? Math.min(...known) : 0;
      const high = Math.max(1, ...known);
      context.strokeStyle = line.colour;
      context.beginPath();
      let started = false;
      series.forEach((v, i) => {
        if (v === undefined) return;
        const y = linesHeight - 4 - ((v - low) / Math.max(1, high - low)) * (linesHeight - 20);
        if (started) context.lineTo(x(i), y);
        else context.moveTo(x(i), y);
        started = true;
      });
      context.stroke();
      const latest = known.length ? known[known.length - 1] : '–';
      context.fillStyle = line.colour;
      const suffix = line.key === 'mass' && balance ? ` (${balance})` : '';
      context.fillText(`${line.label} ${latest.toLocaleString()}${suffix}`, 4 + (n % 2) * (width / 2), 11 + Math.floor(n / 2) * 12);
    });
    const total = (row) => row.times.reduce((a, b) => a + b, 0);
    const longest = Math.max(0.001, ...rows.map(total));
    const base = height - 14;
    const scale = (height - linesHeight - 18) / longest;
    rows.forEach((row, i) => {
      let y = base;
      row.times.forEach((ms, job) => {
        context.fillStyle = Jobs[job].colour;
        context.fillRect(x(i), y - ms * scale, Math.max(1, width / Shown), ms * scale);
        y -= ms * scale;
      });
    });
    let legend = 4;
    Jobs.forEach((job) => {
      context.fillStyle = job.colour;
      context.fillText(job.label, legend, height - 2);
      legend += context.measureText(job.label).width + 8;
    });
    context.fillStyle = '#444';
    context.fillText(`${longest.toFixed(2)} ms`, width - 60, linesHeight + 10);
  }
}
