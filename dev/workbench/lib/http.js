'use strict';
// Reply helpers. The shell's HTTP client reads until the peer closes and does not
// decode chunked bodies, so every reply carries Content-Length and Connection: close.

const BASE_HEADERS = {
  'Cache-Control': 'no-store',
  'X-Content-Type-Options': 'nosniff',
  'Referrer-Policy': 'no-referrer',
};

function send(res, status, body, contentType, extraHeaders = {}) {
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(String(body), 'utf8');
  res.writeHead(status, {
    ...BASE_HEADERS,
    ...extraHeaders,
    'Content-Type': contentType,
    'Content-Length': buf.length,
    Connection: 'close',
  });
  res.end(buf);
}

function sendJson(res, status, value, extraHeaders = {}) {
  send(res, status, JSON.stringify(value), 'application/json; charset=utf-8', extraHeaders);
}

function sendHtml(res, status, html, extraHeaders = {}) {
  send(res, status, html, 'text/html; charset=utf-8', extraHeaders);
}

// A raw reply for the socket when Node could not parse the request at all.
function rawReply(status, reason, value) {
  const body = Buffer.from(JSON.stringify(value), 'utf8');
  const head =
    `HTTP/1.1 ${status} ${reason}\r\n` +
    'Content-Type: application/json; charset=utf-8\r\n' +
    `Content-Length: ${body.length}\r\n` +
    'Connection: close\r\n\r\n';
  return Buffer.concat([Buffer.from(head, 'latin1'), body]);
}

class BodyTooLarge extends Error {}

// Collects a request body up to `limit` bytes. Past the limit the rest is read and
// dropped rather than left unread: closing a socket with unread data resets it, and the
// client would lose the 413 reply.
function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers['content-length']);
    if (Number.isFinite(declared) && declared > limit) {
      req.resume();
      reject(new BodyTooLarge());
      return;
    }
    const chunks = [];
    let size = 0;
    let done = false;
    const finish = (fn, value) => {
      if (done) return;
      done = true;
      fn(value);
    };
    req.on('data', (chunk) => {
      if (done) return;
      size += chunk.length;
      if (size > limit) {
        chunks.length = 0;
        finish(reject, new BodyTooLarge());
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => finish(resolve, Buffer.concat(chunks)));
    req.on('error', (err) => finish(reject, err));
    req.on('close', () => finish(reject, new Error('request closed')));
  });
}

module.exports = { send, sendJson, sendHtml, rawReply, readBody, BodyTooLarge };
