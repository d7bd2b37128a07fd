#!/usr/bin/env node
// A loopback fake of Firebase Cloud Messaging (HTTP v1) and its OAuth token endpoint, for tests
// and local runs.
//
// At start it makes a service account (an RSA key pair) unless PUSH_FAKE_DIR already holds one,
// and writes its credentials document to PUSH_FAKE_DIR/credentials.json with "token_uri"
// pointing at this fake. The server reads that file through GOOGLE_APPLICATION_CREDENTIALS and
// sends to FCM_SEND_URL = the printed url.
//
//   POST /token   OAuth 2.0 JWT bearer grant: the assertion's RS256 signature is checked
//                 against the account's key, iss against client_email and aud against this
//                 endpoint's URL. Answers {"access_token","expires_in":3600,"token_type":"Bearer"},
//                 or 400 {"error":"invalid_grant",...}.
//   POST /v1/projects/{project}/messages:send   needs "Authorization: Bearer <issued token>";
//                 the body must be {"message":{"token":"...","data":{string: string}}} and
//                 nothing else. Answers {"name":"projects/{project}/messages/<n>"}, or 404
//                 NOT_FOUND for a token listed in refusedTokens.
//
// Control routes for tests:
//   PUT    /fake/state     {"refusedTokens":[...], "refuseCredentials":bool}
//   GET    /fake/messages  every accepted message as {"token","data"}, in order
//   GET    /fake/stats     {"tokenRequests":N,"sendRequests":N}
//   DELETE /fake/messages  forgets the messages and the counters
//
// Settings: PUSH_FAKE_PORT (default 0: a free port), PUSH_FAKE_DIR (default: a new temporary
// folder), PUSH_FAKE_PROJECT (default "orlane-dev"). Once listening it prints one line of JSON:
// {"url":"http://127.0.0.1:PORT","credentials":"<path of credentials.json>"}. Each accepted
// message is also written to standard error.

import crypto from 'node:crypto';
import http from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const port = Number(process.env.PUSH_FAKE_PORT || 0);
const dir = process.env.PUSH_FAKE_DIR || mkdtempSync(path.join(os.tmpdir(), 'push-fake-'));
const project = process.env.PUSH_FAKE_PROJECT || 'orlane-dev';
const credentialsFile = path.join(dir, 'credentials.json');
const keyFile = path.join(dir, 'service-account-key.pem');

let state = { refusedTokens: [], refuseCredentials: false };
let messages = [];
let stats = { tokenRequests: 0, sendRequests: 0 };
const issued = new Set();
let counter = 0;

function send(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(typeof body === 'string' ? body : JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > 1 << 20) reject(new Error('body too large'));
      else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function sendError(res, status, code, message) {
  send(res, status, { error: { code: status, message, status: code } });
}

function verifyAssertion(assertion, tokenUrl, account, publicKey) {
  const parts = (assertion || '').split('.');
  if (parts.length !== 3) return 'malformed assertion';
  const header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
  const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  if (header.alg !== 'RS256') return 'algorithm is not RS256';
  const verifier = crypto.createVerify('RSA-SHA256');
  verifier.update(`${parts[0]}.${parts[1]}`);
  if (!verifier.verify(publicKey, Buffer.from(parts[2], 'base64url'))) return 'Invalid JWT Signature.';
  if (claims.iss !== account.client_email) return 'Invalid issuer';
  if (claims.aud !== tokenUrl) return 'Invalid audience';
  if (!String(claims.scope || '').split(' ').includes('https://www.googleapis.com/auth/firebase.messaging')) {
    return 'Invalid scope';
  }
  const now = Math.floor(Date.now() / 1000);
  if (!(claims.iat <= now + 60 && claims.exp > now && claims.exp - claims.iat <= 3600)) return 'Invalid JWT times';
  return null;
}

mkdirSync(dir, { recursive: true, mode: 0o700 });
if (!existsSync(keyFile)) {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  writeFileSync(keyFile, privateKey.export({ type: 'pkcs8', format: 'pem' }), { mode: 0o600 });
}
const privateKeyPem = readFileSync(keyFile, 'utf8');
const publicKey = crypto.createPublicKey(privateKeyPem);

const server = http.createServer(async (req, res) => {
  try {
    const url = new URL(req.url, 'http://fake');
    const base = `http://127.0.0.1:${server.address().port}`;
    const account = JSON.parse(readFileSync(credentialsFile, 'utf8'));
    if (url.pathname === '/token' && req.method === 'POST') {
      stats.tokenRequests++;
      const form = new URLSearchParams(await readBody(req));
      if (form.get('grant_type') !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') {
        return send(res, 400, { error: 'unsupported_grant_type' });
      }
      const problem = state.refuseCredentials ? 'Invalid grant: account not found'
        : verifyAssertion(form.get('assertion'), `${base}/token`, account, publicKey);
      if (problem) return send(res, 400, { error: 'invalid_grant', error_description: problem });
      const token = `ya29.fake-${crypto.randomBytes(16).toString('hex')}`;
      issued.add(token);
      return send(res, 200, { access_token: token, expires_in: 3600, token_type: 'Bearer' });
    }
    const sendPath = url.pathname.match(/^\/v1\/projects\/([^/]+)\/messages:send$/);
    if (sendPath && req.method === 'POST') {
      stats.sendRequests++;
      const bearer = (req.headers.authorization || '').replace(/^Bearer /, '');
      if (!issued.has(bearer)) return sendError(res, 401, 'UNAUTHENTICATED', 'Request had invalid authentication credentials.');
      if (sendPath[1] !== account.project_id) return sendError(res, 403, 'PERMISSION_DENIED', 'Wrong project.');
      const body = JSON.parse(await readBody(req));
      const message = body.message || {};
      const keys = Object.keys(body).concat(Object.keys(message)).sort().join(',');
      const data = message.data || {};
      if (keys !== 'data,message,token' || typeof message.token !== 'string' ||
          Object.values(data).some((v) => typeof v !== 'string')) {
        return sendError(res, 400, 'INVALID_ARGUMENT', 'Invalid message.');
      }
      if (state.refusedTokens.includes(message.token)) {
        return sendError(res, 404, 'NOT_FOUND', 'Requested entity was not found.');
      }
      messages.push({ token: message.token, data });
      process.stderr.write(`push-fake: message ${JSON.stringify(data)}\n`);
      return send(res, 200, { name: `projects/${sendPath[1]}/messages/${++counter}` });
    }
    if (url.pathname === '/fake/state' && req.method === 'PUT') {
      const next = JSON.parse(await readBody(req));
      state = { refusedTokens: next.refusedTokens || [], refuseCredentials: !!next.refuseCredentials };
      return send(res, 204, '');
    }
    if (url.pathname === '/fake/messages' && req.method === 'GET') return send(res, 200, messages);
    if (url.pathname === '/fake/stats' && req.method === 'GET') return send(res, 200, stats);
    if (url.pathname === '/fake/messages' && req.method === 'DELETE') {
      messages = [];
      stats = { tokenRequests: 0, sendRequests: 0 };
      return send(res, 204, '');
    }
    return sendError(res, 404, 'NOT_FOUND', 'No such route.');
  } catch (e) {
    return sendError(res, 400, 'INVALID_ARGUMENT', String(e.message || e));
  }
});

server.listen(port, '127.0.0.1', () => {
  const url = `http://127.0.0.1:${server.address().port}`;
  const account = {
    type: 'service_account',
    project_id: project,
    private_key_id: 'fake',
    private_key: privateKeyPem,
    client_email: `orlane@${project}.iam.gserviceaccount.com`,
    client_id: '1',
    token_uri: `${url}/token`,
  };
  writeFileSync(credentialsFile, JSON.stringify(account, null, 2) + '\n', { mode: 0o600 });
  console.log(JSON.stringify({ url, credentials: credentialsFile }));
});
