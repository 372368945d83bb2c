#!/usr/bin/env node
// Serves the static site on 127.0.0.1 only, with the headers that make the
// page cross-origin isolated (so the threaded build runs), and prints its
// address. Only files under the site folder are served, GET and HEAD only.
//
//   node web/server.js [SITE] [--port N] [--no-isolation]
//
// --port 0 (the default when PORT is unset) takes a free port;
// --no-isolation leaves the isolation headers out (the single-thread build).
'use strict';
const http = require('http');
const fs = require('fs');
const path = require('path');

const args = process.argv.slice(2);
let site = path.join(__dirname, '..', 'build-web', 'site');
let port = Number(process.env.PORT || 0);
let isolated = true;
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--no-isolation') isolated = false;
  else site = args[i];
}
site = path.resolve(site);
if (!fs.existsSync(path.join(site, 'index.html'))) {
  console.error(`web-serve: no site in ${site}: run make web`);
  process.exit(1);
}

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm', '.bmp': 'image/bmp', '.png': 'image/png', '.txt': 'text/plain; charset=utf-8',
  '.md': 'text/plain; charset=utf-8',
};

const server = http.createServer((request, response) => {
  const headers = {'Cache-Control': 'no-cache', 'X-Content-Type-Options': 'nosniff',
    'Cross-Origin-Resource-Policy': 'same-origin'};
  if (isolated) {
    headers['Cross-Origin-Opener-Policy'] = 'same-origin';
    headers['Cross-Origin-Embedder-Policy'] = 'require-corp';
  }
  if (request.method !== 'GET' && request.method !== 'HEAD') {
    response.writeHead(405, {...headers, Allow: 'GET, HEAD'});
    response.end();
    return;
  }
  let name;
  try {
    name = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
  } catch {
    response.writeHead(400, headers);
    response.end();
    return;
  }
  if (name.endsWith('/')) name += 'index.html';
  const file = path.join(site, path.normalize(name));
  if (!file.startsWith(site + path.sep)) {
    response.writeHead(404, headers);
    response.end();
    return;
  }
  fs.stat(file, (error, stat) => {
    if (error || !stat.isFile()) {
      response.writeHead(404, {...headers, 'Content-Type': 'text/plain'});
      response.end('not found\n');
      return;
    }
    response.writeHead(200, {...headers, 'Content-Type': types[path.extname(file)] || 'application/octet-stream',
      'Content-Length': stat.size});
    if (request.method === 'HEAD') response.end();
    else fs.createReadStream(file).pipe(response);
  });
});

server.listen(port, '127.0.0.1', () => {
  console.log(`http://127.0.0.1:${server.address().port}/`);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => server.close(() => process.exit(0)));
