'use strict';
// Starts the stand-in as the shell does (own folder as working directory, the sidecar
// marker) on a port the system picks, and talks raw HTTP to it.

const { spawn } = require('node:child_process');
const net = require('node:net');
const path = require('node:path');

const WORKBENCH_DIR = path.join(__dirname, '..');
// Liveness guard only: a reply or start that never comes fails instead of hanging.
const GIVE_UP_MS = 10000;

function startServer(env = {}) {
  const child = spawn(process.execPath, [path.join(WORKBENCH_DIR, 'server.js'), '--quillory-sidecar'], {
    cwd: WORKBENCH_DIR,
    env: { PATH: process.env.PATH, PORT: '0', ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start:\n${output}`)), GIVE_UP_MS);
    const onData = (chunk) => {
      output += chunk;
      const m = /listening on http:\/\/\S+:(\d+)/.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    };
    child.stdout.on('data', onData);
    child.stderr.on('data', (chunk) => (output += chunk));
    exited.then(() => {
      clearTimeout(timer);
      reject(new Error(`server exited before listening:\n${output}`));
    });
  });
  return ready.then((port) => ({
    port,
    child,
    exited,
    output: () => output,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  }));
}

function parseReply(raw) {
  const split = raw.indexOf('\r\n\r\n');
  const head = raw.subarray(0, split).toString('latin1');
  const [statusLine, ...lines] = head.split('\r\n');
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const body = raw.subarray(split + 4);
  return { status: Number(statusLine.split(' ')[1]), headers, body, text: body.toString('utf8') };
}

// Sends `request` as is and reads until the server closes the connection.
function rawExchange(port, request, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host });
    const chunks = [];
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error('the server did not close the connection'));
    }, GIVE_UP_MS);
    socket.on('connect', () => socket.write(request));
    socket.on('data', (c) => chunks.push(c));
    socket.on('end', () => {
      clearTimeout(timer);
      socket.end();
      resolve(parseReply(Buffer.concat(chunks)));
    });
    socket.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
}

function request(port, method, pathname, { body, headers = {} } = {}) {
  const payload = body === undefined ? Buffer.alloc(0) : Buffer.from(body, 'utf8');
  const lines = [`${method} ${pathname} HTTP/1.1`, `Host: 127.0.0.1:${port}`, 'Connection: keep-alive'];
  for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
  if (body !== undefined) lines.push('Content-Type: application/json', `Content-Length: ${payload.length}`);
  return rawExchange(port, Buffer.concat([Buffer.from(`${lines.join('\r\n')}\r\n\r\n`), payload]));
}

module.exports = { WORKBENCH_DIR, startServer, rawExchange, request, parseReply };
