// The viewer's page in a real browser: Debian's Chromium, headless, driven by
// playwright-core and drawing WebGL on the software renderer. On the dam break:
// pours by clicking the 3D view and checks through /api/state that the water went
// up and shows where it was poured; checks that the flat views keep the world's
// aspect, that the chart's texts neither overlap one another nor the plots, that
// an overlay toggle leaves the camera where the user left it, that the settled
// water's surface carries no speckles, that hovering reads a voxel, and that a
// server that stops is reported within two seconds, asked less often, and found
// again when it is back. Fails (never skips) when the page gets no WebGL context.
// Screenshots stay in SCREENSHOT_DIR.
//   node viewer_page_test.mjs VOXELWATER PAGE_DIR SCREENSHOT_DIR
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { check, control, Seconds, startViewer, state } from './viewer_test_support.mjs';

const [program, pageDir, screenshots] = process.argv.slice(2);
const { chromium } = createRequire(path.resolve(pageDir, 'package.json'))('playwright-core');
const Chromium = '/usr/bin/chromium';
/**
 * The settled dam break's water seen from straight above: the share of its pixels
 * that stray from their neighbourhood (see waterSpeckles) stays below this. The
 * surface with cracks at its quads' T-junctions measured 0.22%; one sheet of quads, 0.03%.
 */
const MaxSpeckles = 0.001;
const StrayLevels = 6;


/** The 3D canvas's pixels as the page drew them, with its size. */
function readCanvas(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById('canvas3d');
    const copy = document.createElement('canvas');
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context = copy.getContext('2d');
    context.drawImage(canvas, 0, 0);
    // As base64: a list of millions of numbers takes seconds to cross to the test.
    const pixels = context.getImageData(0, 0, copy.width, copy.height).data;
    let text = '';
    for (let at = 0; at < pixels.length; at += 0x8000) text += String.fromCharCode(...pixels.subarray(at, at + 0x8000));
    return { width: copy.width, height: copy.height, base64: btoa(text) };
  }).then(({ width, height, base64 }) => ({ width, height, pixels: new Uint8Array(Buffer.from(base64, 'base64')) }));
}

/**
 * Waits until every mesh is rebuilt for what the page was shown last, then for two
 * more pictures, so that a click's camera and overlays are on the canvas. A view
 * with nothing to rebuild is not waited for.
 */
async function drawn(page) {
  await page.waitForFunction(() => window.voxelwater.behind === false, null, { timeout: 30 * Seconds });
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

function distinctColours(image) {
  const seen = new Set();
  for (let p = 0; p < image.pixels.length; p += 4 * 7) seen.add((image.pixels[p] << 16) | (image.pixels[p + 1] << 8) | image.pixels[p + 2]);
  return seen.size;
}

const isWater = (pixels, p) => pixels[p + 2] > pixels[p] + 40 && pixels[p + 2] > 90;

/** The share of pixels within `radius` of (x, y), in canvas pixels, that are water-blue. */
function waterShare(image, x, y, radius) {
  let water = 0;
  let all = 0;
  for (let j = Math.max(0, y - radius); j < Math.min(image.height, y + radius); ++j) {
    for (let i = Math.max(0, x - radius); i < Math.min(image.width, x + radius); ++i) {
      all += 1;
      if (isWater(image.pixels, (j * image.width + i) * 4)) water += 1;
    }
  }
  return water / Math.max(1, all);
}

/**
 * The share of the water's pixels that stray from the median of their 5 x 5
 * neighbourhood by more than StrayLevels of brightness, over the pixels of `area`
 * whose ring two pixels out is water-coloured. The median follows a clean edge
 * (the shore, two depths' colours meeting) but not a speckle or a seam a pixel
 * wide, which is what this counts.
 */
function waterSpeckles(image, area) {
  const { width, height, pixels } = image;
  const brightness = new Float32Array(width * height);
  const water = new Uint8Array(width * height);
  for (let i = 0; i < width * height; ++i) {
    brightness[i] = 0.3 * pixels[i * 4] + 0.59 * pixels[i * 4 + 1] + 0.11 * pixels[i * 4 + 2];
    water[i] = isWater(pixels, i * 4) ? 1 : 0;
  }
  const Ring = [[-2, 0], [2, 0], [0, -2], [0, 2], [-2, -2], [2, 2], [-2, 2], [2, -2]];
  let count = 0;
  let strays = 0;
  const near = new Float32Array(25);
  for (let y = Math.max(2, area.top); y < Math.min(height - 2, area.bottom); ++y) {
    for (let x = Math.max(2, area.left); x < Math.min(width - 2, area.right); ++x) {
      // A speckle is darker or lighter than water, so whether it counts, its neighbours decide.
      if (!Ring.every(([dx, dy]) => water[(y + dy) * width + x + dx] === 1)) continue;
      let n = 0;
      for (let dy = -2; dy <= 2; ++dy) for (let dx = -2; dx <= 2; ++dx) near[n++] = brightness[(y + dy) * width + x + dx];
      near.sort();
      count += 1;
      if (Math.abs(brightness[y * width + x] - near[12]) > StrayLevels) strays += 1;
    }
  }
  return { share: strays / Math.max(1, count), pixels: count };
}

/** Share of pixels that differ by more than a few levels between two pictures of the same size. */
function changedShare(a, b) {
  let changed = 0;
  for (let p = 0; p < a.pixels.length; p += 4) {
    const d = Math.abs(a.pixels[p] - b.pixels[p]) + Math.abs(a.pixels[p + 1] - b.pixels[p + 1]) + Math.abs(a.pixels[p + 2] - b.pixels[p + 2]);
    if (d > 12) changed += 1;
  }
  return changed / (a.pixels.length / 4);
}

function overlap(a, b) {
  return a.x < b.x + b.width - 0.5 && b.x < a.x + a.width - 0.5 && a.y < b.y + b.height - 0.5 && b.y < a.y + a.height - 0.5;
}

function inside(inner, outer) {
  return inner.x >= outer.x - 0.5 && inner.y >= outer.y - 0.5 && inner.x + inner.width <= outer.x + outer.width + 0.5 && inner.y + inner.height <= outer.y + outer.height + 0.5;
}

async function pourAndStep(page, url) {
  const status = await page.evaluate(() => window.voxelwater);
  const before = await state(url);
  await page.selectOption('#tool', 'pour');
  await page.selectOption('#amount', 'total');
  await page.fill('#radius', '1');
  await page.fill('#mass', '58500');
  const canvas = await page.locator('#canvas3d').boundingBox();
  // Column (38, 26) of the dam break: dry ground at y 4, east of the rock.
  const spot = await page.evaluate(() => window.voxelwater.screenOf(38.5, 4, 26.5));
  const edits = status.edits ?? 0;
  await page.mouse.click(spot.x, spot.y);
  await page.waitForFunction((n) => (window.voxelwater.edits ?? 0) > n, edits, { timeout: 20 * Seconds });
  const drawnBefore = await page.evaluate(() => window.voxelwater.drawn);
  await page.click('#step');
  // A redraw may come from the pour's meshes before the step lands: wait for the page to know the step too.
  await page.waitForFunction(([n, step]) => window.voxelwater.drawn > n && window.voxelwater.step > step, [drawnBefore, before.step], {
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
}

/** The top view is drawn at the world's own aspect, 48 x 32 columns for the dam break. */
async function checkAspect(page, url) {
  const world = (await state(url)).chunks;
  const box = await page.locator('#top').boundingBox();
  const want = world.size_x / world.size_z;
  check(Math.abs(box.width / box.height - want) < 0.03, `the top view is drawn ${box.width} x ${box.height}, not at the world's aspect ${want}`);
}

/** Every text of the chart lies inside its figure, none over another or over a plot. */
async function checkChartTexts(page) {
  await page.waitForFunction(() => document.querySelectorAll('#chart .u-legend .u-series').length > 0);
  const layout = await page.evaluate(() => {
    const box = (element) => {
      const r = element.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height, text: element.textContent.trim() };
    };
    return {
      figure: box(document.getElementById('chart-figure')),
      plots: [...document.querySelectorAll('#chart .u-over')].map(box),
      texts: [...document.querySelectorAll('#water-line, #chart .u-legend .u-series, #chart-figure figcaption')].map(box),
    };
  });
  for (const text of layout.texts) {
    check(inside(text, layout.figure), `the chart's "${text.text}" runs out of its figure: ${JSON.stringify(text)} in ${JSON.stringify(layout.figure)}`);
    for (const plot of layout.plots) check(!overlap(text, plot), `the chart's "${text.text}" lies over a plot`);
  }
  for (let i = 0; i < layout.texts.length; ++i)
    for (let j = i + 1; j < layout.texts.length; ++j)
      check(!overlap(layout.texts[i], layout.texts[j]), `the chart's "${layout.texts[i].text}" and "${layout.texts[j].text}" overlap`);
}

/** The user turns the view; an overlay toggled after that leaves the camera, and nearly every pixel, as they were. */
async function checkCameraStays(page) {
  const canvas = await page.locator('#canvas3d').boundingBox();
  await page.selectOption('#tool', 'orbit');
  await page.mouse.move(canvas.x + canvas.width * 0.5, canvas.y + canvas.height * 0.5);
  await page.mouse.down();
  await page.mouse.move(canvas.x + canvas.width * 0.3, canvas.y + canvas.height * 0.42, { steps: 6 });
  await page.mouse.up();
  await page.mouse.move(canvas.x + 2, canvas.y + canvas.height - 2);
  await page.waitForTimeout(300);
  const view = await page.evaluate(() => window.voxelwater.viewMatrix());
  const before = await readCanvas(page);
  await page.check('#show-borders');
  await page.waitForTimeout(500);
  const after = await readCanvas(page);
  const viewAfter = await page.evaluate(() => window.voxelwater.viewMatrix());
  const moved = Math.max(...view.map((v, i) => Math.abs(v - viewAfter[i])));
  check(moved < 1e-9, `toggling an overlay moved the camera: its view matrix changed by ${moved}`);
  const share = changedShare(before, after);
  check(share < 0.05, `toggling the chunk borders changed ${(share * 100).toFixed(1)}% of the 3D view's pixels`);
  await page.uncheck('#show-borders');
}

/** Plays the dam break until nothing moves, then looks down on its water. */
async function checkSettledWater(page, url) {
  await control(url, 'play');
  const settleBy = Date.now() + 60 * Seconds;
  while ((await state(url)).active_chunks > 0) {
    check(Date.now() < settleBy, 'the dam break did not settle within a minute');
    await page.waitForTimeout(200);
  }
  await control(url, 'pause');
  await page.waitForFunction(() => !document.getElementById('settled').hidden, null, { timeout: 5 * Seconds });
  await page.uncheck('#show-active-chunks');
  await page.click('#view-top');
  await drawn(page);
  await page.screenshot({ path: path.join(screenshots, 'viewer-settled-top.png') });
  // The lake's surface, seen from above: the basin but its walls, which the perspective shows at the edges.
  const canvas = await page.locator('#canvas3d').boundingBox();
  const image = await readCanvas(page);
  const scale = image.width / canvas.width;
  const [from, to] = await page.evaluate(() => [window.voxelwater.screenOf(4, 16, 4), window.voxelwater.screenOf(44, 16, 28)]);
  const area = {
    left: Math.round((Math.min(from.x, to.x) - canvas.x) * scale),
    right: Math.round((Math.max(from.x, to.x) - canvas.x) * scale),
    top: Math.round((Math.min(from.y, to.y) - canvas.y) * scale),
    bottom: Math.round((Math.max(from.y, to.y) - canvas.y) * scale),
  };
  const water = waterSpeckles(image, area);
  await page.screenshot({
    path: path.join(screenshots, 'viewer-settled-water.png'),
    clip: { x: area.left / scale + canvas.x, y: area.top / scale + canvas.y, width: (area.right - area.left) / scale, height: (area.bottom - area.top) / scale },
  });
  check(water.pixels > 10000, `too little water in view to judge its surface: ${water.pixels} pixels`);
  check(water.share < MaxSpeckles, `the settled water's surface is speckled: ${(water.share * 100).toFixed(2)}% of its pixels stray (at most ${MaxSpeckles * 100}%)`);
  await page.click('#view-reset');
  await page.check('#show-active-chunks');
  await drawn(page);
  await page.screenshot({ path: path.join(screenshots, 'viewer-settled.png') });
  console.log(`viewer page: ${(water.share * 100).toFixed(3)}% of the settled water's ${water.pixels} pixels stray`);
}

/** Hovering a voxel shows its position, chunk, and the mass the server holds for it. */
async function checkPicking(page, url) {
  const spot = await page.evaluate(() => window.voxelwater.screenOf(20.5, 6, 6.5));
  await page.mouse.move(spot.x, spot.y);
  await page.mouse.move(spot.x + 1, spot.y);
  await page.waitForFunction(() => /voxel: mass/.test(document.getElementById('pick').textContent), null, { timeout: 5 * Seconds });
  const text = await page.textContent('#pick');
  const found = text.match(/voxel \((-?\d+), (-?\d+), (-?\d+)\) in chunk \((-?\d+), (-?\d+)\)[\s\S]*voxel: mass ([\d,]+)/);
  check(found, `the pick shows no voxel: ${text}`);
  const [x, y, z, cx, cz] = found.slice(1, 6).map(Number);
  const server = await (await fetch(new URL(`api/voxel?x=${x}&y=${y}&z=${z}`, url))).json();
  check(cx === x >> 4 && cz === z >> 4, `the pick names chunk (${cx}, ${cz}) for voxel (${x}, ${y}, ${z})`);
  check(Number(found[6].replaceAll(',', '')) === server.mass, `the pick shows mass ${found[6]}, the server holds ${server.mass}`);
}

/** A stopped server: a banner within two seconds, few requests while it is away, and the page back when it is. */
async function checkServerStops(page, viewer, port) {
  let failures = 0;
  page.on('requestfailed', () => {
    failures += 1;
  });
  const stoppedAt = Date.now();
  viewer.kill('SIGTERM');
  await page.waitForSelector('#banner', { state: 'visible', timeout: 2 * Seconds });
  const shownAfter = Date.now() - stoppedAt;
  const banner = await page.textContent('#banner');
  await page.screenshot({ path: path.join(screenshots, 'viewer-server-stopped.png') });
  const counted = Date.now();
  const before = failures;
  await page.waitForTimeout(4 * Seconds);
  const asked = failures - before;
  // Without backing off the page asked about 50 times in 4 s (every 80 ms, two to four requests each).
  check(asked <= 12, `the page asked a stopped server ${asked} times in ${((Date.now() - counted) / 1000).toFixed(1)} s`);
  const { viewer: again } = await startViewer(program, port);
  try {
    await page.waitForSelector('#banner', { state: 'hidden', timeout: 10 * Seconds });
    await page.waitForFunction(() => window.voxelwater.step === 0, null, { timeout: 10 * Seconds });
  } finally {
    again.kill('SIGTERM');
  }
  console.log(`viewer page: banner ${shownAfter} ms after the server stopped ("${banner.slice(0, 60)}…"), ${asked} requests in 4 s, back after a restart`);
}

const { viewer, url, port } = await startViewer(program);
const args = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: Chromium, headless: true, args });
let failed = false;
try {
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  page.on('pageerror', (error) => console.error('page error:', error.message));
  await page.goto(url);
  await page.waitForFunction(() => window.voxelwater?.error || (window.voxelwater?.ready && window.voxelwater.drawn > 0), null, {
    timeout: 60 * Seconds,
  });
  const status = await page.evaluate(() => window.voxelwater);
  check(status.webgl && !status.error, `the page has no 3D view: ${status.error}`);
  mkdirSync(screenshots, { recursive: true });
  await page.screenshot({ path: path.join(screenshots, 'viewer-start.png') });
  await checkAspect(page, url);
  await pourAndStep(page, url);
  await checkChartTexts(page);
  await checkCameraStays(page);
  await checkSettledWater(page, url);
  await checkPicking(page, url);
  await checkServerStops(page, viewer, port);
} catch (error) {
  console.error(`viewer page test failed: ${error.message}`);
  failed = true;
} finally {
  await browser.close();
  viewer.kill('SIGTERM');
}
process.exit(failed ? 1 : 0);
