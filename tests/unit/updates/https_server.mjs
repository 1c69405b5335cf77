// Loopback HTTPS server for the updater tests: node https_server.mjs CERT KEY ROOT.
// Prints its port on the first line of standard output.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { join, normalize } from 'node:path';

const [cert, key, root] = process.argv.slice(2);
const seen = [];

function file(name) {
  const path = normalize(join(root, name));
  if (!path.startsWith(root)) return null;
  try {
    return readFileSync(path);
  } catch {
    return null;
  }
}

const server = createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  if (url.pathname === '/__requests') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(seen));
    return;
  }
  seen.push({ path: req.url, headers: req.rawHeaders });
  const status = url.pathname.match(/^\/status\/(\d+)$/);
  if (status) {
    res.writeHead(Number(status[1]));
    res.end();
    return;
  }
  if (url.pathname === '/hang') return;
  const drip = url.pathname.match(/^\/drip\/(.+)$/);
  const body = file(drip ? drip[1] : url.pathname.slice(1));
  if (!body) {
    res.writeHead(404, { 'content-type': 'text/html' });
    res.end('<html>not here</html>');
    return;
  }
  const type = url.pathname.endsWith('.json') ? 'application/json' : 'application/octet-stream';
  if (!drip) {
    res.writeHead(200, { 'content-type': type, 'content-length': body.length });
    res.end(body);
    return;
  }
  const headers = { 'content-type': type };
  if (!url.searchParams.has('nolength')) headers['content-length'] = body.length;
  res.writeHead(200, headers);
  let at = 0;
  const next = () => {
    if (at >= body.length) return res.end();
    res.write(body.subarray(at, at + 1));
    at += 1;
    setImmediate(next);
  };
  next();
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
