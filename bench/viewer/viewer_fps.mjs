// How fast the viewer's page runs in headless Chromium on the software renderer:
// plays a world in `voxelwater view`, opens the page, and counts for SECONDS the
// frames the page draws (requestAnimationFrame) and the data frames it takes in.
//   node viewer_fps.mjs VOXELWATER PAGE_DIR SCENARIO THREADS SECONDS
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

const [program, pageDir, scenario, threads, seconds] = process.argv.slice(2);
const { chromium } = createRequire(path.resolve(pageDir, 'package.json'))('playwright-core');

const viewer = spawn(program, ['view', scenario, '--port', '0', '--threads', threads], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve, reject) => {
  let output = '';
  viewer.stdout.on('data', (chunk) => {
    output += chunk;
    const found = output.match(/open (http:\/\/127\.0\.0\.1:\d+\/)/);
    if (found) resolve(found[1]);
  });
  viewer.on('exit', (code) => reject(new Error(`voxelwater view ended (${code})`)));
});
const args = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const loadBegin = Date.now();
  await page.goto(url);
  await page.waitForFunction(() => window.voxelwater?.drawn > 0, null, { timeout: 300000 });
  const firstDraw = (Date.now() - loadBegin) / 1000;
  await fetch(new URL('api/control', url), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ action: 'play' }) });
  const counts = await page.evaluate(async (ms) => {
    let painted = 0;
    const count = () => {
      painted += 1;
      requestAnimationFrame(count);
    };
    requestAnimationFrame(count);
    const before = { frames: window.voxelwater.frames, drawn: window.voxelwater.drawn, step: window.voxelwater.step };
    await new Promise((resolve) => setTimeout(resolve, ms));
    return { painted, frames: window.voxelwater.frames - before.frames, drawn: window.voxelwater.drawn - before.drawn, steps: window.voxelwater.step - before.step };
  }, seconds * 1000);
  console.log(
    JSON.stringify({
      scenario,
      first_draw_seconds: firstDraw,
      painted_per_second: counts.painted / seconds,
      data_frames_per_second: counts.frames / seconds,
      redraws_per_second: counts.drawn / seconds,
      steps_per_second: counts.steps / seconds,
    }),
  );
} finally {
  await browser.close();
  viewer.kill('SIGTERM');
}
