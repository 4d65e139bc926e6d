// Starts `voxelwater view` for the viewer's benchmarks, on a free port.
import { spawn } from 'node:child_process';

/** Resolves to the viewer's process and the port it printed. */
export function startViewer(program, scenario, threads) {
  const viewer = spawn(program, ['view', scenario, '--port', '0', '--threads', threads], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let output = '';
    viewer.stdout.on('data', (chunk) => {
      output += chunk;
      const found = output.match(/open http:\/\/127\.0\.0\.1:(\d+)\//);
      if (found) resolve({ viewer, port: Number(found[1]) });
    });
    viewer.on('exit', (code) => reject(new Error(`voxelwater view ended (${code}): ${output}`)));
  });
}
