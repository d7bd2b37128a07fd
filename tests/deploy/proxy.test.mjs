// The server behind the reverse proxies of deploy/ (Debian's caddy and nginx, HTTPS on a free
// loopback port): the page, an API call with an access token, and both kinds of event stream,
// whose events must reach the client while the stream is still open.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { insertAgents } from '../browser/fixtures.mjs';
import { Stack, endChild, freePort, sourceDir, start, stopAll } from '../browser/stack.mjs';

// Every request goes to 127.0.0.1 under the name "localhost" (Host and SNI), as a browser that
// opened https://localhost:PORT/ would send it.
function request(url, { method = 'GET', headers = {}, body, ca } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers, ca, lookup: loopback }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => (text += d)).on('end', () => {
        resolve({ status: res.statusCode, headers: res.headers, body: text });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

function loopback(host, options, callback) {
  if (options.all) callback(null, [{ address: '127.0.0.1', family: 4 }]);
  else callback(null, '127.0.0.1', 4);
}

// An event stream as a browser reads it: the data of each event as soon as its bytes arrive.
// It fails when the answer's head takes longer than `timeoutMs`; next() resolves with the next
// event's data, or null once the stream has ended, and fails when nothing comes within its
// `timeoutMs` (a proxy that collects the answer first delivers neither while the stream lasts).
function openEventStream(url, { headers = {}, ca, timeoutMs = 15000 }) {
  return new Promise((resolve, reject) => {
    const headTimer = setTimeout(() => {
      req.destroy();
      reject(new Error(`no answer head within ${timeoutMs} ms from ${url}`));
    }, timeoutMs);
    const events = [];
    const waiters = [];
    const stream = { ended: false };
    const deliver = () => {
      while (waiters.length > 0 && (events.length > 0 || stream.ended)) {
        const waiter = waiters.shift();
        clearTimeout(waiter.timer);
        waiter.resolve(events.length > 0 ? events.shift() : null);
      }
    };
    const req = https.request(url, { headers: { Accept: 'text/event-stream', ...headers }, ca, lookup: loopback }, (res) => {
      clearTimeout(headTimer);
      let buffer = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        buffer += chunk;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const lines = buffer.slice(0, end).split('\n');
          buffer = buffer.slice(end + 2);
          events.push(lines.filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n'));
        }
        deliver();
      });
      res.on('end', () => {
        stream.ended = true;
        deliver();
      });
      res.on('error', () => {});
      Object.assign(stream, {
        status: res.statusCode,
        headers: res.headers,
        next(timeoutMs = 15000) {
          return new Promise((resolveEvent, rejectEvent) => {
            const timer = setTimeout(() => {
              waiters.splice(waiters.findIndex((w) => w.timer === timer), 1);
              rejectEvent(new Error(`no event within ${timeoutMs} ms from ${url}`));
            }, timeoutMs);
            waiters.push({ resolve: resolveEvent, timer });
            deliver();
          });
        },
        close() {
          req.destroy();
        },
      });
      resolve(stream);
    });
    req.on('error', (error) => {
      clearTimeout(headTimer);
      reject(error);
    });
    req.end();
  });
}

async function until(what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

function replaceOnce(text, from, to) {
  const parts = text.split(from);
  assert.equal(parts.length, 2, `deploy/nginx.conf should hold "${from}" once`);
  return parts.join(to);
}

// deploy/Caddyfile as it is, with the settings of its environment: Caddy's own authority in place
// of ACME, loopback only, no admin endpoint.
async function startCaddy(dir, port, upstreamPort) {
  const caddy = start('caddy', ['run', '--adapter', 'caddyfile', '--config', path.join(sourceDir, 'deploy/Caddyfile')], {
    ORLANE_SITE: `https://localhost:${port}`,
    ORLANE_TLS: 'internal',
    ORLANE_UPSTREAM: `127.0.0.1:${upstreamPort}`,
    ORLANE_BIND: '127.0.0.1',
    ORLANE_HTTP_PORT: String(await freePort()),
    ORLANE_CADDY_ADMIN: 'off',
    XDG_DATA_HOME: dir,
    XDG_CONFIG_HOME: dir,
  });
  const caFile = path.join(dir, 'caddy/pki/authorities/local/root.crt');
  await until('Caddy to serve', async () => {
    if (caddy.exitCode !== null) throw new Error(`caddy ended:\n${caddy.log.join('\n')}`);
    if (!existsSync(caFile)) return false;
    return (await request(`https://localhost:${port}/static/`, { ca: readFileSync(caFile) })).status < 500;
  });
  return { child: caddy, ca: readFileSync(caFile) };
}

// deploy/nginx.conf as the site of a minimal nginx configuration, with its placeholders (name,
// ports, certificate, upstream) replaced: the development CA's certificate for localhost.
async function startNginx(dir, port, upstreamPort, certificateDir) {
  let site = readFileSync(path.join(sourceDir, 'deploy/nginx.conf'), 'utf8');
  site = replaceOnce(site, 'server 127.0.0.1:8090;', `server 127.0.0.1:${upstreamPort};`);
  site = replaceOnce(site, 'listen 80;', `listen 127.0.0.1:${await freePort()};`);
  site = replaceOnce(site, 'listen [::]:80;', '');
  site = replaceOnce(site, 'listen 443 ssl http2;', `listen 127.0.0.1:${port} ssl http2;`);
  site = replaceOnce(site, 'listen [::]:443 ssl http2;', '');
  site = site.replaceAll('server_name fleet.example.com;', 'server_name localhost;');
  site = replaceOnce(site, '/etc/ssl/orlane/fullchain.pem', path.join(certificateDir, 'server.pem'));
  site = replaceOnce(site, '/etc/ssl/orlane/privkey.pem', path.join(certificateDir, 'server-key.pem'));
  writeFileSync(path.join(dir, 'site.conf'), site);
  const temp = path.join(dir, 'temp');
  mkdirSync(temp);
  writeFileSync(path.join(dir, 'nginx.conf'), `
${process.getuid() === 0 ? 'user root;' : ''}
daemon off;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path ${temp}/body;
  proxy_temp_path ${temp}/proxy;
  fastcgi_temp_path ${temp}/fastcgi;
  uwsgi_temp_path ${temp}/uwsgi;
  scgi_temp_path ${temp}/scgi;
  include ${dir}/site.conf;
}
`);
  const nginx = start('nginx', ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')]);
  const ca = readFileSync(path.join(certificateDir, 'ca.pem'));
  await until('nginx to serve', async () => {
    if (nginx.exitCode !== null) {
      throw new Error(`nginx ended:\n${nginx.log.join('\n')}\n${readFileSync(path.join(dir, 'error.log'), 'utf8')}`);
    }
    return (await request(`https://localhost:${port}/static/`, { ca })).status < 500;
  });
  return { child: nginx, ca };
}

describe('behind a TLS reverse proxy', () => {
  const stack = new Stack();
  const proxies = {};
  let dir;

  before(async () => {
    dir = mkdtempSync(path.join(os.tmpdir(), 'orlane-deploy-proxy.'));
    proxies.caddy = { port: await freePort() };
    proxies.nginx = { port: await freePort() };
    await stack.start({
      agents: 1,
      serverEnv: { PUBLIC_URL: `https://localhost:${proxies.caddy.port}` },
      webOrigins: Object.values(proxies).map(({ port }) => `https://localhost:${port}`),
    });
    insertAgents(stack, stack.agents);
  });

  after(async () => {
    await stopAll();
    rmSync(dir, { recursive: true, force: true });
  });

  const starters = {
    caddy: (port) => startCaddy(path.join(dir, 'caddy'), port, stack.port),
    nginx: (port) => startNginx(mkdtempSync(path.join(dir, 'nginx.')), port, stack.port, path.dirname(stack.idp.caFile)),
  };

  for (const name of ['caddy', 'nginx']) {
    test(`${name}: the page, the API with a token and the event streams, unbuffered`, { timeout: 120000 }, async () => {
      const { port } = proxies[name];
      const base = `https://localhost:${port}`;
      const proxy = await starters[name](port);
      const { ca } = proxy;
      try {
        const page = await request(`${base}/`, { ca });
        assert.equal(page.status, 200);
        assert.match(page.headers['content-type'], /^text\/html/);
        assert.match(page.body, /window\.orlaneOpenIdConfig/);
        assert.match(page.headers['content-security-policy'], /connect-src 'self' https:\/\/localhost:\d+/);

        // Readiness and metrics stay inside: the public side answers 404 (the server itself answers
        // /readyz with 200 or 503); whether the process serves may be asked from anywhere.
        assert.equal((await request(`${base}/readyz`, { ca })).status, 404);
        assert.equal((await request(`${base}/metrics`, { ca })).status, 404);
        assert.equal((await request(`${base}/healthz`, { ca })).status, 200);

        const bearer = { Authorization: `Bearer ${await stack.accessToken()}` };
        assert.equal((await request(`${base}/api/management/server`, { ca })).status, 401);
        const list = await request(`${base}/api/management/server`, { ca, headers: bearer });
        assert.equal(list.status, 200, list.body);
        assert.deepEqual(JSON.parse(list.body).map((s) => s.machineId), [stack.agents[0].machineId]);

        // The pairing dialog's stream: its first event (the address the QR code shows, which names
        // the proxy as the browser reached it) while the stream waits for the app, then the
        // device's name once the app has used that address, and the end.
        const pairing = await openEventStream(`${base}/api/streaming/pavilo/login`, { ca, headers: bearer });
        assert.equal(pairing.status, 200);
        assert.match(pairing.headers['content-type'], /^text\/event-stream/);
        const address = await pairing.next();
        assert.ok(address.startsWith(`${base}/api/pavilo/login?token=`), address);
        assert.equal(pairing.ended, false);
        const activated = await request(address, {
          method: 'POST',
          ca,
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ token: `${name}-app-token-0123456789abcdef0123456789`, deviceName: `Pixel via ${name}` }),
        });
        assert.equal(activated.status, 204, activated.body);
        assert.equal(await pairing.next(), `Pixel via ${name}`);
        assert.equal(await pairing.next(), null);

        // A followed journal: entries arrive one by one while it stays open.
        const journal = await openEventStream(
          `${base}/api/streaming/server/${stack.agents[0].machineId}/systemctl/ssh.service/logs`, { ca, headers: bearer });
        assert.equal(journal.status, 200);
        for (let i = 0; i < 2; i++) assert.equal(typeof JSON.parse(await journal.next()).message, 'string');
        assert.equal(journal.ended, false);
        journal.close();
      } finally {
        await endChild(proxy.child);
      }
    });
  }
});
