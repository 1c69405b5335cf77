'use strict';
// Request routing. Handlers reply with fixed texts on failure: request bodies may hold
// an API key, so no parser message or body excerpt ever reaches a reply or the console.

const fs = require('node:fs/promises');
const path = require('node:path');
const querystring = require('node:querystring');

const access = require('./access');
const { hostAllowed, originAllowed } = require('./host-check');
const { accessPage } = require('./access-page');
const { sendJson, sendHtml, send, readBody, BodyTooLarge } = require('./http');
const jobs = require('./jobs');
const { evaluateProbe } = require('./probe');

const PUBLIC_DIR = path.join(__dirname, '..', 'public');
const STATIC_FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/app.css': ['app.css', 'text/css; charset=utf-8'],
  '/app.mjs': ['app.mjs', 'text/javascript; charset=utf-8'],
  '/update.mjs': ['update.mjs', 'text/javascript; charset=utf-8'],
  '/view.mjs': ['view.mjs', 'text/javascript; charset=utf-8'],
  '/favicon.svg': ['favicon.svg', 'image/svg+xml'],
};
const JSON_BODY_LIMIT = 64 * 1024;
const FORM_BODY_LIMIT = 4 * 1024;

async function readJson(req) {
  const buf = await readBody(req, JSON_BODY_LIMIT);
  try {
    return { ok: true, value: JSON.parse(buf.toString('utf8')) };
  } catch {
    return { ok: false };
  }
}

function methodNotAllowed(res, allow) {
  sendJson(res, 405, { error: '不支持的请求方法。' }, { Allow: allow.join(', ') });
}

function createRoutes(cfg) {
  const info = {
    provider: cfg.provider,
    providerName: cfg.providerName,
    model: cfg.model,
    endpointHost: cfg.endpointHost,
    hasKey: cfg.hasKey,
    desktop: cfg.desktop,
    lan: cfg.lan,
  };

  const api = {
    'GET /api/health': (req, res) => sendJson(res, 200, { ok: true, desktop: cfg.desktop }),
    'GET /api/info': (req, res) => sendJson(res, 200, info),
    'GET /api/jobs': async (req, res) => {
      sendJson(res, 200, { jobs: await jobs.listJobs(cfg.dataDir) });
    },
    'POST /api/jobs': async (req, res) => {
      const body = await readJson(req);
      const title = body.ok && body.value && typeof body.value === 'object' ? body.value.title : '';
      const job = await jobs.createDemoJob(cfg.dataDir, {
        title,
        provider: cfg.provider,
        model: cfg.model,
      });
      sendJson(res, 201, { job });
    },
    'POST /api/provider/probe': async (req, res) => {
      const body = await readJson(req);
      if (!body.ok) {
        sendJson(res, 400, { error: '请求内容不是有效的 JSON。' });
        return;
      }
      const { status, value } = evaluateProbe(body.value);
      sendJson(res, status, value);
    },
    'GET /access': (req, res) => sendHtml(res, 200, accessPage(false)),
    'POST /access': async (req, res) => {
      const form = querystring.parse((await readBody(req, FORM_BODY_LIMIT)).toString('utf8'));
      const code = typeof form.code === 'string' ? form.code.trim() : '';
      if (!access.sameSecret(cfg.accessCode, code)) {
        sendHtml(res, 401, accessPage(true));
        return;
      }
      send(res, 303, '', 'text/plain; charset=utf-8', {
        Location: '/',
        'Set-Cookie': access.sessionCookie(cfg.accessCode),
      });
    },
  };
  const knownPaths = new Map();
  for (const key of Object.keys(api)) {
    const [method, p] = key.split(' ');
    knownPaths.set(p, [...(knownPaths.get(p) || []), method]);
  }

  async function serveStatic(req, res, entry) {
    const [file, type] = entry;
    const body = await fs.readFile(path.join(PUBLIC_DIR, file));
    send(res, 200, body, type);
  }

  function refuse(req, res, pathname) {
    if (pathname.startsWith('/api/')) {
      sendJson(res, 401, { error: '需要局域网访问码。' });
    } else {
      sendHtml(res, 401, accessPage(false));
    }
  }

  return async function handle(req, res) {
    let pathname;
    try {
      pathname = new URL(req.url, 'http://workbench.invalid').pathname;
    } catch {
      sendJson(res, 400, { error: '请求地址无效。' });
      return;
    }
    const method = req.method === 'HEAD' ? 'GET' : req.method;
    const socket = {
      localAddress: req.socket.localAddress,
      localPort: req.socket.localPort,
      lan: cfg.lan,
    };
    if (!hostAllowed(req.headers.host, socket)) {
      sendJson(res, 421, { error: '不接受这个主机名的请求。' });
      return;
    }
    if (!originAllowed(req.method, req.headers.origin, socket)) {
      sendJson(res, 403, { error: '不接受来自其他网页的请求。' });
      return;
    }
    const isAccessForm = pathname === '/access';
    if (
      !isAccessForm &&
      !access.isAdmitted({
        remoteAddress: req.socket.remoteAddress,
        headers: req.headers,
        accessCode: cfg.accessCode,
      })
    ) {
      refuse(req, res, pathname);
      return;
    }
    try {
      const handler = api[`${method} ${pathname}`];
      if (handler) {
        await handler(req, res);
      } else if (knownPaths.has(pathname)) {
        methodNotAllowed(res, knownPaths.get(pathname));
      } else if (method === 'GET' && Object.prototype.hasOwnProperty.call(STATIC_FILES, pathname)) {
        await serveStatic(req, res, STATIC_FILES[pathname]);
      } else {
        sendJson(res, 404, { error: '未找到。' });
      }
    } catch (err) {
      if (res.headersSent) {
        res.destroy();
      } else if (err instanceof BodyTooLarge) {
        sendJson(res, 413, { error: '请求内容过大。' });
      } else {
        // Only the error code: messages of body parsing could quote the request.
        console.error(`workbench: request to ${pathname} failed (${err.code || err.name})`);
        sendJson(res, 500, { error: '工作台服务内部错误。' });
      }
    }
  };
}

module.exports = { createRoutes };
