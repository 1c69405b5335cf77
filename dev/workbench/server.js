'use strict';
// Stand-in for the workbench service that the Quillory shell starts and supervises.
// Run as: node <dir>/server.js --quillory-sidecar  (see README.md for the environment).

const fs = require('node:fs');
const http = require('node:http');

const { readConfig } = require('./lib/config');
const { rawReply } = require('./lib/http');
const { createRoutes } = require('./lib/routes');

// The shell waits 1 s after TERM before it sends KILL to the whole group.
const SHUTDOWN_GRACE_MS = 500;

function main() {
  const cfg = readConfig(process.env);
  if (cfg.port === null) {
    console.error('workbench: PORT must be a number from 0 to 65535');
    process.exit(2);
  }

  const handle = createRoutes(cfg);
  const answered = new WeakSet();
  // For the shell's tests: one line per request ("GET /path"), appended to this file.
  const requestLog = process.env.WORKBENCH_REQUEST_LOG || '';
  // For the shell's tests: a slow cold start, /api/health answers 503 until this long after start.
  const readyAt = Date.now() + (Number(process.env.WORKBENCH_READY_AFTER_MS) || 0);
  const server = http.createServer((req, res) => {
    answered.add(req.socket);
    if (requestLog) fs.appendFileSync(requestLog, `${req.method} ${req.url}\n`);
    if (req.url === '/api/health' && Date.now() < readyAt) {
      res.writeHead(503, { 'Content-Type': 'application/json', Connection: 'close' });
      res.end('{"error":"starting"}');
      return;
    }
    handle(req, res).catch(() => res.destroy());
  });
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  // Only a connection that has had no request yet gets a 400: bytes that follow a
  // request we already answered (say, a body we did not read) are dropped silently.
  server.on('clientError', (err, socket) => {
    if (!answered.has(socket) && socket.writable && !socket.destroyed) {
      socket.end(rawReply(400, 'Bad Request', { error: '请求格式不正确。' }));
    } else {
      socket.destroy();
    }
  });

  let closing = false;
  const shutdown = () => {
    if (closing) return;
    closing = true;
    server.close(() => process.exit(0));
    for (const socket of sockets) socket.destroy();
    setTimeout(() => process.exit(0), SHUTDOWN_GRACE_MS).unref();
  };
  process.on('SIGTERM', shutdown);
  process.on('SIGINT', shutdown);

  server.on('error', (err) => {
    console.error(`workbench: cannot listen on ${cfg.host}:${cfg.port}: ${err.message}`);
    process.exit(1);
  });
  server.listen(cfg.port, cfg.host, () => {
    const { port } = server.address();
    const shown = cfg.host.includes(':') ? `[${cfg.host}]` : cfg.host;
    console.log(`workbench listening on http://${shown}:${port}`);
    if (cfg.lan) {
      console.log(
        cfg.accessCode
          ? 'workbench: clients other than loopback must present the access code'
          : 'workbench: no access code set, only loopback clients are admitted',
      );
    }
  });
}

main();
