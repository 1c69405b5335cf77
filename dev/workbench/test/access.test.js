'use strict';

const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { promisify } = require('node:util');
const { test } = require('node:test');

const access = require('../lib/access');
const { startServer, request } = require('./helpers');

const run = promisify(execFile);

test('loopback addresses', () => {
  const cases = [
    ['127.0.0.1', true],
    ['127.1.2.3', true],
    ['::1', true],
    ['::ffff:127.0.0.1', true],
    ['::FFFF:127.0.0.9', true],
    ['10.0.0.1', false],
    ['192.168.1.20', false],
    ['::ffff:192.168.1.20', false],
    ['fe80::1', false],
    ['::', false],
    ['0.0.0.0', false],
    ['128.0.0.1', false],
    ['127.0.0.1.evil', false],
    ['', false],
    [undefined, false],
  ];
  for (const [address, loopback] of cases) {
    assert.equal(access.isLoopbackAddress(address), loopback, String(address));
  }
});

test('admission of one request', () => {
  const code = 'K7p2Qx9m';
  const token = access.sessionToken(code);
  const cases = [
    { name: 'loopback, nothing', remote: '127.0.0.1', headers: {}, code, admitted: true },
    { name: 'loopback without any code set', remote: '::1', headers: {}, code: '', admitted: true },
    { name: 'LAN, nothing', remote: '10.1.1.2', headers: {}, code, admitted: false },
    { name: 'LAN, right header', remote: '10.1.1.2', headers: { 'x-access-code': code }, code, admitted: true },
    { name: 'LAN, wrong header', remote: '10.1.1.2', headers: { 'x-access-code': 'K7p2Qx9n' }, code, admitted: false },
    { name: 'LAN, code prefix', remote: '10.1.1.2', headers: { 'x-access-code': 'K7p2' }, code, admitted: false },
    { name: 'LAN, right cookie', remote: '10.1.1.2', headers: { cookie: `a=b; qly_access=${token}` }, code, admitted: true },
    { name: 'LAN, cookie of an earlier code', remote: '10.1.1.2', headers: { cookie: `qly_access=${access.sessionToken('E4rlierCode9')}` }, code, admitted: false },
    { name: 'LAN, code itself as cookie', remote: '10.1.1.2', headers: { cookie: `qly_access=${code}` }, code, admitted: false },
    { name: 'LAN, empty header, no code set', remote: '10.1.1.2', headers: { 'x-access-code': '' }, code: '', admitted: false },
    { name: 'LAN, cookie of the empty code', remote: '10.1.1.2', headers: { cookie: `qly_access=${access.sessionToken('x')}` }, code: '', admitted: false },
  ];
  for (const c of cases) {
    const admitted = access.isAdmitted({ remoteAddress: c.remote, headers: c.headers, accessCode: c.code });
    assert.equal(admitted, c.admitted, c.name);
  }
});

test('cookie header parsing keeps the first of each name', () => {
  assert.deepEqual(access.parseCookies(' a=1; b = two ;a=3; junk; =x'), { a: '1', b: 'two' });
  assert.deepEqual(access.parseCookies(undefined), {});
});

test('LAN bind: loopback needs no code', async (t) => {
  const server = await startServer({ LAN_HOST: '0.0.0.0', ZOLVEK_ACCESS_CODE: 'secret-code-1', ZOLVEK_DESKTOP: '1' });
  t.after(server.stop);
  const reply = await request(server.port, 'GET', '/api/health');
  assert.equal(reply.status, 200);
  assert.equal(reply.text, '{"ok":true,"desktop":true}');
});

// ---- from another address: a network namespace joined to this host by a veth pair ----

// Runs in the namespace: one request, prints status, headers and body as JSON.
const CLIENT = `
const http = require('node:http');
const [url, method, headers, body] = process.argv.slice(1);
const req = http.request(url, { method, headers: JSON.parse(headers) }, (res) => {
  const chunks = [];
  res.on('data', (c) => chunks.push(c));
  res.on('end', () => console.log(JSON.stringify({
    status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() })));
});
req.on('error', (e) => { console.error(e.message); process.exit(3); });
req.end(body);
`;

async function makeNamespace() {
  const tag = `${process.pid % 100000}`;
  const octet = (process.pid % 250) + 1;
  const net = {
    name: `qlywb${tag}`,
    hostDev: `qwh${tag}`,
    nsDev: `qwn${tag}`,
    hostIp: `10.203.${octet}.1`,
    nsIp: `10.203.${octet}.2`,
  };
  const steps = [
    ['ip', ['netns', 'add', net.name]],
    ['ip', ['link', 'add', net.hostDev, 'type', 'veth', 'peer', 'name', net.nsDev]],
    ['ip', ['link', 'set', net.nsDev, 'netns', net.name]],
    ['ip', ['addr', 'add', `${net.hostIp}/30`, 'dev', net.hostDev]],
    ['ip', ['link', 'set', net.hostDev, 'up']],
    ['ip', ['netns', 'exec', net.name, 'ip', 'addr', 'add', `${net.nsIp}/30`, 'dev', net.nsDev]],
    ['ip', ['netns', 'exec', net.name, 'ip', 'link', 'set', net.nsDev, 'up']],
  ];
  net.remove = async () => {
    await run('ip', ['netns', 'del', net.name]).catch(() => {});
    await run('ip', ['link', 'del', net.hostDev]).catch(() => {});
  };
  try {
    for (const [cmd, args] of steps) await run(cmd, args);
  } catch (err) {
    await net.remove();
    throw err;
  }
  return net;
}

test('LAN bind: a request from another address needs the access code', async (t) => {
  let net;
  try {
    net = await makeNamespace();
  } catch (err) {
    t.skip(`cannot create a network namespace with a veth pair (needs root and ip): ${err.message.split('\n')[0]}`);
    return;
  }
  t.after(net.remove);

  const code = crypto.randomBytes(9).toString('base64url');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qly-wb-lan-'));
  t.after(() => fs.rmSync(dataDir, { recursive: true, force: true }));
  const server = await startServer({
    LAN_HOST: '0.0.0.0',
    ZOLVEK_ACCESS_CODE: code,
    ZOLVEK_ALLOW_OPEN_LAN: '1',
    ZOLVEK_DESKTOP: '1',
    ZOLVEK_DATA_DIR: dataDir,
  });
  t.after(server.stop);

  const fromLan = async (pathname, { method = 'GET', headers = {}, body = '' } = {}) => {
    const url = `http://${net.hostIp}:${server.port}${pathname}`;
    const { stdout } = await run('ip', [
      'netns', 'exec', net.name, process.execPath, '-e', CLIENT, url, method, JSON.stringify(headers), body,
    ]);
    return JSON.parse(stdout);
  };
  const form = { 'content-type': 'application/x-www-form-urlencoded' };

  const cases = [
    { name: 'no code, API', path: '/api/health', status: 401, expect: /"error"/ },
    { name: 'no code, page shows the code form', path: '/', status: 401, expect: /action="\/access"/ },
    { name: 'no code, jobs', path: '/api/jobs', status: 401 },
    { name: 'wrong code', path: '/api/health', headers: { 'x-access-code': `${code}x` }, status: 401 },
    { name: 'right code', path: '/api/health', headers: { 'x-access-code': code }, status: 200, expect: /"desktop":true/ },
    { name: 'code form is open', path: '/access', status: 200 },
    {
      name: 'wrong code in the form',
      path: '/access',
      method: 'POST',
      headers: form,
      body: 'code=nope',
      status: 401,
    },
  ];
  for (const c of cases) {
    const reply = await fromLan(c.path, c).catch((e) => { throw new Error(`${c.name}: ${e.message}`); });
    assert.equal(reply.status, c.status, c.name);
    assert.equal(reply.headers.connection, 'close', c.name);
    if (c.expect) assert.match(reply.body, c.expect, c.name);
  }

  // The form sets a cookie that admits later requests; the cookie is not the code.
  const login = await fromLan('/access', { method: 'POST', headers: form, body: `code=${encodeURIComponent(code)}` });
  assert.equal(login.status, 303);
  const cookie = login.headers['set-cookie'][0].split(';')[0];
  assert.ok(!cookie.includes(code));
  const jobs = await fromLan('/api/jobs', { headers: { cookie } });
  assert.equal(jobs.status, 200);
  assert.deepEqual(JSON.parse(jobs.body), { jobs: [] });
  const forged = await fromLan('/api/jobs', { headers: { cookie: `${cookie}x` } });
  assert.equal(forged.status, 401);

  assert.ok(!server.output().includes(code), 'the access code must not be printed');

  // A new code at the next start: the old code and the cookie made from it stop working.
  await server.stop();
  const renewed = crypto.randomBytes(9).toString('base64url');
  const next = await startServer({
    LAN_HOST: '0.0.0.0',
    ZOLVEK_ACCESS_CODE: renewed,
    ZOLVEK_ALLOW_OPEN_LAN: '1',
    ZOLVEK_DESKTOP: '1',
    ZOLVEK_DATA_DIR: dataDir,
  });
  t.after(next.stop);
  const fromLanNext = async (pathname, headers) => {
    const url = `http://${net.hostIp}:${next.port}${pathname}`;
    const { stdout } = await run('ip', [
      'netns', 'exec', net.name, process.execPath, '-e', CLIENT, url, 'GET', JSON.stringify(headers), '',
    ]);
    return JSON.parse(stdout);
  };
  assert.equal((await fromLanNext('/api/jobs', { cookie })).status, 401, 'old cookie');
  assert.equal((await fromLanNext('/api/jobs', { 'x-access-code': code })).status, 401, 'old code');
  assert.equal((await fromLanNext('/api/jobs', { 'x-access-code': renewed })).status, 200, 'new code');
});
