'use strict';
// The LAN access rule: a peer on the loopback interface needs nothing; any other peer
// must present the access code, either in the X-Access-Code header or through the
// cookie that the /access form sets. The cookie holds a digest keyed by the code, never
// the code itself: it stays valid across restarts of the service while the code stays the
// same, and a new code ends every cookie made from the old one.

const crypto = require('node:crypto');
const net = require('node:net');

const COOKIE_NAME = 'qly_access';
const HEADER_NAME = 'x-access-code';
const COOKIE_MAX_AGE_S = 30 * 24 * 3600;

function isLoopbackAddress(address) {
  if (typeof address !== 'string') return false;
  let a = address.toLowerCase();
  if (a.startsWith('::ffff:') && net.isIPv4(a.slice(7))) a = a.slice(7);
  if (net.isIPv4(a)) return a.startsWith('127.');
  if (net.isIPv6(a)) return a === '::1' || a === '0:0:0:0:0:0:0:1';
  return false;
}

// Digests first: timingSafeEqual needs equal lengths, and the digest hides the length.
function sameSecret(expected, presented) {
  if (typeof expected !== 'string' || expected === '') return false;
  if (typeof presented !== 'string') return false;
  const a = crypto.createHash('sha256').update(expected, 'utf8').digest();
  const b = crypto.createHash('sha256').update(presented, 'utf8').digest();
  return crypto.timingSafeEqual(a, b);
}

function sessionToken(code) {
  return crypto
    .createHmac('sha256', code)
    .update('quillory workbench access')
    .digest('base64url');
}

function parseCookies(header) {
  const out = {};
  if (typeof header !== 'string') return out;
  for (const part of header.split(';')) {
    const eq = part.indexOf('=');
    if (eq < 0) continue;
    const name = part.slice(0, eq).trim();
    if (!name || Object.prototype.hasOwnProperty.call(out, name)) continue;
    out[name] = part.slice(eq + 1).trim();
  }
  return out;
}

// An empty code admits no one from outside: with LAN on, the shell always sets one.
function isAdmitted({ remoteAddress, headers, accessCode }) {
  if (isLoopbackAddress(remoteAddress)) return true;
  if (!accessCode) return false;
  const header = headers[HEADER_NAME];
  if (typeof header === 'string' && sameSecret(accessCode, header)) return true;
  const cookie = parseCookies(headers.cookie)[COOKIE_NAME];
  return typeof cookie === 'string' && sameSecret(sessionToken(accessCode), cookie);
}

function sessionCookie(accessCode) {
  return (
    `${COOKIE_NAME}=${sessionToken(accessCode)}; Path=/; HttpOnly; SameSite=Strict; ` +
    `Max-Age=${COOKIE_MAX_AGE_S}`
  );
}

module.exports = {
  COOKIE_NAME,
  HEADER_NAME,
  isLoopbackAddress,
  sameSecret,
  sessionToken,
  parseCookies,
  isAdmitted,
  sessionCookie,
};
