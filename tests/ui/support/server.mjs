// A tiny loopback server for the page tests. It answers like the application's own asset
// server: one trailing "/" dropped, percent-decoding, then the path itself, the path with
// ".html", the path with "/index.html" and finally "index.html", so a name that matches no file
// gets the page document. A document goes out with the page's exact security policy, extended
// by the SHA-256 hash of every script file, sorted; other files carry no policy header.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { uiDir, fontFiles } from './paths.mjs';

export const SECURITY_POLICY =
  "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src ipc: http://ipc.localhost";

const TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.txt': 'text/plain',
  '.ico': 'image/vnd.microsoft.icon',
  '.png': 'image/png',
  '.webp': 'image/webp',
  '.webm': 'video/webm',
  '.woff2': 'font/woff2',
};

function listFiles(dir, base = dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...listFiles(full, base));
    else if (entry.isFile()) out.push(path.relative(base, full).split(path.sep).join('/'));
  }
  return out;
}

// The key -> bytes table the application embeds: every file under ui/ plus the fonts.
export function assetTable() {
  const table = new Map();
  for (const rel of listFiles(uiDir)) table.set('/' + rel, fs.readFileSync(path.join(uiDir, rel)));
  for (const [rel, file] of Object.entries(fontFiles)) {
    if (fs.existsSync(file)) table.set('/' + rel, fs.readFileSync(file));
  }
  return table;
}

export function scriptHashes(table) {
  const hashes = [];
  for (const [key, bytes] of table) {
    if (key.endsWith('.js')) hashes.push("'sha256-" + crypto.createHash('sha256').update(bytes).digest('base64') + "'");
  }
  return hashes.sort();
}

export function servedPolicy(table) {
  return SECURITY_POLICY.replace("script-src 'self'", "script-src 'self' " + scriptHashes(table).join(' '));
}

// Maps a request path to the key that answers it, or null when even the document is missing.
export function resolveKey(table, rawPath) {
  let p = rawPath;
  if (p.endsWith('/')) p = p.slice(0, -1);
  try {
    p = decodeURIComponent(p);
  } catch (_) {
    // A broken escape names no asset; it falls through to the document.
  }
  p = p === '' ? 'index.html' : p.startsWith('/') ? p.slice(1) : p;
  const withSlash = (s) => (s.startsWith('/') ? s : '/' + s);
  for (const candidate of [p, p + '.html', p + '/index.html', 'index.html']) {
    const key = withSlash(candidate);
    if (table.has(key)) return key;
  }
  return null;
}

export async function startServer() {
  const table = assetTable();
  const policy = servedPolicy(table);
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    const key = resolveKey(table, url.pathname);
    if (key === null) {
      res.writeHead(404).end();
      return;
    }
    const headers = {
      'Content-Type': TYPES[path.extname(key)] || 'text/html',
      'Cache-Control': 'no-store',
    };
    if (key.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers).end(table.get(key));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    policy,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}
