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
  if (url.pathname === '/redirect') {
    res.writeHead(302, { location: url.searchParams.get('to') });
    res.end();
    return;
  }
  if (url.pathname === '/endless') {
    // Zeros without a length header, for as long as the client reads.
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    const block = Buffer.alloc(16384);
    const more = () => {
      while (res.write(block));
      res.once('drain', more);
    };
    res.on('close', () => res.removeAllListeners('drain'));
    more();
    return;
  }
  const delayed = url.pathname.match(/^\/delay\/(\d+)\/(.+)$/);
  if (delayed) {
    const body = file(delayed[2]);
    setTimeout(() => {
      res.writeHead(body ? 200 : 404, { 'content-type': 'application/json' });
      res.end(body ?? '');
    }, Number(delayed[1]));
    return;
  }
  const stall = url.pathname.match(/^\/stall\/(.+)$/);
  if (stall) {
    // Takes byte ranges; each answer sends at most `every` bytes of its part, then goes quiet.
    const body = file(stall[1]);
    const every = Number(url.searchParams.get('every'));
    const range = (req.headers.range ?? '').match(/^bytes=(\d+)-$/);
    const from = range ? Number(range[1]) : 0;
    const headers = {
      'content-type': 'application/octet-stream',
      'accept-ranges': url.searchParams.has('noranges') ? 'none' : 'bytes',
      'content-length': body.length - from,
    };
    if (range) headers['content-range'] = `bytes ${from}-${body.length - 1}/${body.length}`;
    res.writeHead(range ? 206 : 200, headers);
    const part = body.subarray(from, Math.min(body.length, from + every));
    res.write(part);
    if (from + part.length >= body.length) res.end();
    return;
  }
  const slow = url.pathname.match(/^\/slow\/(.+)$/);
  if (slow) {
    // One byte each 100 ms with the length announced: never stalls, never finishes in time.
    const body = file(slow[1]);
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
    let at = 0;
    const timer = setInterval(() => {
      if (at >= body.length) {
        clearInterval(timer);
        res.end();
        return;
      }
      res.write(body.subarray(at, at + 1));
      at += 1;
    }, 100);
    res.on('close', () => clearInterval(timer));
    return;
  }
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
