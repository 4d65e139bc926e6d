// The viewer against other sites, in a real browser (Debian's Chromium, headless,
// driven by playwright-core). A page served from a second local origin sends what
// a browser sends without asking (no-cors fetches, a text/plain form whose field
// makes a JSON body, an uploaded world) and a CORS request; a page whose name is
// rebound to 127.0.0.1 asks from the viewer's own address. Afterwards the world's
// saved bytes, its step and its settings must be as they were, and the viewer's
// own page must still step it.
//   node viewer_other_origins_test.mjs VOXELWATER PAGE_DIR
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';

import { check, control, Seconds, startViewer, state } from './viewer_test_support.mjs';

const [program, pageDir] = process.argv.slice(2);
const { chromium } = createRequire(path.resolve(pageDir, 'package.json'))('playwright-core');

/** The other site: one empty page, on a port of its own. */
function startOtherSite() {
  const site = createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html' });
    response.end('<!doctype html><title>another site</title><iframe name="sink"></iframe>');
  });
  return new Promise((resolve) => site.listen(0, '127.0.0.1', () => resolve(site)));
}

async function saved(url) {
  return Buffer.from(await (await fetch(new URL('api/save', url))).arrayBuffer());
}


/** Runs in the other site's page: every request it can make the browser send. */
async function attack([viewer, worldBytes]) {
  const outcomes = [];
  const noCors = (route, body) =>
    fetch(viewer + route, { method: 'POST', mode: 'no-cors', body }).then(
      () => outcomes.push(`${route}: sent`),
      (error) => outcomes.push(`${route}: ${error.message}`),
    );
  await noCors('api/control', '{"action":"reset"}');
  await noCors('api/settings', '{"steps_per_second":7,"workers":1}');
  await noCors('api/load', new Blob([new Uint8Array(worldBytes)]));
  await fetch(viewer + 'api/control', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"action":"reset"}' }).then(
    () => outcomes.push('cors: answered'),
    () => outcomes.push('cors: blocked'),
  );
  // A form's text/plain body is "name=value": this name and value make it the JSON of a rock ball.
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = viewer + 'api/edit';
  form.enctype = 'text/plain';
  form.target = 'sink';
  const field = document.createElement('input');
  field.name = '{"tool":"rock","x":40,"z":20,"y":10,"radius":8,"pad":"';
  field.value = '"}';
  form.append(field);
  document.body.append(form);
  const sink = document.querySelector('iframe');
  await new Promise((resolve) => {
    sink.addEventListener('load', resolve, { once: true });
    form.submit();
  });
  outcomes.push('form: submitted');
  return outcomes;
}

const { viewer, url, port } = await startViewer(program);
const site = await startOtherSite();
const siteUrl = `http://127.0.0.1:${site.address().port}/`;
const args = ['--host-resolver-rules=MAP rebound.example 127.0.0.1'];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
let failed = false;
try {
  // A world file of step 0, for the other site to upload once the world has moved on.
  const oldWorld = await saved(url);
  await control(url, 'step');
  const before = { bytes: await saved(url), state: await state(url) };

  const other = await browser.newPage();
  await other.goto(siteUrl);
  const outcomes = await other.evaluate(attack, [url, [...oldWorld]]);
  check(outcomes.includes('cors: blocked'), `a CORS request got an answer the browser let through: ${outcomes}`);

  const rebound = await browser.newPage();
  const answer = await rebound.goto(`http://rebound.example:${port}/`);
  check(answer.status() === 403, `a page under a rebound name was served: ${answer.status()}`);
  const reboundStatus = await rebound.evaluate(() =>
    fetch('/api/control', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"action":"reset"}' }).then((r) => r.status),
  );
  check(reboundStatus === 403, `a reset under a rebound name answered ${reboundStatus}`);

  const after = { bytes: await saved(url), state: await state(url) };
  check(after.bytes.equals(before.bytes), 'the world changed: its saved bytes differ');
  for (const field of ['step', 'steps_per_second', 'workers', 'scenario'])
    check(after.state[field] === before.state[field], `${field} went from ${before.state[field]} to ${after.state[field]}`);

  const own = await browser.newPage();
  await own.goto(url);
  await own.waitForFunction(() => window.voxelwater?.error || window.voxelwater?.ready, null, { timeout: 60 * Seconds });
  await own.click('#step');
  await own.waitForFunction((n) => window.voxelwater.step > n, before.state.step, { timeout: 20 * Seconds });
  check((await state(url)).step === before.state.step + 1, "the viewer's own page could not step the world");
  console.log(`other origins: ${outcomes.join('; ')}; the rebound name got 403; the world unchanged`);
} catch (error) {
  console.error(`viewer other-origins test failed: ${error.message}`);
  failed = true;
} finally {
  await browser.close();
  site.close();
  viewer.kill('SIGTERM');
}
process.exit(failed ? 1 : 0);
