// The page's update hook and helpers, driven with a stand-in window and bridge.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { installUpdateHook } from '../public/update.mjs';
import { checkState, errorText, progressState, statusTone, summarize, unwrapEvent } from '../public/view.mjs';

function fakeBridge(replies = {}) {
  const calls = [];
  const listeners = {};
  return {
    calls,
    emit: (event, payload) => listeners[event]?.(payload),
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      const reply = replies[cmd];
      if (reply instanceof Error) throw reply.message;
      return typeof reply === 'function' ? reply(args) : reply;
    },
    listen: (event, fn) => {
      listeners[event] = fn;
      return () => delete listeners[event];
    },
  };
}

function recorder() {
  const shown = [];
  return { shown, show: (state) => shown.push(state), last: () => shown[shown.length - 1] };
}

// Installs the hook and lets its automatic start-up check finish, then forgets it, so a test
// sees only what it does itself.
async function hooked(win, ui) {
  const hook = installUpdateHook(win, ui);
  await new Promise((r) => setImmediate(r));
  if (win.quillory) win.quillory.calls.length = 0;
  ui.shown.length = 0;
  return hook;
}

const AVAILABLE = {
  status: 'available',
  currentVersion: '0.1.0',
  version: '0.2.0',
  notes: '修复',
  pubDate: '2024-05-20 8:00:00.0 +08:00:00',
};

test('a manual check left pending by the shell runs once the hook is installed', async () => {
  const bridge = fakeBridge({ check_update: AVAILABLE });
  const win = { quillory: bridge, __qlyPendingManualUpdateCheck: true };
  const ui = recorder();
  installUpdateHook(win, ui);
  assert.equal(typeof win.__qlyCheckForUpdates, 'function');
  assert.equal(win.__qlyPendingManualUpdateCheck, false);
  await new Promise((r) => setImmediate(r));
  assert.deepEqual(bridge.calls, [['check_update', { manual: true }]]);
  assert.equal(ui.last().kind, 'available');
  assert.equal(ui.last().text, '发现新版本 v0.2.0');
});

test('without a pending manual check the page runs one automatic check at start', async () => {
  const cases = [
    { reply: AVAILABLE, kind: 'available' },
    { reply: { ...AVAILABLE, status: 'silent', version: null }, kind: 'hidden' },
    { reply: { ...AVAILABLE, status: 'up-to-date', version: null }, kind: 'hidden' },
  ];
  for (const c of cases) {
    const bridge = fakeBridge({ check_update: c.reply });
    const ui = recorder();
    installUpdateHook({ quillory: bridge }, ui);
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(bridge.calls, [['check_update', { manual: false }]]);
    assert.deepEqual(ui.shown.map((s) => s.kind), [c.kind], c.reply.status);
  }
  const ui = recorder();
  installUpdateHook({}, ui);
  assert.deepEqual(ui.shown, [], 'no bridge: nothing to check, nothing shown');
});

test('the shell hook passes manual through and shows each outcome', async () => {
  const cases = [
    { manual: true, reply: AVAILABLE, kind: 'available' },
    { manual: false, reply: { ...AVAILABLE, status: 'silent', version: null }, kind: 'hidden' },
    // The shell's dialog answers a manual up-to-date check; the busy banner just goes away.
    { manual: true, reply: { status: 'up-to-date', currentVersion: '0.1.0' }, kind: 'hidden' },
    { manual: true, reply: new Error('"无法连接更新服务器，请检查网络连接后重试。"'), kind: 'error', text: '无法连接更新服务器，请检查网络连接后重试。' },
  ];
  for (const c of cases) {
    const bridge = fakeBridge({ check_update: c.reply });
    const win = { quillory: bridge };
    const ui = recorder();
    await hooked(win, ui);
    await win.__qlyCheckForUpdates({ manual: c.manual });
    assert.deepEqual(bridge.calls, [['check_update', { manual: c.manual }]]);
    assert.equal(ui.last().kind, c.kind, JSON.stringify(c.reply));
    if (c.text) assert.equal(ui.last().text, c.text);
  }
});

test('without the bridge a check explains itself and calls nothing', async () => {
  const win = {};
  const ui = recorder();
  installUpdateHook(win, ui);
  assert.equal(await win.__qlyCheckForUpdates({ manual: true }), null);
  assert.equal(ui.last().kind, 'info');
});

test('install shows progress events, then offers the restart', async () => {
  let bridge;
  bridge = fakeBridge({
    install_update: () => {
      bridge.emit('updater:progress', { phase: 'downloading', version: '0.2.0', downloaded: 0, total: null, percent: null, message: null });
      bridge.emit('updater:progress', { payload: { phase: 'downloading', version: '0.2.0', downloaded: 500, total: 1000, percent: 50, message: null } });
      bridge.emit('updater:progress', JSON.stringify({ phase: 'installing', version: '0.2.0', downloaded: null, total: null, percent: 100, message: null }));
      return { version: '0.2.0' };
    },
    restart_app: null,
  });
  const ui = recorder();
  const hook = await hooked({ quillory: bridge }, ui);
  await hook.install();
  assert.deepEqual(
    ui.shown.map((s) => [s.kind, s.percent ?? null]),
    [
      ['progress', null],
      ['progress', null],
      ['progress', 50],
      ['progress', 100],
      ['done', null],
    ],
  );
  assert.equal(ui.last().action, 'restart');
  await hook.restart();
  assert.deepEqual(bridge.calls.map(([cmd]) => cmd), ['install_update', 'restart_app']);
});

test('a failed install shows the sentence and offers a retry', async () => {
  const bridge = fakeBridge({ install_update: new Error('更新包签名校验失败，已取消安装。') });
  const ui = recorder();
  await (await hooked({ quillory: bridge }, ui)).install();
  assert.equal(ui.last().kind, 'error');
  assert.equal(ui.last().text, '更新包签名校验失败，已取消安装。');
  assert.equal(ui.last().action, 'retry');
});

test('progress payloads', () => {
  const cases = [
    [{ phase: 'downloading', version: '0.2.0', downloaded: 2048, total: null, percent: null }, 'progress', '正在下载更新 v0.2.0：已下载 2.0 KB'],
    [{ phase: 'downloading', version: '0.2.0', downloaded: 10, total: 100, percent: 10 }, 'progress', '正在下载更新 v0.2.0：10%'],
    [{ phase: 'ready', version: '0.2.0' }, 'done', '新版本 v0.2.0 已安装，重启应用后生效。'],
    [{ phase: 'error', version: '0.2.0', message: '下载失败' }, 'error', '下载失败'],
  ];
  for (const [payload, kind, text] of cases) {
    const state = progressState(payload);
    assert.equal(state.kind, kind, payload.phase);
    assert.equal(state.text, text);
  }
  assert.equal(progressState({ phase: 'unknown' }), null);
  assert.equal(progressState(null), null);
});

test('event and error unwrapping', () => {
  assert.deepEqual(unwrapEvent({ phase: 'ready' }), { phase: 'ready' });
  assert.deepEqual(unwrapEvent({ event: 'updater:progress', payload: { phase: 'ready' } }), { phase: 'ready' });
  assert.deepEqual(unwrapEvent('{"phase":"ready"}'), { phase: 'ready' });
  assert.equal(unwrapEvent('not json'), null);
  assert.equal(unwrapEvent([1]), null);
  assert.equal(errorText('"引号包住的句子"'), '引号包住的句子');
  assert.equal(errorText('"未闭合'), '"未闭合');
  assert.equal(errorText('普通句子'), '普通句子');
  assert.equal(errorText(new Error('错误对象')), '错误对象');
  assert.equal(errorText(undefined), '操作失败。');
});

test('busy statuses are the four the shell counts', () => {
  const jobs = ['submitting', 'processing', 'waiting', 'queued', 'done', 'failed', 'paused', 3].map((status) => ({ status }));
  assert.deepEqual(summarize([...jobs, null, 'x']), { total: 8, busy: 4, done: 1, failed: 1 });
  assert.equal(statusTone('queued'), 'busy');
  assert.equal(checkState({ status: 'silent' }).kind, 'hidden');
});
