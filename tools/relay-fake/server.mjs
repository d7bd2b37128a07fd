#!/usr/bin/env node
// A loopback fake of the relay VPN service's management API, for tests and local runs.
//
// The API the server calls (all GET, bearer token required):
//   /api/management/server                              -> [{"id":N}, ...]
//   /api/management/server/{serverId}/client            -> [RelayClient, ...]
//   /api/management/server/{serverId}/client/{clientId} -> RelayClient
//   /api/management/server/{serverId}/client/{clientId}/config -> WireGuard configuration text
//
// Control routes for tests (no token):
//   PUT  /fake/state     body {"servers":[{"id":1,"clients":[RelayClient...]}],
//                               "failures":{"<path>": status}}   replaces the whole state
//   GET  /fake/requests  every request target received so far, in order, as a JSON array
//   DELETE /fake/requests  forgets them
//
// Settings (environment): RELAY_FAKE_PORT (default 0: a free port), RELAY_FAKE_TOKEN (the
// bearer token it accepts, default "relay-token"), RELAY_FAKE_STATE (a JSON file with the
// initial state; default: one relay server with two clients).
// Once listening it prints one line of JSON: {"url":"http://127.0.0.1:PORT","port":PORT}

import http from 'node:http';
import { readFileSync } from 'node:fs';

const port = Number(process.env.RELAY_FAKE_PORT || 0);
const token = process.env.RELAY_FAKE_TOKEN || 'relay-token';

function client(serverId, id, name) {
  return {
    id,
    name,
    publicKey: `pub-${serverId}-${id}`,
    privateKey: `priv-${serverId}-${id}`,
    presharedKey: `psk-${serverId}-${id}`,
    relayServerId: serverId,
    allocatedIp: `10.8.${serverId}.${id}/32`,
    allowedIp: '10.8.0.0/16',
    enabled: true,
  };
}

let state = process.env.RELAY_FAKE_STATE
  ? JSON.parse(readFileSync(process.env.RELAY_FAKE_STATE, 'utf8'))
  : { servers: [{ id: 1, clients: [client(1, 1, 'alpha'), client(1, 2, 'beta')] }] };
let requests = [];

function configFor(c) {
  return [
    '[Interface]',
    `PrivateKey = ${c.privateKey}`,
    `Address = ${c.allocatedIp}`,
    '',
    '[Peer]',
    `PublicKey = relay-server-${c.relayServerId}`,
    `PresharedKey = ${c.presharedKey}`,
    `AllowedIPs = ${c.allowedIp}`,
    `Endpoint = 127.0.0.1:51820`,
    '',
  ].join('\n');
}

function send(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function control(req, res) {
  if (req.url === '/fake/state' && req.method === 'PUT') {
    try {
      const next = JSON.parse(await readBody(req));
      state = { servers: next.servers || [], failures: next.failures || {} };
      send(res, 204, '');
    } catch (err) {
      send(res, 400, `${err.message}\n`, 'text/plain');
    }
    return;
  }
  if (req.url === '/fake/requests' && req.method === 'GET') {
    send(res, 200, JSON.stringify(requests));
    return;
  }
  if (req.url === '/fake/requests' && req.method === 'DELETE') {
    requests = [];
    send(res, 204, '');
    return;
  }
  send(res, 404, 'not found\n', 'text/plain');
}

function api(req, res) {
  requests.push(req.url);
  if (req.method !== 'GET') return send(res, 405, '');
  if (req.headers.authorization !== `Bearer ${token}`) return send(res, 401, '');
  const failure = state.failures?.[req.url];
  if (failure) return send(res, failure, '{"error":"injected failure"}');

  const m = /^\/api\/management\/server(?:\/(\d+)\/client(?:\/(\d+)(\/config)?)?)?$/.exec(req.url);
  if (!m) return send(res, 404, '');
  const [, serverId, clientId, config] = m;
  if (serverId === undefined) {
    return send(res, 200, JSON.stringify(state.servers.map((s) => ({ id: s.id }))));
  }
  const relayServer = state.servers.find((s) => s.id === Number(serverId));
  if (!relayServer) return send(res, 404, '');
  if (clientId === undefined) return send(res, 200, JSON.stringify(relayServer.clients));
  const c = relayServer.clients.find((x) => x.id === Number(clientId));
  if (!c) return send(res, 404, '');
  if (config) return send(res, 200, c.config ?? configFor(c), 'text/plain');
  return send(res, 200, JSON.stringify(c));
}

const server = http.createServer((req, res) => {
  if (req.url.startsWith('/fake/')) {
    control(req, res);
  } else {
    api(req, res);
  }
});

server.listen(port, '127.0.0.1', () => {
  const actual = server.address().port;
  process.stdout.write(`${JSON.stringify({ url: `http://127.0.0.1:${actual}`, port: actual })}\n`);
});
server.on('error', (err) => {
  process.stderr.write(`relay-fake: ${err.message}\n`);
  process.exit(1);
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(0));
