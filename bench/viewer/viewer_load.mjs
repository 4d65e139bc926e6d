// What the viewer costs the simulation: plays a world in `voxelwater view` while
// an HTTP client polls the state, the frames of what changed and the history at
// the page's rate, then runs the same steps with `voxelwater run` for the rate
// without a viewer. Prints bytes per frame (as sent, gzip, and unpacked) and both
// rates. Needs nothing but Node.
//   node viewer_load.mjs VOXELWATER SCENARIO THREADS SECONDS
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import zlib from 'node:zlib';

import { startViewer } from './start_viewer.mjs';

const [program, scenario, threads, seconds] = process.argv.slice(2);
const PageInterval = 80; // ms, as simulator/viewer/page/src/main.js polls

function request(port, method, path, body) {
  return new Promise((resolve, reject) => {
    // The server takes a body only with its type and length named.
    const payload = body ? JSON.stringify(body) : null;
    const headers = { 'Accept-Encoding': 'gzip' };
    if (payload) Object.assign(headers, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(payload) });
    const call = http.request({ port, method, path, headers }, (response) => {
      const parts = [];
      response.on('data', (part) => parts.push(part));
      response.on('end', () => {
        const sent = Buffer.concat(parts);
        const gzip = response.headers['content-encoding'] === 'gzip';
        resolve({ sent: sent.length, body: gzip ? zlib.gunzipSync(sent) : sent });
      });
    });
    call.on('error', reject);
    if (payload) call.write(payload);
    call.end();
  });
}

const { viewer, port } = await startViewer(program, scenario, threads);
await request(port, 'POST', '/api/control', { action: 'play' });
let version = 0;
let generation = 0;
let frames = 0;
let sent = 0;
let unpacked = 0;
let largest = 0;
let first = null;
let last = null;
const begin = Date.now();
while (Date.now() - begin < seconds * 1000) {
  const tick = Date.now();
  const state = JSON.parse((await request(port, 'GET', '/api/state')).body);
  const frame = await request(port, 'GET', `/api/frame?since=${version}&generation=${generation}`);
  await request(port, 'GET', `/api/history?since=${state.step - 1}`);
  version = frame.body.readUInt32LE(4);
  generation = frame.body.readUInt32LE(8);
  if (first === null) first = { step: state.step, at: Date.now(), thread: state.simulation_thread };
  else {
    frames += 1;
    sent += frame.sent;
    unpacked += frame.body.length;
    largest = Math.max(largest, frame.sent);
  }
  last = { step: state.step, at: Date.now() };
  const wait = PageInterval - (Date.now() - tick);
  if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
}
// The simulation thread's time while the client polled, without building the world's first snapshot.
const end = JSON.parse((await request(port, 'GET', '/api/state')).body).simulation_thread;
const thread = Object.fromEntries(Object.entries(end).map(([key, value]) => [key, value - first.thread[key]]));
viewer.kill('SIGTERM');
const steps = last.step;
const viewed = (last.step - first.step) / ((last.at - first.at) / 1000);
const run = JSON.parse(execFileSync(program, ['run', scenario, '--steps', String(steps), '--threads', threads, '--json', '--quiet']));
console.log(
  JSON.stringify(
    {
      scenario,
      threads: Number(threads),
      steps,
      frames,
      frames_per_second: frames / ((last.at - first.at) / 1000),
      bytes_per_frame_sent: Math.round(sent / frames),
      bytes_per_frame_unpacked: Math.round(unpacked / frames),
      largest_frame_sent: largest,
      steps_per_second_viewed: viewed,
      steps_per_second_run: run.steps_per_second,
      slowdown_percent: (100 * (run.steps_per_second - viewed)) / run.steps_per_second,
      // The simulation thread's own account, which other load on the machine does not blur.
      simulation_thread: thread,
      viewer_share_of_simulation_thread_percent:
        (100 * thread.publishing_seconds) / (thread.stepping_seconds + thread.publishing_seconds),
    },
    null,
    1,
  ),
);
