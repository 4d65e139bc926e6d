// The viewer's HTTP API, as the page uses it. Every call throws an Error with the
// server's message when the answer is not 200, and an Unreachable when no answer
// came at all: the server stopped, or the network between went away.

export class Unreachable extends Error {}

/** fetch, telling a server that does not answer from one that refuses. */
async function send(path, options) {
  try {
    return await fetch(path, options);
  } catch (error) {
    throw new Unreachable(error.message);
  }
}

async function checked(response) {
  if (response.ok) return response;
  let message = `${response.status} ${response.statusText}`;
  try {
    const body = await response.json();
    message = body.error ?? message;
  } catch {
    // not JSON: keep the status line
  }
  throw new Error(message);
}

async function post(path, body) {
  const response = await send(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return (await checked(response)).json();
}

export async function section(along, at) {
  return (await checked(await send(`/api/section?along=${along}&at=${at}`))).arrayBuffer();
}

/** One voxel's mass, closed faces, ground water and active bit. */
export async function voxel(x, y, z) {
  return (await checked(await send(`/api/voxel?x=${x}&y=${y}&z=${z}`))).json();
}

export const control = (action) => post('/api/control', { action });
export const settings = (values) => post('/api/settings', values);
export const edit = (request) => post('/api/edit', request);

export async function load(file) {
  const response = await send('/api/load', {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream' },
    body: file,
  });
  return (await checked(response)).json();
}
