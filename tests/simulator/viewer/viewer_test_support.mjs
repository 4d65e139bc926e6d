// What the browser tests share: starting `voxelwater view` on the dam break, and
// reading and driving it through its API as the page does.
import { spawn } from 'node:child_process';

export const Seconds = 1000;

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

/** Starts `program view` on `port` (0: a free one); resolves to the process and its address. */
export function startViewer(program, port = 0) {
  const viewer = spawn(program, ['view', 'dam-break', '--port', String(port), '--threads', '2'], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let output = '';
    viewer.stdout.on('data', (chunk) => {
      output += chunk;
      const found = output.match(/open (http:\/\/127\.0\.0\.1:(\d+)\/)/);
      if (found) resolve({ viewer, url: found[1], port: Number(found[2]) });
    });
    viewer.on('exit', (code) => reject(new Error(`voxelwater view ended (${code}) before serving: ${output}`)));
    setTimeout(() => reject(new Error('voxelwater view printed no address')), 20 * Seconds);
  });
}

export async function state(url) {
  return (await fetch(new URL('api/state', url))).json();
}

/** Sends one control action, as the page's buttons do. */
export async function control(url, action) {
  const response = await fetch(new URL('api/control', url), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ action }),
  });
  check(response.ok, `${action} was refused: ${response.status}`);
}
