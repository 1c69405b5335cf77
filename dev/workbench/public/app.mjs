// Workbench page: provider card, job list (polled), demo jobs, and the desktop bits
// (settings button, update banner) when the Quillory bridge is present.

import { installUpdateHook } from './update.mjs';
import { errorText, formatTime, statusLabel, statusTone, summarize } from './view.mjs';

const POLL_MS = 3000;
const $ = (id) => document.getElementById(id);

// ---- update banner --------------------------------------------------------------------
let hideTimer = 0;
function showBanner(state) {
  const banner = $('update-banner');
  clearTimeout(hideTimer);
  if (!state || state.kind === 'hidden') {
    banner.hidden = true;
    return;
  }
  banner.hidden = false;
  banner.dataset.kind = state.kind;
  $('update-text').textContent = state.text || '';
  $('update-date').textContent = state.date ? `发布于 ${state.date}` : '';
  $('update-detail').textContent = state.detail || '';
  const bar = $('update-progress');
  bar.hidden = !(state.kind === 'progress' || state.kind === 'busy');
  bar.classList.toggle('indeterminate', typeof state.percent !== 'number');
  $('update-bar').style.width = typeof state.percent === 'number' ? `${state.percent}%` : '';
  $('update-install').hidden = state.action !== 'install';
  $('update-retry').hidden = state.action !== 'retry';
  $('update-restart').hidden = state.action !== 'restart';
  if (state.autoHide) hideTimer = setTimeout(() => (banner.hidden = true), 5000);
}

const updates = installUpdateHook(window, { show: showBanner });

// ---- desktop controls -----------------------------------------------------------------
const desktopQuery = new URLSearchParams(location.search).get('desktop') === '1';
function setMode(desktop) {
  const chip = $('mode-chip');
  chip.textContent = desktop ? '桌面版' : '浏览器访问';
  chip.classList.toggle('desktop', desktop);
}
setMode(desktopQuery);

if (updates.hasBridge()) {
  $('settings-button').hidden = false;
  $('update-button').hidden = false;
  $('settings-button').addEventListener('click', async () => {
    try {
      await window.quillory.invoke('open_settings', {});
    } catch (err) {
      showBanner({ kind: 'error', text: errorText(err) });
    }
  });
  $('update-button').addEventListener('click', () => updates.check({ manual: true }));
}
$('update-install').addEventListener('click', () => updates.install());
$('update-retry').addEventListener('click', () => updates.install());
$('update-restart').addEventListener('click', () => updates.restart());
$('update-dismiss').addEventListener('click', () => showBanner({ kind: 'hidden' }));

// ---- provider card --------------------------------------------------------------------
async function loadInfo() {
  try {
    const res = await fetch('/api/info', { cache: 'no-store' });
    const info = await res.json();
    $('provider-name').textContent = info.providerName || info.provider || '未知';
    $('provider-model').textContent = info.model || '默认模型';
    $('provider-endpoint').textContent = info.endpointHost || '默认地址';
    const key = $('provider-key');
    key.textContent = info.hasKey ? '已配置' : '未配置';
    key.className = `chip ${info.hasKey ? 'ok' : 'warn'}`;
    setMode(desktopQuery || info.desktop === true);
  } catch {
    $('provider-name').textContent = '无法读取';
  }
}

// ---- jobs -----------------------------------------------------------------------------
function renderJobs(jobs) {
  const list = $('job-list');
  const template = $('job-template');
  list.replaceChildren();
  for (const job of jobs) {
    if (!job || typeof job !== 'object') continue;
    const item = template.content.firstElementChild.cloneNode(true);
    const tone = statusTone(job.status);
    item.dataset.tone = tone;
    item.querySelector('.job-title').textContent = job.title || job.id || '未命名任务';
    const meta = [
      job.kind,
      [job.provider, job.model].filter(Boolean).join(' · '),
      formatTime(job.createdAt),
      typeof job.images === 'number' && job.images > 0 ? `${job.images} 张图` : '',
    ];
    item.querySelector('.job-meta').textContent = meta.filter(Boolean).join('　|　');
    const badge = item.querySelector('.badge');
    badge.dataset.tone = tone;
    badge.textContent = statusLabel(job.status);
    list.append(item);
  }
  $('jobs-empty').hidden = list.children.length > 0;
  const counts = summarize(jobs);
  $('stat-busy').textContent = counts.busy;
  $('stat-done').textContent = counts.done;
  $('stat-failed').textContent = counts.failed;
}

async function pollJobs() {
  try {
    const res = await fetch('/api/jobs', { cache: 'no-store' });
    const data = await res.json();
    renderJobs(Array.isArray(data.jobs) ? data.jobs : []);
    $('jobs-state').textContent = `更新于 ${new Date().toLocaleTimeString('zh-CN', { hour12: false })}`;
  } catch {
    $('jobs-state').textContent = '无法连接工作台服务，稍后重试…';
  }
  setTimeout(pollJobs, POLL_MS);
}

$('demo-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const button = event.target.querySelector('button');
  button.disabled = true;
  try {
    await fetch('/api/jobs', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ title: $('demo-title').value }),
    });
    $('demo-title').value = '';
    const res = await fetch('/api/jobs', { cache: 'no-store' });
    renderJobs((await res.json()).jobs || []);
  } catch {
    $('jobs-state').textContent = '创建失败，请稍后重试。';
  } finally {
    button.disabled = false;
  }
});

loadInfo();
pollJobs();
