// One client asking the server, one request after the other over a kept-alive connection, until
// SIGTERM: each of the paths given in turn, with the access token in TOKEN_FILE (read again every
// second). Writes one line per answer to standard output:
//   <unix time in ms> <path index> <milliseconds> <status>
// A request that gets no answer within 30 s counts with status 0.
//
//   node bench/api-probe.mjs PORT TOKEN_FILE PATH...
import fs from 'node:fs';
import http from 'node:http';

const [port, tokenFile, ...paths] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
let token = '';
let readAt = 0;
let stopping = false;

function ask(path) {
  return new Promise((resolve) => {
    const started = process.hrtime.bigint();
    const done = (status) => resolve([Number(process.hrtime.bigint() - started) / 1e6, status]);
    const req = http.get({ host: '127.0.0.1', port, path, agent, headers: { Authorization: `Bearer ${token}` } }, (res) => {
      res.resume();
      res.on('end', () => done(res.statusCode));
      res.on('error', () => done(0));
    });
    req.setTimeout(30000, () => req.destroy());
    req.on('error', () => done(0));
  });
}

process.on('SIGTERM', () => {
  stopping = true;
});
for (let i = 0; !stopping; i = (i + 1) % paths.length) {
  if (Date.now() - readAt > 1000) {
    token = fs.readFileSync(tokenFile, 'utf8').trim();
    readAt = Date.now();
  }
  const [ms, status] = await ask(paths[i]);
  process.stdout.write(`${Date.now()} ${i} ${ms.toFixed(2)} ${status}\n`);
}
process.exit(0);
