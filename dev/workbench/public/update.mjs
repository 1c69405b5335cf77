// The page's side of the update dialogue with the shell. The shell's menu calls
// window.__qlyCheckForUpdates({ manual: true }), or, when the page had not defined it
// yet, leaves window.__qlyPendingManualUpdateCheck = true for the page to pick up.

import { checkState, errorText, installedText, progressState, unwrapEvent } from './view.mjs';

// `ui.show(state)` draws the banner; returns the operations the page's buttons use.
export function installUpdateHook(win, ui) {
  const bridge = () => {
    const q = win.quillory;
    return q && typeof q.invoke === 'function' ? q : null;
  };

  const q = bridge();
  if (q && typeof q.listen === 'function') {
    try {
      Promise.resolve(
        q.listen('updater:progress', (ev) => {
          const state = progressState(unwrapEvent(ev));
          if (state) ui.show(state);
        }),
      ).catch(() => {});
    } catch {
      // No progress display then; the install reply still reports the outcome.
    }
  }

  async function check({ manual } = {}) {
    const isManual = manual === true;
    const b = bridge();
    if (!b) {
      if (isManual) ui.show({ kind: 'info', text: '请在 Quillory 桌面应用中检查更新。', autoHide: true });
      return null;
    }
    if (isManual) ui.show({ kind: 'busy', text: '正在检查更新…' });
    try {
      const out = await b.invoke('check_update', { manual: isManual });
      ui.show(checkState(out));
      return out;
    } catch (err) {
      ui.show({ kind: 'error', text: errorText(err) });
      return null;
    }
  }

  async function install() {
    const b = bridge();
    if (!b) return null;
    ui.show({ kind: 'progress', text: '正在准备下载更新…', percent: null });
    try {
      const out = await b.invoke('install_update', {});
      ui.show({ kind: 'done', text: installedText(out && out.version), action: 'restart' });
      return out;
    } catch (err) {
      ui.show({ kind: 'error', text: errorText(err), action: 'retry' });
      return null;
    }
  }

  async function restart() {
    const b = bridge();
    if (!b) return;
    try {
      await b.invoke('restart_app', {});
    } catch (err) {
      ui.show({ kind: 'error', text: errorText(err), action: 'restart' });
    }
  }

  win.__qlyCheckForUpdates = (arg) => check(arg || {});
  // A manual check the shell left pending, else the page's own automatic check at start.
  if (win.__qlyPendingManualUpdateCheck === true) {
    win.__qlyPendingManualUpdateCheck = false;
    check({ manual: true });
  } else if (bridge()) {
    check({ manual: false });
  }
  return { check, install, restart, hasBridge: () => bridge() !== null };
}
