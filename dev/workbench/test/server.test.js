'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');

const { startServer, rawExchange, request } = require('./helpers');

const API_KEY = 'sk-test-never-print-this-0123456789';

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qly-wb-test-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

describe('health', () => {
  const cases = [
    { name: 'desktop run', env: { ZOLVEK_DESKTOP: '1' }, body: '{"ok":true,"desktop":true}' },
    { name: 'flag absent', env: {}, body: '{"ok":true,"desktop":false}' },
    { name: 'flag not "1"', env: { ZOLVEK_DESKTOP: 'true' }, body: '{"ok":true,"desktop":false}' },
  ];
  for (const c of cases) {
    test(c.name, async (t) => {
      const server = await startServer(c.env);
      t.after(server.stop);
      const reply = await request(server.port, 'GET', '/api/health');
      assert.equal(reply.status, 200);
      assert.equal(reply.text, c.body);
    });
  }
});

describe('running service', () => {
  let server;
  let dataDir;
  before(async () => {
    dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qly-wb-data-'));
    fs.writeFileSync(
      path.join(dataDir, 'a.json'),
      JSON.stringify({ id: 'a', title: '一', status: 'done', createdAt: '2024-01-01T00:00:00Z' }),
    );
    fs.writeFileSync(
      path.join(dataDir, 'b.json'),
      JSON.stringify({ id: 'b', status: 'processing', createdAt: '2024-02-01T00:00:00Z' }),
    );
    // Junk that the list must survive.
    fs.writeFileSync(path.join(dataDir, 'broken.json'), '{"status": ');
    fs.writeFileSync(path.join(dataDir, 'list.json'), '[{"status":"done"}]');
    fs.writeFileSync(path.join(dataDir, 'nostatus.json'), '{"id":"x"}');
    fs.writeFileSync(path.join(dataDir, 'notes.txt'), 'hello');
    fs.mkdirSync(path.join(dataDir, 'folder.json'));
    server = await startServer({
      ZOLVEK_DESKTOP: '1',
      ZOLVEK_DATA_DIR: dataDir,
      ZOLVEK_PROVIDER: 'openai',
      ZOLVEK_PROVIDER_MODEL: 'gpt-image-1',
      OPENAI_API_KEY: API_KEY,
    });
  });
  after(async () => {
    await server.stop();
    fs.rmSync(dataDir, { recursive: true, force: true });
  });

  test('jobs come from the data dir, newest first, junk skipped', async () => {
    const reply = await request(server.port, 'GET', '/api/jobs');
    assert.equal(reply.status, 200);
    const { jobs } = JSON.parse(reply.text);
    assert.deepEqual(
      jobs.map((j) => [j.id, j.status]),
      [
        ['b', 'processing'],
        ['a', 'done'],
      ],
    );
  });

  test('a demo job is written to the data dir and listed as busy', async () => {
    const created = await request(server.port, 'POST', '/api/jobs', { body: '{"title":"测试台灯"}' });
    assert.equal(created.status, 201);
    const { job } = JSON.parse(created.text);
    assert.equal(job.title, '测试台灯');
    assert.ok(fs.existsSync(path.join(dataDir, `${job.id}.json`)));
    const { jobs } = JSON.parse((await request(server.port, 'GET', '/api/jobs')).text);
    const listed = jobs.find((j) => j.id === job.id);
    assert.ok(['queued', 'processing'].includes(listed.status), listed.status);
  });

  const probeCases = [
    {
      name: 'plausible key',
      body: { apiKey: ` ${API_KEY} `, baseUrl: '', model: 'gpt-image-1', provider: 'openai' },
      status: 200,
      member: 'message',
    },
    {
      name: 'custom endpoint with key',
      body: { apiKey: API_KEY, baseUrl: 'https://img.example.test/v1', model: 'm', provider: 'custom' },
      status: 200,
      member: 'message',
    },
    { name: 'empty key', body: { apiKey: '  ', baseUrl: '', model: '', provider: 'gemini' }, status: 401, member: 'error' },
    { name: 'short key', body: { apiKey: 'sk-123', baseUrl: '', model: '', provider: 'ark' }, status: 401, member: 'error' },
    {
      name: 'key with a blank inside',
      body: { apiKey: 'sk-abcdefgh ijklmnopqrstuv', baseUrl: '', model: '', provider: 'apimart' },
      status: 401,
      member: 'error',
    },
    {
      name: 'custom without endpoint',
      body: { apiKey: API_KEY, baseUrl: '', model: '', provider: 'custom' },
      status: 400,
      member: 'error',
    },
    {
      name: 'endpoint not http',
      body: { apiKey: API_KEY, baseUrl: 'ftp://host/x', model: '', provider: 'openai' },
      status: 400,
      member: 'error',
    },
    {
      name: 'unknown provider',
      body: { apiKey: API_KEY, baseUrl: '', model: '', provider: 'acme' },
      status: 400,
      member: 'error',
    },
    { name: 'member missing', body: { apiKey: API_KEY, model: '', provider: 'openai' }, status: 400, member: 'error' },
    { name: 'not JSON', raw: `{"apiKey":"${API_KEY}",`, status: 400, member: 'error' },
  ];
  for (const c of probeCases) {
    test(`probe: ${c.name}`, async () => {
      const body = c.raw ?? JSON.stringify(c.body);
      const reply = await request(server.port, 'POST', '/api/provider/probe', { body });
      assert.equal(reply.status, c.status);
      const value = JSON.parse(reply.text);
      assert.equal(typeof value[c.member], 'string');
      assert.ok(value[c.member].length > 0);
      assert.ok(!reply.text.includes(API_KEY), 'the key must not come back');
    });
  }

  test('the page defines the desktop hooks', async () => {
    const page = await request(server.port, 'GET', '/?desktop=1');
    assert.equal(page.status, 200);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.match(page.text, /lang="zh-CN"/);
    const script = await request(server.port, 'GET', '/update.mjs');
    assert.equal(script.status, 200);
    assert.match(script.text, /__qlyCheckForUpdates/);
    assert.match(script.text, /__qlyPendingManualUpdateCheck/);
    const css = await request(server.port, 'GET', '/app.css');
    assert.match(css.text, /settings-covered/);
  });

  test('info names the provider and tells only whether a key is set', async () => {
    const reply = await request(server.port, 'GET', '/api/info');
    const info = JSON.parse(reply.text);
    assert.equal(info.provider, 'openai');
    assert.equal(info.model, 'gpt-image-1');
    assert.equal(info.hasKey, true);
    assert.ok(!reply.text.includes(API_KEY));
  });

  // Each reply carries Content-Length, no chunking, Connection: close, and the server
  // closes the socket even though the request asked to keep it alive.
  const framing = [
    ['GET', '/api/health', undefined, 200],
    ['GET', '/api/jobs', undefined, 200],
    ['GET', '/', undefined, 200],
    ['GET', '/app.mjs', undefined, 200],
    ['HEAD', '/api/health', undefined, 200],
    ['POST', '/api/provider/probe', '{}', 400],
    ['GET', '/api/provider/probe', undefined, 405],
    ['GET', '/no/such/thing', undefined, 404],
    ['GET', '/../server.js', undefined, 404],
  ];
  for (const [method, pathname, body, status] of framing) {
    test(`framing: ${method} ${pathname}`, async () => {
      const reply = await request(server.port, method, pathname, { body });
      assert.equal(reply.status, status);
      assert.equal(reply.headers['transfer-encoding'], undefined);
      assert.equal(reply.headers.connection, 'close');
      const length = Number(reply.headers['content-length']);
      assert.ok(Number.isInteger(length), 'Content-Length present');
      assert.equal(reply.body.length, method === 'HEAD' ? 0 : length);
    });
  }

  test('framing: a request Node cannot parse gets a length-delimited 400', async () => {
    const reply = await rawExchange(server.port, 'BROKEN\r\n\r\n');
    assert.equal(reply.status, 400);
    assert.equal(reply.headers.connection, 'close');
    assert.equal(reply.body.length, Number(reply.headers['content-length']));
  });

  test('framing: stray bytes after a request do not add a second reply', async () => {
    const reply = await rawExchange(
      server.port,
      `GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n\r\nabc`,
    );
    assert.equal(reply.status, 200);
    assert.equal(reply.text, '{"ok":true,"desktop":true}');
  });

  const oversized = JSON.stringify({ apiKey: 'x'.repeat(200 * 1024) });
  const chunkedOversized = (port) =>
    `POST /api/provider/probe HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nTransfer-Encoding: chunked\r\n\r\n` +
    `${Buffer.byteLength(oversized).toString(16)}\r\n${oversized}\r\n0\r\n\r\n`;
  for (const [name, send] of [
    ['declared', (port) => request(port, 'POST', '/api/provider/probe', { body: oversized })],
    ['chunked', (port) => rawExchange(port, chunkedOversized(port))],
  ]) {
    test(`an oversized probe body (${name}) gets a readable 413`, async () => {
      const reply = await send(server.port);
      assert.equal(reply.status, 413);
      assert.equal(reply.body.length, Number(reply.headers['content-length']));
    });
  }

  test('the console never shows the API key', () => {
    assert.ok(!server.output().includes(API_KEY));
  });
});

test('an unusable PORT stops the start with a message', async (t) => {
  await assert.rejects(startServer({ PORT: 'eighty' }), /PORT must be a number/);
});

test('TERM ends the service promptly even with connections open', async (t) => {
  const server = await startServer({ ZOLVEK_DATA_DIR: tempDir(t) });
  t.after(server.stop);
  // One idle connection and one stuck half way through its headers.
  const idle = net.connect(server.port, '127.0.0.1');
  const partial = net.connect(server.port, '127.0.0.1');
  for (const s of [idle, partial]) s.on('error', () => {});
  await Promise.all([idle, partial].map((s) => new Promise((r) => s.on('connect', r))));
  partial.write('GET /api/health HTTP/1.1\r\nHost: x\r\n');
  await new Promise((r) => setTimeout(r, 100));

  const start = process.hrtime.bigint();
  server.child.kill('SIGTERM');
  const { code, signal } = await server.exited;
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  t.diagnostic(`exited ${ms.toFixed(0)} ms after TERM`);
  idle.destroy();
  partial.destroy();
  assert.equal(signal, null);
  assert.equal(code, 0);
  // The shell allows 1 s; the bound here is generous so a busy machine does not fail it.
  assert.ok(ms < 5000, `took ${ms} ms`);
});
