// The pictures of docs/viewer.md: a large world in `voxelwater view`, in Debian's
// Chromium through playwright-core (as the browser test), at 1600 x 1000. Pours a
// river on the highest hill of the section at z = ROW with three clicks of the
// brush, lets it run, reads a voxel under the pointer, and stops the server.
//   node viewer_pictures.mjs VOXELWATER PAGE_DIR SCENARIO ROW OUT_DIR
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [program, pageDir, scenario, row, out] = process.argv.slice(2);
const { chromium } = createRequire(path.resolve(pageDir, 'package.json'))('playwright-core');

const viewer = spawn(program, ['view', scenario, '--port', '0', '--threads', '4'], { stdio: ['ignore', 'pipe', 'inherit'] });
const url = await new Promise((resolve) => {
  let output = '';
  viewer.stdout.on('data', (chunk) => {
    output += chunk;
    const found = output.match(/open (http:\/\/127\.0\.0\.1:\d+\/)/);
    if (found) resolve(found[1]);
  });
});
const args = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
mkdirSync(out, { recursive: true });
const shot = (name) => page.screenshot({ path: path.join(out, name) });
const drawn = async () => {
  const before = await page.evaluate(() => window.voxelwater.drawn ?? 0);
  await page.waitForFunction((n) => window.voxelwater.drawn > n, before, { timeout: 120000 }).catch(() => {});
  await page.waitForTimeout(500);
};
await page.goto(url);
await page.waitForFunction(() => window.voxelwater?.drawn > 0, null, { timeout: 180000 });
await page.waitForTimeout(1000);
await shot('large-world.png');

// The highest ground along the section's row: a hill top to pour on.
const slice = Buffer.from(await (await fetch(new URL(`api/section?along=x&at=${row}`, url))).arrayBuffer());
const length = slice.readInt32LE(16);
const states = slice.subarray(28 + length * 256 * 2);
let hill = { x: 0, ground: 0 };
for (let c = 0; c < length; ++c) {
  let ground = 0;
  for (let y = 255; y >= 0; --y) if ((states[c * 256 + y] & 0x3f) === 0x3f) { ground = y + 1; break; }
  if (ground > hill.ground) hill = { x: slice.readInt32LE(12) + c, ground };
}
await page.selectOption('#tool', 'pour');
await page.selectOption('#amount', 'column');
await page.fill('#radius', '6');
await page.fill('#mass', String(6 * 19500));
const spot = await page.evaluate(([x, y, z]) => window.voxelwater.screenOf(x, y, z), [hill.x + 0.5, hill.ground, Number(row) + 0.5]);
await page.mouse.dblclick(spot.x, spot.y);
await page.waitForTimeout(1500);
// Closer, toward the hill under the pointer.
const centre = await page.evaluate(([x, y, z]) => window.voxelwater.screenOf(x, y, z), [hill.x + 0.5, hill.ground, Number(row) + 0.5]);
await page.mouse.move(centre.x, centre.y);
for (let notch = 0; notch < 8; ++notch) {
  await page.mouse.wheel(0, -240);
  await page.waitForTimeout(150);
}
await page.waitForTimeout(1000);
const near = await page.evaluate(([x, y, z]) => window.voxelwater.screenOf(x, y, z), [hill.x + 0.5, hill.ground, Number(row) + 0.5]);
for (let stroke = 0; stroke < 3; ++stroke) {
  const edits = await page.evaluate(() => window.voxelwater.edits ?? 0);
  await page.mouse.click(near.x + stroke * 6, near.y);
  await page.waitForFunction((n) => (window.voxelwater.edits ?? 0) > n, edits, { timeout: 30000 });
}
await page.click('#play');
await page.waitForTimeout(20000);
await page.click('#play');
await drawn();
await page.mouse.move(near.x + 20, near.y + 20);
await page.mouse.move(near.x + 21, near.y + 20);
await page.waitForFunction(() => /voxel: mass/.test(document.getElementById('pick').textContent), null, { timeout: 10000 }).catch(() => {});
await shot('river.png');
await page.check('#show-active-voxels');
await page.waitForTimeout(1500);
await shot('active-voxels.png');
viewer.kill('SIGTERM');
await page.waitForSelector('#banner', { state: 'visible', timeout: 5000 });
await shot('server-stopped.png');
await browser.close();
console.log(`poured on (${hill.x}, ${hill.ground}, ${row}); pictures in ${out}`);
