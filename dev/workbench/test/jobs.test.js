'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const jobs = require('../lib/jobs');

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qly-wb-jobs-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('demo jobs walk queued, processing, done', () => {
  const cases = [
    [-5, 'queued'],
    [0, 'queued'],
    [2999, 'queued'],
    [3000, 'processing'],
    [22999, 'processing'],
    [23000, 'done'],
    [86400000, 'done'],
  ];
  for (const [elapsed, status] of cases) {
    assert.equal(jobs.demoStatus(1000, 1000 + elapsed), status, `${elapsed} ms`);
  }
});

test('a missing data dir lists no jobs; a data dir that is a file is an error', async (t) => {
  const dir = tempDir(t);
  assert.deepEqual(await jobs.listJobs(path.join(dir, 'absent')), []);
  fs.writeFileSync(path.join(dir, 'file'), '');
  await assert.rejects(jobs.listJobs(path.join(dir, 'file')));
});

test('each kind of junk beside a good job is skipped', async (t) => {
  const junk = [
    ['not JSON', 'x.json', 'hello'],
    ['truncated JSON', 'x.json', '{"status":"done"'],
    ['array', 'x.json', '[{"status":"done"}]'],
    ['null', 'x.json', 'null'],
    ['status not a string', 'x.json', '{"status":3}'],
    ['no status', 'x.json', '{"id":"x"}'],
    ['other extension', 'x.txt', '{"status":"done"}'],
    ['hidden temp file', '.x.json', '{"status":"done"}'],
    ['too large', 'x.json', `{"status":"done","pad":"${'a'.repeat(1024 * 1024)}"}`],
  ];
  for (const [name, file, content] of junk) {
    const dir = tempDir(t);
    fs.writeFileSync(path.join(dir, 'good.json'), '{"status":"done"}');
    fs.writeFileSync(path.join(dir, file), content);
    const listed = await jobs.listJobs(dir);
    assert.deepEqual(listed, [{ status: 'done', id: 'good' }], name);
  }
});

test('a folder named like a job is skipped', async (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'folder.json'));
  assert.deepEqual(await jobs.listJobs(dir), []);
});

test('a demo job advances on read and its file follows', async (t) => {
  const dir = tempDir(t);
  const t0 = Date.parse('2024-06-01T10:00:00Z');
  const job = await jobs.createDemoJob(dir, { title: '  台灯  ', provider: 'ark', model: 'm' }, t0);
  assert.equal(job.title, '台灯');
  assert.equal(job.status, 'queued');

  const file = path.join(dir, `${job.id}.json`);
  const cases = [
    [1000, 'queued', 0],
    [5000, 'processing', 0],
    [30000, 'done', 4],
  ];
  for (const [after, status, images] of cases) {
    const [listed] = await jobs.listJobs(dir, t0 + after);
    assert.equal(listed.status, status, `${after} ms`);
    assert.equal(listed.images, images);
    assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).status, status);
  }
  assert.deepEqual(fs.readdirSync(dir), [`${job.id}.json`], 'no temp files left');
});

test('a blank demo title gets a default and a long one is cut', async (t) => {
  const dir = tempDir(t);
  const blank = await jobs.createDemoJob(dir, { title: '   ' });
  assert.ok(blank.title.length > 0);
  const long = await jobs.createDemoJob(dir, { title: '长'.repeat(100) });
  assert.equal(long.title.length, 60);
  const wrongType = await jobs.createDemoJob(dir, { title: { evil: true } });
  assert.equal(typeof wrongType.title, 'string');
});
