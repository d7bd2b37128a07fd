// Everything the browser tests run against, started on loopback addresses and free ports: a fresh
// database on the test cluster (ORLANE_TEST_DATABASE_URL, or a cluster of our own), the development
// identity provider, the relay service fake, the SMTP sink, a quillet-sim fleet and the real
// orlane-server.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const sourceDir = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
export const binaryDir = process.env.ORLANE_BINARY_DIR ?? path.join(sourceDir, 'build');
// Set in sanitizer builds: the exit code with which our programs stop at a sanitizer report.
const sanitizerExitCode = Number(process.env.ORLANE_SANITIZER_EXIT_CODE ?? 0);

const children = [];
const cleanups = [];

// Keeps `line` of a program's output in child.log, which holds the last 2000.
function keepLine(child, line) {
  child.log.push(line);
  if (child.log.length > 2000) child.log.shift();
}

// Starts a program, keeping the lines of its standard error in child.log (whoever reads its
// standard output keeps those lines there too); stopAll ends it.
export function start(command, args, env = {}, options = {}) {
  const child = spawn(command, args, {
    cwd: options.cwd ?? sourceDir,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.log = [];
  readline.createInterface({ input: child.stderr }).on('line', (line) => keepLine(child, line));
  children.push(child);
  return child;
}

// Resolves with the first line of standard output that `accept` takes; every line is kept in
// child.log, also after that one.
export function waitForLine(child, accept, what, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${what} did not start:\n${child.log.join('\n')}`)), timeoutMs);
    const collected = [];
    let accepted = false;
    lines.on('line', (line) => {
      keepLine(child, line);
      if (accepted) return;
      collected.push(line);
      const value = accept(line, collected);
      if (value !== undefined) {
        accepted = true;
        clearTimeout(timer);
        resolve(value);
      }
    });
    child.once('exit', () => {
      clearTimeout(timer);
      reject(new Error(`${what} ${ending(child)}:\n${child.log.join('\n')}`));
    });
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

export function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.end();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// How `child` ended, or null while it runs: a program ended by a signal has no exit code.
function ending(child) {
  if (child.exitCode !== null) return `exited with ${child.exitCode}`;
  if (child.signalCode !== null) return `was killed by ${child.signalCode}`;
  return null;
}

// Polls `ready` every 50 ms until it holds; throws with how the server ended, or that the time
// ran out, and its log when either comes first.
export async function waitForServer(child, ready, failure, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await ready())) {
    const ended = ending(child);
    if (ended !== null || Date.now() > deadline) {
      const why = ended ?? `was still running after ${timeoutMs / 1000} s`;
      throw new Error(`orlane-server ${failure}: it ${why}:\n${child.log.join('\n')}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function psql(url, sql) {
  return execFileSync('psql', [url, '-v', 'ON_ERROR_STOP=1', '-qAt', '-c', sql], { encoding: 'utf8' }).trim();
}

export function databaseCluster() {
  if (process.env.ORLANE_TEST_DATABASE_URL) return process.env.ORLANE_TEST_DATABASE_URL;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'orlane-browser-pg.'));
  const url = execFileSync(path.join(sourceDir, 'tools/dev/pg-cluster'), ['start', dir], { encoding: 'utf8' }).trim();
  cleanups.push(() => {
    execFileSync(path.join(sourceDir, 'tools/dev/pg-cluster'), ['stop', dir]);
    rmSync(dir, { recursive: true, force: true });
  });
  return url;
}

// A fresh database on the test cluster, dropped when the run ends; its URL. From template0 it is
// empty, as pg_restore wants it.
export function newDatabase(prefix, { template = 'template1' } = {}) {
  const cluster = databaseCluster();
  const name = `${prefix}_${randomBytes(6).toString('hex')}`;
  psql(cluster, `create database ${name} template ${template}`);
  cleanups.push(() => psql(cluster, `drop database if exists ${name} with (force)`));
  return cluster.replace(/\/[^/?]*(\?|$)/, `/${name}$1`);
}

// Ends a started program (SIGTERM) and resolves once it has ended.
export async function endChild(child) {
  if (ending(child) !== null) return;
  const ended = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  await ended;
}

export class Stack {
  static registrationKey = 'browser-registration-key';

  // agents: the size of the simulated fleet; enroll: its agents enrol themselves through the API
  // (see enrolled()) instead of being written into the database by the test; serverEnv: settings
  // of the server besides (or in place of) the stack's; webOrigins: further origins the identity
  // provider lets the web interface sign in from.
  async start({ agents = 3, enroll = false, serverEnv = {}, webOrigins = [] } = {}) {
    this.databaseUrl = newDatabase('orlane_browser');

    this.port = await freePort();
    this.origin = `http://127.0.0.1:${this.port}`;

    const idpDir = mkdtempSync(path.join(os.tmpdir(), 'orlane-browser-idp.'));
    cleanups.push(() => rmSync(idpDir, { recursive: true, force: true }));
    const clientSecret = randomBytes(16).toString('hex');
    this.clientSecret = clientSecret;
    const idp = start('node', [path.join(sourceDir, 'tools/idp/server.mjs')], {
      IDP_PORT: '0',
      IDP_DIR: idpDir,
      IDP_SERVER_CLIENT_SECRET: clientSecret,
      IDP_WEB_ORIGINS: [this.origin, ...webOrigins].join(','),
    });
    const relay = start('node', [path.join(sourceDir, 'tools/relay-fake/server.mjs')], { RELAY_FAKE_TOKEN: 'relay-token' });
    const pushDir = mkdtempSync(path.join(os.tmpdir(), 'orlane-browser-push.'));
    cleanups.push(() => rmSync(pushDir, { recursive: true, force: true }));
    const push = start('node', [path.join(sourceDir, 'tools/push-fake/server.mjs')], { PUSH_FAKE_DIR: pushDir });
    const fleet = start(path.join(binaryDir, 'bin/quillet-sim'), [
      '--agents', String(agents), '--port', '0', '--address', '127.63.0.1', '--step-delay', '20',
      '--journal-interval', '300', '--reboot-time', '200', ...(enroll ? ['--enroll', this.origin] : []),
    ], enroll ? { REGISTRATION_KEY: Stack.registrationKey } : {});
    this.fleet = fleet;
    const [idpReady, relayReady, pushReady, fleetAgents] = await Promise.all([
      waitForLine(idp, (line) => (line.startsWith('{') ? JSON.parse(line) : undefined), 'the identity provider'),
      waitForLine(relay, (line) => (line.startsWith('{') ? JSON.parse(line) : undefined), 'the relay fake'),
      waitForLine(push, (line) => (line.startsWith('{') ? JSON.parse(line) : undefined), 'the push fake'),
      waitForLine(fleet, (line, all) => {
        if (!line.startsWith('ready')) return undefined;
        return all.filter((l) => l.startsWith('agent ')).map((l) => {
          const [, index, host, port, machineId, token, hostname] = l.split(' ');
          return { index: Number(index), host, port: Number(port), machineId, token, hostname };
        });
      }, 'quillet-sim'),
    ]);
    this.idp = idpReady;
    this.agents = fleetAgents;
    // The sink's certificate comes from the identity provider's CA (its folder), which the server trusts.
    const smtp = start('node', [path.join(sourceDir, 'tools/smtp-sink/server.mjs')], {
      SMTP_SINK_DIR: idpDir,
      SMTP_SINK_USER: 'orlane',
      SMTP_SINK_PASSWORD: 'mail-password',
    });
    this.smtp = await waitForLine(smtp, (line) => (line.startsWith('{') ? JSON.parse(line) : undefined), 'the SMTP sink');

    this.serverEnv = {
      DATABASE_URL: this.databaseUrl,
      LISTEN_ADDRESS: `127.0.0.1:${this.port}`,
      OIDC_DOMAIN: idpReady.domain,
      OIDC_SERVER_CLIENT_ID: 'orlane-server',
      OIDC_SERVER_CLIENT_SECRET: clientSecret,
      OIDC_FRONTEND_CLIENT_ID: 'orlane-web',
      // Users whose name starts with "reader" sign in without the operator role (tools/idp).
      OIDC_OPERATOR_CLAIM: 'realm_access.roles',
      OIDC_OPERATOR_VALUES: 'orlane-operator',
      // Pages make many calls with one token: ask the provider about it once a minute.
      OIDC_INTROSPECTION_CACHE_SECONDS: '60',
      SSL_CERT_FILE: idpReady.caFile,
      RELAY_VPN_SERVER: relayReady.url,
      RELAY_VPN_SERVER_ACCESS_TOKEN: 'relay-token',
      GOOGLE_APPLICATION_CREDENTIALS: pushReady.credentials,
      FCM_SEND_URL: pushReady.url,
      REGISTRATION_KEY: Stack.registrationKey,
      QUILLET_REPOSITORY_URL: 'https://repository.invalid',
      MAILER_SERVER: '127.0.0.1',
      MAILER_PORT: String(this.smtp.port),
      MAILER_USER: 'orlane',
      MAILER_PASSWORD: 'mail-password',
      MAILER_FROM: 'orlane@localhost',
      MAILER_TO: 'operators@localhost',
      PUBLIC_URL: this.origin,
      NTFY_SERVER: '',
      ENV: '',
      ...serverEnv,
    };
    await this.startServer();
    return this;
  }

  // Starts the server on `databaseUrl` (the stack's database unless given) and resolves once it
  // listens and its refresh at start has ended.
  async startServer(databaseUrl = this.databaseUrl) {
    const server = start(path.join(binaryDir, 'bin/orlane-server'), [], { ...this.serverEnv, DATABASE_URL: databaseUrl });
    readline.createInterface({ input: server.stdout }).on('line', (line) => keepLine(server, line));
    this.server = server;
    await waitForServer(server, () => portOpen(this.port), 'did not listen');
    // The refresh at start reads the fleet once the server listens: rows written by a test before
    // it has ended could be refreshed from the agents under the test's feet.
    const refreshed = 'msg="Finished refreshing packages"';
    await waitForServer(server, () => server.log.some((line) => line.includes(refreshed)), `did not log ${refreshed}`);
  }

  // Ends the server (SIGTERM) and waits until it has.
  async stopServer() {
    await endChild(this.server);
  }

  // Ends the simulated fleet and waits until it has.
  async stopFleet() {
    await endChild(this.fleet);
  }

  // Resolves once every agent of an enrolling fleet has enrolled; fails when one could not.
  async enrolled(timeoutMs = 120000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const line = this.fleet.log.find((l) => l.startsWith('enrolled '));
      if (line) {
        assert.equal(line, `enrolled ${this.agents.length} 0`, this.fleet.log.join('\n'));
        return;
      }
      if (ending(this.fleet) !== null || Date.now() > deadline) {
        throw new Error(`the fleet did not enrol: ${this.fleet.log.join('\n')}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // A fresh access token of the identity provider (client credentials of the server's client).
  async accessToken() {
    const answer = await new Promise((resolve, reject) => {
      const request = https.request(`https://${this.idp.domain}/token`, {
        method: 'POST',
        ca: readFileSync(this.idp.caFile),
        auth: `orlane-server:${this.clientSecret}`,
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      }, (response) => {
        let body = '';
        response.setEncoding('utf8').on('data', (d) => (body += d)).on('end', () => resolve({ status: response.statusCode, body }));
      });
      request.on('error', reject);
      request.end('grant_type=client_credentials');
    });
    assert.equal(answer.status, 200, answer.body);
    return JSON.parse(answer.body).access_token;
  }

  url(pathAndQuery) {
    return `${this.origin}${pathAndQuery}`;
  }

  sql(statement) {
    return psql(this.databaseUrl, statement);
  }

  // The mails the server has sent, oldest first (see tools/smtp-sink).
  async mails() {
    const answer = await fetch(`${this.smtp.controlUrl}/mails`);
    return answer.json();
  }

  serverLog() {
    return this.server.log.join('\n');
  }
}

// Ends every program started here and cleans up; throws (failing the run) when one of them
// stopped at a sanitizer report, with that program's output, which holds the report.
export async function stopAll() {
  for (const child of children.reverse()) {
    if (ending(child) === null) child.kill('SIGTERM');
  }
  await Promise.all(children.map((child) => (ending(child) === null ? new Promise((r) => child.once('exit', r)) : null)));
  for (const cleanup of cleanups.reverse()) {
    try {
      cleanup();
    } catch (error) {
      process.stderr.write(`cleanup: ${error.message}\n`);
    }
  }
  const reported = children.filter((child) => sanitizerExitCode !== 0 && child.exitCode === sanitizerExitCode);
  if (reported.length > 0) {
    throw new Error(reported.map((child) =>
      `${child.spawnfile} stopped at a sanitizer report; its last output:\n${child.log.slice(-400).join('\n')}`).join('\n\n'));
  }
}
