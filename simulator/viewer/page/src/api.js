// The viewer's HTTP API, as the page uses it. Every call throws an Error with the
// server's message when the answer is not 200.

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
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return (await checked(response)).json();
}

export async function state() {
  return (await checked(await fetch('/api/state'))).json();
}

export async function history(since) {
  return (await checked(await fetch(`/api/history?since=${since}`))).json();
}

/** The columns changed since the version the page holds, as an ArrayBuffer. */
export async function frame(since, generation) {
  const response = await fetch(`/api/frame?since=${since}&generation=${generation}`);
  return (await checked(response)).arrayBuffer();
}

export async function section(along, at) {
  return (await checked(await fetch(`/api/section?along=${along}&at=${at}`))).arrayBuffer();
}

export const control = (action) => post('/api/control', { action });
export const settings = (values) => post('/api/settings', values);
export const edit = (request) => post('/api/edit', request);

export async function load(file) {
  const response = await fetch('/api/load', {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream' },
    body: file,
  });
  return (await checked(response)).json();
}
