// Node's own http module answering the same bytes as varnod, the second
// yardstick of http_cpu_bench.sh:
//
//   node node_http_server.js <port> <data file>
//
// Every GET of a path that begins with /data/ answers the data file's bytes
// (read once at start) as application/json; anything else answers 404.
// Listens on 127.0.0.1 only and runs until SIGTERM or SIGINT.
'use strict';

const fs = require('fs');
const http = require('http');

const [port, dataFile] = process.argv.slice(2);
if (!port || !dataFile) {
  console.error('usage: node node_http_server.js <port> <data file>');
  process.exit(2);
}
const data = fs.readFileSync(dataFile);

const server = http.createServer((request, response) => {
  if (request.method === 'GET' && request.url.startsWith('/data/')) {
    response.writeHead(200, {'Content-Type': 'application/json', 'Content-Length': data.length});
    response.end(data);
  } else {
    response.writeHead(404, {'Content-Length': 0});
    response.end();
  }
});
// Keep idle keep-alive connections as long as the load generator might.
server.keepAliveTimeout = 60000;
server.listen(Number(port), '127.0.0.1', () => console.log(`listening at 127.0.0.1:${port}`));
for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, () => process.exit(0));
}
