'use strict';
// The DNS rebinding guard: only the service's own names are answered, and a page of another
// origin cannot change state.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, describe, before, after } = require('node:test');

const { hostAllowed, originAllowed } = require('../lib/host-check');
const { startServer, rawExchange } = require('./helpers');

test('Host and Origin rules', () => {
  const loop = { localAddress: '127.0.0.1', localPort: 5173, lan: false };
  const lan = { localAddress: '::ffff:192.168.1.20', localPort: 5173, lan: true };
  const hostCases = [
    [loop, '127.0.0.1:5173', true],
    [loop, 'localhost:5173', true],
    [loop, 'LOCALHOST:5173', true],
    [loop, '127.0.0.1:5174', false],
    [loop, '127.0.0.1', false],
    [loop, 'evil.example:5173', false],
    [loop, 'localhost.evil.example:5173', false],
    [loop, '192.168.1.20:5173', false],
    [loop, undefined, false],
    [loop, '', false],
    [lan, '192.168.1.20:5173', true],
    [lan, '127.0.0.1:5173', true],
    [lan, '192.168.1.21:5173', false],
    [{ ...lan, lan: false }, '192.168.1.20:5173', false],
  ];
  for (const [socket, host, ok] of hostCases) {
    assert.equal(hostAllowed(host, socket), ok, `${host} on ${socket.localAddress}`);
  }
  const originCases = [
    ['POST', undefined, true],
    ['POST', 'http://127.0.0.1:5173', true],
    ['POST', 'http://localhost:5173', true],
    ['POST', 'http://evil.example', false],
    ['POST', 'http://127.0.0.1:9999', false],
    ['POST', 'https://127.0.0.1:5173', false],
    ['POST', 'null', false],
    ['DELETE', 'http://evil.example', false],
    ['GET', 'http://evil.example', true],
    ['HEAD', 'null', true],
  ];
  for (const [method, origin, ok] of originCases) {
    assert.equal(originAllowed(method, origin, loop), ok, `${method} from ${origin}`);
  }
});

describe('the running service', () => {
  let server;
  let dataDir;
  before(async () => {
    dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qly-wb-host-'));
    server = await startServer({ ZOLVEK_DESKTOP: '1', ZOLVEK_DATA_DIR: dataDir });
  });
  after(async () => {
    await server.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });

  const send = (method, host, headers = {}) => {
    const lines = [`${method} /api/jobs HTTP/1.1`];
    if (host !== null) lines.push(`Host: ${host(server.port)}`);
    for (const [k, v] of Object.entries(headers)) lines.push(`${k}: ${v}`);
    if (method === 'POST') lines.push('Content-Type: application/json', 'Content-Length: 2');
    return rawExchange(server.port, `${lines.join('\r\n')}\r\n\r\n${method === 'POST' ? '{}' : ''}`);
  };
  const cases = [
    { name: 'own address', method: 'GET', host: (p) => `127.0.0.1:${p}`, status: 200 },
    { name: 'localhost', method: 'GET', host: (p) => `localhost:${p}`, status: 200 },
    { name: 'a rebound name', method: 'GET', host: (p) => `evil.example:${p}`, status: 421 },
    // Node itself refuses an HTTP/1.1 request without Host.
    { name: 'no Host', method: 'GET', host: null, status: 400 },
    { name: 'a rebound name, POST', method: 'POST', host: (p) => `evil.example:${p}`, status: 421 },
    {
      name: 'POST from a foreign page',
      method: 'POST',
      host: (p) => `127.0.0.1:${p}`,
      headers: () => ({ Origin: 'http://evil.example' }),
      status: 403,
    },
    {
      name: 'POST from the workbench page',
      method: 'POST',
      host: (p) => `127.0.0.1:${p}`,
      headers: (p) => ({ Origin: `http://127.0.0.1:${p}` }),
      status: 201,
    },
    { name: 'POST from the shell', method: 'POST', host: (p) => `127.0.0.1:${p}`, status: 201 },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const reply = await send(c.method, c.host, c.headers ? c.headers(server.port) : {});
      assert.equal(reply.status, c.status, reply.text);
      if (c.status === 421) assert.equal(reply.text, '{"error":"不接受这个主机名的请求。"}');
      if (c.status === 403) assert.equal(reply.text, '{"error":"不接受来自其他网页的请求。"}');
    });
  }

  test('refused requests created nothing', async () => {
    const reply = await send('GET', (p) => `127.0.0.1:${p}`);
    // Two POSTs were admitted above; the refused ones left no job behind.
    const created = JSON.parse(reply.text).jobs.filter((j) => !String(j.id).startsWith('sample-'));
    assert.equal(created.length, 2);
  });
});
