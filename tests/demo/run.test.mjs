// scripts/run as a newcomer uses it: the demonstration it starts shows a fleet with charts, an
// alert, pending updates and a transaction log within minutes, over HTTP and through the HTTPS
// proxy (where the app pairing's address works); Ctrl-C ends everything it started, and
// "scripts/run stop" ends a run left behind.
import { after, afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const root = path.resolve(import.meta.dirname, '../..');
const binaryDir = process.env.ORLANE_BINARY_DIR ?? path.join(root, 'build');
// The demonstration's own fleet (with its seed, at least one of these machines runs hot).
const fleetSize = 25;
// A block of its own, so that runs from several checkouts at once do not meet; the same for both
// runs, whose second one finds the fleet that the first enrolled.
const fleetAddress = `127.71.${1 + Math.floor(Math.random() * 250)}.1`;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function until(what, check, seconds) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${seconds} s waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 1000));
  }
}

function isAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Every process id that the run keeps in a pid file of its folder.
function recordedPids(runDir) {
  const pids = [];
  const visit = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory() && entry.name !== 'data') visit(file);
      else if (entry.name === 'pid' || entry.name.endsWith('.pid')) pids.push(Number(readFileSync(file, 'utf8').split(' ')[0]));
    }
  };
  visit(runDir);
  return pids.filter((pid) => pid > 0);
}

function postgresRuns(runDir) {
  const pidFile = path.join(runDir, 'pg/data/postmaster.pid');
  return existsSync(pidFile) && isAlive(Number(readFileSync(pidFile, 'utf8').split('\n')[0]));
}

// Starts scripts/run in its own process group, as a terminal would, and resolves once it has
// printed its instructions.
// `env` adds to (or, with undefined, takes from) the run's environment.
async function startRun(runDir, ports, env = {}) {
  const environment = {
    ...process.env,
    DATABASE_URL: '',
    OIDC_DOMAIN: '',
    RELAY_VPN_SERVER: '',
    GOOGLE_APPLICATION_CREDENTIALS: '',
    MAILER_SERVER: '',
    ORLANE_RUN_DIR: runDir,
    ORLANE_RUN_BINARY_DIR: binaryDir,
    LISTEN_ADDRESS: `127.0.0.1:${ports.web}`,
    ORLANE_RUN_HTTPS_PORT: String(ports.https),
    ORLANE_RUN_IDP_PORT: String(ports.idp),
    ORLANE_RUN_FLEET_ADDRESS: fleetAddress,
    ORLANE_RUN_FLEET_SIZE: String(fleetSize),
    // The checkout's own .env is the developer's, not the test's.
    ORLANE_RUN_ENV_FILE: path.join(runDir, 'no.env'),
    ...env,
  };
  for (const [key, value] of Object.entries(environment)) if (value === undefined) delete environment[key];
  const child = spawn(path.join(root, 'scripts/run'), [], {
    cwd: root,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: environment,
  });
  const run = { child, output: '', exited: new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal }))) };
  child.stdout.on('data', (d) => (run.output += d));
  child.stderr.on('data', (d) => (run.output += d));
  // The instructions arrive in several writes; their last line ends them.
  await until('the instructions of scripts/run', async () => {
    return /Stop +Ctrl-C here, or scripts\/run stop from another terminal\n/.test(run.output) || child.exitCode !== null;
  }, 120).catch((error) => {
    throw new Error(`${error.message}\n${run.output}`);
  });
  assert.equal(child.exitCode, null, `scripts/run ended early:\n${run.output}`);
  return run;
}

function request(url, { method = 'GET', headers = {}, body, ca } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(url, { method, headers, ca, timeout: 20000 }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d)).on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject).on('timeout', () => req.destroy(new Error('timeout')));
    req.end(body);
  });
}

// The first event of the pairing stream, read over HTTPS; the stream stays open.
function firstPairingEvent(url, token, ca) {
  return new Promise((resolve, reject) => {
    const req = https.get(url, { headers: { Authorization: `Bearer ${token}` }, ca }, (res) => {
      let text = '';
      res.on('data', (d) => {
        text += d;
        const data = text.match(/^data:(.*)$/m);
        if (data) resolve({ address: data[1].trim(), stream: res, request: req });
      });
      res.on('end', () => reject(new Error(`stream ended: ${res.statusCode} ${text}`)));
    });
    req.on('error', reject);
  });
}

describe('scripts/run', () => {
  const runDir = mkdtempSync(path.join(os.tmpdir(), 'orlane-run-'));
  // PostgreSQL runs as its own user when the tests run as root, and needs to reach its folder.
  chmodSync(runDir, 0o755);
  const stop = () => execFileSync(path.join(root, 'scripts/run'), ['stop'], {
    cwd: root, encoding: 'utf8', env: { ...process.env, ORLANE_RUN_DIR: runDir },
  });
  afterEach(stop);
  // Stopped from outside (a timeout of the test runner): the run must not outlive the test.
  process.once('SIGTERM', () => {
    stop();
    process.exit(1);
  });
  after(() => rmSync(runDir, { recursive: true, force: true }));

  test('shows a fleet with charts, an alert, pending updates and a log over HTTP and HTTPS; Ctrl-C stops all of it', async () => {
    const ports = { web: await freePort(), https: await freePort(), idp: await freePort() };
    const started = Date.now();
    const run = await startRun(runDir, ports);
    const web = `http://127.0.0.1:${ports.web}`;

    // The instructions come last and stay readable: the server's own log lines go to the file they name.
    const instructions = run.output.slice(run.output.indexOf('run: orlane-server is running.'));
    for (const part of [`http://localhost:${ports.web}/`, `https://localhost:${ports.https}/`, 'scripts/run stop',
      path.join(runDir, 'server.log'), 'tools/dev/api-token']) {
      assert.ok(instructions.includes(part), `the instructions name ${part}:\n${instructions}`);
    }
    assert.doesNotMatch(run.output, /level=info/);
    assert.match(readFileSync(path.join(runDir, 'server.log'), 'utf8'), /msg="Serving at /);

    const token = execFileSync(path.join(root, 'tools/dev/api-token'), [path.join(runDir, 'idp')], { encoding: 'utf8' }).trim();
    const api = async (route) => {
      const res = await fetch(web + route, { headers: { Authorization: `Bearer ${token}` } });
      assert.equal(res.status, 200, route);
      return res.json();
    };

    const servers = await until('the fleet to enrol', async () => {
      const list = await api('/api/management/server');
      return list.length === fleetSize && list;
    }, 120);
    // Every third server updates by hand, so its updates stay pending.
    await until('automatic updates off on part of the fleet',
      async () => (await api('/api/management/server')).filter((s) => !s.autoUpdate).length === Math.ceil(fleetSize / 3), 60);

    // What the demonstration promises within five minutes, with some room for a busy machine.
    const deadline = started + 7 * 60 * 1000;
    const secondsLeft = () => Math.max(1, (deadline - Date.now()) / 1000);
    const hot = await until('charts with several points and an alert', async () => {
      for (const server of servers) {
        const points = await api(`/api/analytics/${server.machineId}/memory`);
        const alerts = [
          ...(await api(`/api/analytics/${server.machineId}/cpu/alerts`)),
          ...Object.values(await api(`/api/analytics/${server.machineId}/memory/alerts`)).flat(),
          ...Object.values(await api(`/api/analytics/${server.machineId}/disk/alerts`)).flat(),
          ...Object.values(await api(`/api/analytics/${server.machineId}/block-device/alerts`)).flat(),
        ];
        if (points.length >= 3 && alerts.length > 0) return server;
      }
      return undefined;
    }, secondsLeft());
    assert.ok(hot.machineId);

    await until('pending updates on servers without automatic updates', async () => {
      const stats = await api('/api/management/server?with-stats');
      return stats.some((s) => !s.autoUpdate && s.packageStats.updateCount > 0);
    }, secondsLeft());
    const log = await api(`/api/management/server/${servers[0].machineId}/log`);
    assert.ok(log.length > 0, 'the transaction log has entries');

    // HTTPS through the proxy, with the development CA: the page, and the app pairing, whose
    // address names the proxy and accepts the app's activation.
    const ca = readFileSync(path.join(runDir, 'idp/ca.pem'));
    const secure = `https://localhost:${ports.https}`;
    const page = await request(`${secure}/`, { ca });
    assert.equal(page.status, 200);
    assert.match(page.text, /<html/i);
    const pairing = await firstPairingEvent(`${secure}/api/streaming/pavilo/login`, token, ca);
    try {
      assert.ok(pairing.address.startsWith(`${secure}/api/pavilo/login?token=`), pairing.address);
      const activation = await request(pairing.address, {
        method: 'POST',
        ca,
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ token: `demo-app-${'x'.repeat(40)}`, deviceName: 'Test phone' }),
      });
      assert.equal(activation.status, 204, activation.text);
    } finally {
      pairing.request.destroy();
    }

    // A healthy run logs no error (a sanitizer build's reports land in the same file).
    assert.doesNotMatch(readFileSync(path.join(runDir, 'server.log'), 'utf8'), /level=ERROR|ERROR: \w+Sanitizer|runtime error:/);

    // Ctrl-C in the terminal: the whole process group gets SIGINT.
    const pids = recordedPids(runDir);
    assert.ok(pids.length >= 8, `pid files of the script, server, fleet, proxy and peers: ${pids}`);
    assert.ok(postgresRuns(runDir));
    process.kill(-run.child.pid, 'SIGINT');
    await run.exited;
    await until('every process of the run to end', async () => pids.every((pid) => !isAlive(pid)) && !postgresRuns(runDir), 30);
  });

  test('settings of .env win over the demonstration\'s, and LISTEN_ADDRESS may name a host', async () => {
    const ports = { web: await freePort(), https: await freePort(), idp: await freePort() };
    const envFile = path.join(runDir, 'operator.env');
    writeFileSync(envFile, [
      '# the operator\'s own settings',
      'export SYSINFO_REFRESH_INTERVAL=45  # slower charts',
      "PACKAGE_REFRESH_INTERVAL: '600'",
      `WEB_PORT=${ports.web}`,
      'LISTEN_ADDRESS="localhost:${WEB_PORT}"',
      '',
    ].join('\n'));
    const run = await startRun(runDir, ports, { ORLANE_RUN_ENV_FILE: envFile, LISTEN_ADDRESS: undefined, SYSINFO_REFRESH_INTERVAL: undefined,
      PACKAGE_REFRESH_INTERVAL: undefined, CPU_ALERT_INTERVAL: undefined });
    const instructions = run.output.slice(run.output.indexOf('run: orlane-server is running.'));
    assert.ok(instructions.includes(`http://localhost:${ports.web}/`), instructions);
    assert.match(instructions, /curl -H @- http:\/\/localhost:\d+\/api\/management\/server <<<"Authorization: Bearer \$TOKEN"/);

    // What the server was started with: the file's values, the demonstration's where it has none.
    const serverPid = Number(readFileSync(path.join(runDir, 'server.pid'), 'utf8').split(' ')[0]);
    const environ = new Map(readFileSync(`/proc/${serverPid}/environ`, 'utf8').split('\0').filter(Boolean)
      .map((entry) => [entry.slice(0, entry.indexOf('=')), entry.slice(entry.indexOf('=') + 1)]));
    assert.deepEqual(['LISTEN_ADDRESS', 'SYSINFO_REFRESH_INTERVAL', 'PACKAGE_REFRESH_INTERVAL', 'CPU_ALERT_INTERVAL'].map((k) => environ.get(k)),
      [`localhost:${ports.web}`, '45', '600', '60']);
    assert.match(readFileSync(path.join(runDir, 'server.log'), 'utf8'), new RegExp(`msg="Serving at localhost:${ports.web}"`));
    // The proxy passes on to the host named, and the run's folder is its owner's alone.
    const ca = readFileSync(path.join(runDir, 'idp/ca.pem'));
    assert.equal((await request(`https://localhost:${ports.https}/`, { ca })).status, 200);
    assert.equal(statSync(runDir).mode & 0o077, process.getuid() === 0 ? 0o011 : 0);
    assert.equal(statSync(path.join(runDir, 'pg')).mode & 0o077, 0);

    // The fleet ending while the server runs: the terminal says so and names the fleet's log.
    process.kill(Number(readFileSync(path.join(runDir, 'fleet/pid'), 'utf8').split(' ')[0]), 'SIGKILL');
    await until('the note that the fleet ended', async () => run.output.includes(`run: the simulated fleet has ended; its log: ${path.join(runDir, 'fleet/log')}`), 30);
    assert.equal(run.child.exitCode, null, 'the run goes on without its fleet');
    process.kill(-run.child.pid, 'SIGINT');
    await run.exited;
  });

  test('a second run on the kept database logs no error, and "scripts/run stop" ends a run whose terminal went away', async () => {
    const ports = { web: await freePort(), https: await freePort(), idp: await freePort() };
    const run = await startRun(runDir, ports);
    // A second run on the kept database: the fleet listens before the server's first refresh.
    const log = path.join(runDir, 'server.log');
    await until('the first refresh of the servers enrolled before', async () => /Finished updating server information/.test(readFileSync(log, 'utf8')), 60);
    assert.doesNotMatch(readFileSync(log, 'utf8'), /level=ERROR/);
    const pids = recordedPids(runDir);
    process.kill(run.child.pid, 'SIGKILL');
    await run.exited;
    assert.ok(pids.some(isAlive), 'the processes outlive the killed script');

    assert.match(stop(), /stopped everything/);
    await until('every process of the run to end', async () => pids.every((pid) => !isAlive(pid)) && !postgresRuns(runDir), 30);
  });
});
