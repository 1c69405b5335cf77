'use strict';
// DNS rebinding guard: a web page in any browser can make a name of its own resolve to this
// machine, but its requests then carry that name in Host (and its own Origin). Only the names
// the shell and LAN clients use are answered: 127.0.0.1 and localhost at the service's port,
// and, with LAN access on, the address the client connected to. State-changing requests from a
// page of another origin are refused too.

const net = require('node:net');

const SAFE_METHODS = new Set(['GET', 'HEAD', 'OPTIONS']);

function plainAddress(address) {
  if (typeof address !== 'string') return '';
  const a = address.toLowerCase();
  return a.startsWith('::ffff:') && net.isIPv4(a.slice(7)) ? a.slice(7) : a;
}

// The Host values this connection may carry.
function allowedHosts({ localAddress, localPort, lan }) {
  const hosts = [`127.0.0.1:${localPort}`, `localhost:${localPort}`];
  const local = plainAddress(localAddress);
  if (lan && net.isIPv4(local) && !local.startsWith('127.')) hosts.push(`${local}:${localPort}`);
  return hosts;
}

function hostAllowed(host, socket) {
  if (typeof host !== 'string') return false;
  return allowedHosts(socket).includes(host.trim().toLowerCase());
}

// A request without Origin comes from a client that is not a web page (the shell itself).
function originAllowed(method, origin, socket) {
  if (SAFE_METHODS.has(method) || origin === undefined) return true;
  if (typeof origin !== 'string') return false;
  return allowedHosts(socket).some((host) => origin.trim().toLowerCase() === `http://${host}`);
}

module.exports = { allowedHosts, hostAllowed, originAllowed };
