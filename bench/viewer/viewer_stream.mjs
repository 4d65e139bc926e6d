// What the page's stream costs: plays a world in `voxelwater view`, reads
// /api/stream as the page does for SECONDS, then pauses it and reads on for as
// long again. Prints events a second and bytes an event (as sent, and the
// frames unpacked) while playing, and the bytes sent while paused. Needs nothing
// but Node.
//   node viewer_stream.mjs VOXELWATER SCENARIO THREADS SECONDS
import http from 'node:http';
import zlib from 'node:zlib';

import { startViewer } from './start_viewer.mjs';

const [program, scenario, threads, seconds] = process.argv.slice(2);

function control(port, action) {
  return new Promise((resolve, reject) => {
    const call = http.request({ port, method: 'POST', path: '/api/control', headers: { 'Content-Type': 'application/json' } }, (response) => {
      response.resume();
      response.on('end', resolve);
    });
    call.on('error', reject);
    call.end(JSON.stringify({ action }));
  });
}

/** Counts the stream's events and bytes from now on; `take()` returns them and starts again. */
function follow(port) {
  const counts = { events: 0, sent: 0, unpacked: 0, largest: 0, step: 0 };
  let pending = '';
  http.get({ port, path: '/api/stream' }, (response) => {
    response.setEncoding('utf8');
    response.on('data', (text) => {
      counts.sent += Buffer.byteLength(text);
      pending += text;
      let end;
      while ((end = pending.indexOf('\n\n')) >= 0) {
        const event = pending.slice(0, end);
        pending = pending.slice(end + 2);
        const data = event.split('\n').find((line) => line.startsWith('data: '));
        if (!data) continue;
        const update = JSON.parse(data.slice(6));
        const frame = zlib.gunzipSync(Buffer.from(update.frame, 'base64'));
        counts.events += 1;
        counts.unpacked += frame.length;
        counts.largest = Math.max(counts.largest, event.length);
        counts.step = update.state.step;
      }
    });
  });
  return () => {
    const taken = { ...counts };
    Object.assign(counts, { events: 0, sent: 0, unpacked: 0, largest: 0 });
    return taken;
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const { viewer, port } = await startViewer(program, scenario, threads);
const take = follow(port);
await sleep(2000);
take(); // the first event carries the whole world
await control(port, 'play');
await sleep(seconds * 1000);
const playing = take();
await control(port, 'pause');
await sleep(500);
take();
await sleep(seconds * 1000);
const paused = take();
viewer.kill('SIGTERM');
const perEvent = (n) => Math.round(n / Math.max(1, playing.events));
console.log(`playing: ${(playing.events / seconds).toFixed(1)} events/s, ${perEvent(playing.sent)} bytes an event sent, ${perEvent(playing.unpacked)} bytes of frame unpacked, largest ${playing.largest}; reached step ${playing.step}`);
console.log(`paused: ${paused.events} events, ${paused.sent} bytes in ${seconds} s`);
