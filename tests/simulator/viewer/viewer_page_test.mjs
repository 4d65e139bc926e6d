// The viewer's page in a real browser: Debian's Chromium, headless, driven by
// playwright-core and drawing WebGL on the software renderer. Opens the page,
// waits for the world, pours water by clicking the 3D view with the pour tool,
// steps, and checks through /api/state that the water went up; then checks
// that the 3D view is drawn and shows water where it was poured. Fails (never
// skips) when the page gets no WebGL context.
//   node viewer_page_test.mjs VOXELWATER PAGE_DIR SCREENSHOT_DIR
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const [program, pageDir, screenshots] = process.argv.slice(2);
const { chromium } = createRequire(path.resolve(pageDir, 'package.json'))('playwright-core');
const Chromium = '/usr/bin/chromium';
const Seconds = 1000;

function check(condition, message) {
  if (!condition) throw new Error(message);
}

/** Starts `voxelwater view` on a free port; resolves to the process and its address. */
function startViewer() {
  const viewer = spawn(program, ['view', 'dam-break', '--port', '0', '--threads', '2'], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let output = '';
    viewer.stdout.on('data', (chunk) => {
      output += chunk;
      const found = output.match(/open (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (found) resolve({ viewer, url: found[1] });
    });
    viewer.on('exit', (code) => reject(new Error(`voxelwater view ended (${code}) before serving: ${output}`)));
    setTimeout(() => reject(new Error('voxelwater view printed no address')), 20 * Seconds);
  });
}

async function state(url) {
  const response = await fetch(new URL('api/state', url));
  return response.json();
}

/** The 3D canvas's pixels as the page drew them, with its size. */
function readCanvas(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById('canvas3d');
    const copy = document.createElement('canvas');
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context = copy.getContext('2d');
    context.drawImage(canvas, 0, 0);
    const pixels = context.getImageData(0, 0, copy.width, copy.height).data;
    return { width: copy.width, height: copy.height, pixels: Array.from(pixels) };
  });
}

function distinctColours(image) {
  const seen = new Set();
  for (let p = 0; p < image.pixels.length; p += 4 * 7) seen.add((image.pixels[p] << 16) | (image.pixels[p + 1] << 8) | image.pixels[p + 2]);
  return seen.size;
}

/** The share of pixels within `radius` of (x, y), in canvas pixels, that are water-blue. */
function waterShare(image, x, y, radius) {
  let water = 0;
  let all = 0;
  for (let j = Math.max(0, y - radius); j < Math.min(image.height, y + radius); ++j) {
    for (let i = Math.max(0, x - radius); i < Math.min(image.width, x + radius); ++i) {
      const p = (j * image.width + i) * 4;
      const [r, g, b] = [image.pixels[p], image.pixels[p + 1], image.pixels[p + 2]];
      all += 1;
      if (b > r + 40 && b > 90) water += 1;
    }
  }
  return water / Math.max(1, all);
}

const { viewer, url } = await startViewer();
const args = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: Chromium, headless: true, args });
let failed = false;
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on('pageerror', (error) => console.error('page error:', error.message));
  await page.goto(url);
  await page.waitForFunction(() => window.voxelwater?.error || (window.voxelwater?.ready && window.voxelwater.drawn > 0), null, {
    timeout: 60 * Seconds,
  });
  const status = await page.evaluate(() => window.voxelwater);
  check(status.webgl && !status.error, `the page has no 3D view: ${status.error}`);
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: path.join(screenshots, 'viewer-start.png') });

  const before = await state(url);
  await page.selectOption('#tool', 'pour');
  await page.fill('#radius', '1');
  await page.fill('#mass', '58500');
  const canvas = await page.locator('#canvas3d').boundingBox();
  // Column (38, 26) of the dam break: dry ground at y 4, east of the rock.
  const spot = await page.evaluate(() => window.voxelwater.screenOf(38.5, 4, 26.5));
  const clickX = spot.x;
  const clickY = spot.y;
  const edits = status.edits ?? 0;
  await page.mouse.click(clickX, clickY);
  await page.waitForFunction((n) => (window.voxelwater.edits ?? 0) > n, edits, { timeout: 20 * Seconds });
  const drawn = await page.evaluate(() => window.voxelwater.drawn);
  await page.click('#step');
  // A redraw may come from the pour's meshes before the step lands: wait for the page to know the step too.
  await page.waitForFunction(([n, step]) => window.voxelwater.drawn > n && window.voxelwater.step > step, [drawn, before.step], {
    timeout: 20 * Seconds,
  });
  const after = await state(url);
  check(after.step === before.step + 1, `one step was asked for, but the step went from ${before.step} to ${after.step}`);
  check(after.total_mass > before.total_mass, `the pour added no water: ${before.total_mass} before, ${after.total_mass} after`);
  check(after.water.balance === 'conserved', `the water does not balance: ${JSON.stringify(after.water)}`);

  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(screenshots, 'viewer-poured.png') });
  const image = await readCanvas(page);
  const colours = distinctColours(image);
  check(colours > 20, `the 3D view looks blank: ${colours} colours`);
  const scale = image.width / canvas.width;
  // Where the poured water's surface is, half a voxel above the ground.
  const surface = await page.evaluate(() => window.voxelwater.screenOf(38.5, 4.5, 26.5));
  const share = waterShare(image, Math.round((surface.x - canvas.x) * scale), Math.round((surface.y - canvas.y) * scale), Math.round(4 * scale));
  check(share > 0.3, `no water colour where the water was poured: ${(share * 100).toFixed(0)}% of the pixels there are blue`);
  console.log(`viewer page: ${colours} colours, ${(share * 100).toFixed(0)}% water where poured, mass ${before.total_mass} -> ${after.total_mass}`);
} catch (error) {
  console.error(`viewer page test failed: ${error.message}`);
  failed = true;
} finally {
  await browser.close();
  viewer.kill('SIGTERM');
}
process.exit(failed ? 1 : 0);
