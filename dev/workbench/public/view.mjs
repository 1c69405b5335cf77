// Pure helpers of the workbench page: labels, counts and texts. No DOM here, so the
// page tests can drive them with tables under Node.

export const BUSY_STATUSES = ['submitting', 'processing', 'waiting', 'queued'];

const STATUS_LABELS = {
  submitting: '提交中',
  queued: '排队中',
  waiting: '等待中',
  processing: '生成中',
  done: '已完成',
  failed: '失败',
  cancelled: '已取消',
};

export function statusLabel(status) {
  return Object.prototype.hasOwnProperty.call(STATUS_LABELS, status) ? STATUS_LABELS[status] : String(status);
}

export function isBusy(status) {
  return BUSY_STATUSES.includes(status);
}

// One of 'busy', 'done', 'failed', 'other': picks the badge colour.
export function statusTone(status) {
  if (isBusy(status)) return 'busy';
  if (status === 'done') return 'done';
  if (status === 'failed' || status === 'cancelled') return 'failed';
  return 'other';
}

export function summarize(jobs) {
  const out = { total: 0, busy: 0, done: 0, failed: 0 };
  for (const job of Array.isArray(jobs) ? jobs : []) {
    if (!job || typeof job !== 'object') continue;
    out.total += 1;
    const tone = statusTone(job.status);
    if (tone !== 'other') out[tone] += 1;
  }
  return out;
}

export function formatBytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '0 B';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

export function formatTime(iso) {
  const t = Date.parse(iso);
  if (!Number.isFinite(t)) return '';
  const d = new Date(t);
  const pad = (v) => String(v).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A rejected command carries its sentence as a string, possibly still JSON-quoted.
export function errorText(err) {
  if (typeof err === 'string') {
    if (err.startsWith('"')) {
      try {
        const parsed = JSON.parse(err);
        if (typeof parsed === 'string') return parsed;
      } catch {
        // not JSON: use as it is
      }
    }
    return err || '操作失败。';
  }
  if (err && typeof err.message === 'string' && err.message) return err.message;
  return '操作失败。';
}

// Events arrive either as the payload itself or wrapped as { payload }, maybe as text.
export function unwrapEvent(ev) {
  let v = ev;
  if (v && typeof v === 'object' && !('phase' in v) && 'payload' in v) v = v.payload;
  if (typeof v === 'string') {
    try {
      v = JSON.parse(v);
    } catch {
      return null;
    }
  }
  return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
}

const vtext = (version) => (typeof version === 'string' && version ? ` v${version}` : '');

export function installedText(version) {
  const v = vtext(version);
  return v ? `新版本${v} 已安装，重启应用后生效。` : '新版本已安装，重启应用后生效。';
}

// Banner state for one check_update reply. `up-to-date` needs no banner: after a manual check
// the shell's own dialog is the answer, and an automatic one shows nothing.
export function checkState(out) {
  if (out && out.status === 'available') {
    return {
      kind: 'available',
      text: `发现新版本${vtext(out.version)}`,
      detail: typeof out.notes === 'string' ? out.notes : '',
      date: typeof out.pubDate === 'string' ? out.pubDate : '',
      action: 'install',
    };
  }
  return { kind: 'hidden' };
}

// Banner state for one updater:progress payload, or null for one we cannot read.
export function progressState(p) {
  if (!p) return null;
  switch (p.phase) {
    case 'downloading':
      if (typeof p.percent === 'number') {
        return { kind: 'progress', text: `正在下载更新${vtext(p.version)}：${p.percent}%`, percent: p.percent };
      }
      return {
        kind: 'progress',
        text: `正在下载更新${vtext(p.version)}：已下载 ${formatBytes(p.downloaded)}`,
        percent: null,
      };
    case 'installing':
      return { kind: 'progress', text: '下载完成，正在校验签名并安装…', percent: 100 };
    case 'ready':
      return { kind: 'done', text: installedText(p.version), action: 'restart' };
    case 'error':
      return { kind: 'error', text: typeof p.message === 'string' ? p.message : '更新失败。', action: 'retry' };
    default:
      return null;
  }
}
