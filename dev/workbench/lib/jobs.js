'use strict';
// Jobs live as one JSON file per job in the data directory. Anything else found there
// (other files, unreadable or malformed JSON, records without a string status) is
// skipped, so a user's stray file never breaks the list.

const crypto = require('node:crypto');
const fs = require('node:fs/promises');
const path = require('node:path');

const JOB_FILE = /^[A-Za-z0-9][A-Za-z0-9._-]*\.json$/;
const MAX_JOB_FILE_BYTES = 1024 * 1024;

// A demo job walks through these phases so the shell's busy indicator can be seen.
const DEMO_PHASES = [
  { status: 'queued', ms: 3000 },
  { status: 'processing', ms: 20000 },
];
const DEMO_FINAL = 'done';

function isJobRecord(value) {
  return (
    value !== null &&
    typeof value === 'object' &&
    !Array.isArray(value) &&
    typeof value.status === 'string'
  );
}

function demoStatus(startedAtMs, nowMs) {
  let elapsed = nowMs - startedAtMs;
  for (const phase of DEMO_PHASES) {
    if (elapsed < phase.ms) return phase.status;
    elapsed -= phase.ms;
  }
  return DEMO_FINAL;
}

async function writeJob(dir, job) {
  const tmp = path.join(dir, `.${job.id}.${process.pid}.tmp`);
  await fs.writeFile(tmp, JSON.stringify(job, null, 2));
  await fs.rename(tmp, path.join(dir, `${job.id}.json`));
}

// Moves a demo job to the status its age calls for; written back best effort.
async function advanceDemo(dir, job, nowMs) {
  const started = Date.parse(job.createdAt);
  if (job.demo !== true || !Number.isFinite(started)) return job;
  const status = demoStatus(started, nowMs);
  if (status === job.status) return job;
  const next = { ...job, status, updatedAt: new Date(nowMs).toISOString() };
  if (status === DEMO_FINAL) next.images = 4;
  try {
    await writeJob(dir, next);
  } catch {
    // The list still shows the right status; the file catches up on the next read.
  }
  return next;
}

async function readJobFile(file) {
  try {
    const stat = await fs.stat(file);
    if (!stat.isFile() || stat.size > MAX_JOB_FILE_BYTES) return null;
    const value = JSON.parse(await fs.readFile(file, 'utf8'));
    return isJobRecord(value) ? value : null;
  } catch {
    return null;
  }
}

// Newest first; a job without a usable date goes last.
function compareJobs(a, b) {
  const ta = Date.parse(a.createdAt) || 0;
  const tb = Date.parse(b.createdAt) || 0;
  if (ta !== tb) return tb - ta;
  return String(a.id).localeCompare(String(b.id));
}

async function listJobs(dir, nowMs = Date.now()) {
  let names;
  try {
    names = await fs.readdir(dir);
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw err;
  }
  const jobs = [];
  for (const name of names.filter((n) => JOB_FILE.test(n)).sort()) {
    const job = await readJobFile(path.join(dir, name));
    if (!job) continue;
    if (typeof job.id !== 'string' || job.id === '') job.id = name.slice(0, -'.json'.length);
    jobs.push(await advanceDemo(dir, job, nowMs));
  }
  return jobs.sort(compareJobs);
}

function demoTitle(input) {
  const text = typeof input === 'string' ? input.trim().slice(0, 60) : '';
  return text || '演示任务：简约白瓷花瓶 主图';
}

async function createDemoJob(dir, { title, provider, model }, nowMs = Date.now()) {
  await fs.mkdir(dir, { recursive: true });
  const stamp = new Date(nowMs).toISOString();
  const job = {
    id: `demo-${nowMs.toString(36)}-${crypto.randomBytes(3).toString('hex')}`,
    title: demoTitle(title),
    kind: '主图',
    status: DEMO_PHASES[0].status,
    provider,
    model,
    images: 0,
    createdAt: stamp,
    updatedAt: stamp,
    demo: true,
  };
  await writeJob(dir, job);
  return job;
}

module.exports = { listJobs, createDemoJob, demoStatus, isJobRecord, JOB_FILE };
