#!/usr/bin/env node
// Development and test OpenID Connect provider for orlane-server.
//
// Serves oidc-provider over HTTPS on the loopback interface with a throw-away CA, with
// discovery, token introspection, a confidential client for the server (which also may
// use client_credentials, so tests and the relay fake can get real access tokens), and a
// public PKCE client for the browser with the development login form (any user name and
// password sign in).
//
// Settings (environment):
//   IDP_PORT                 port to listen on (default 8443; 0 picks a free one)
//   IDP_DIR                  folder of the CA and the server certificate (default .run/idp)
//   IDP_SERVER_CLIENT_ID     default "orlane-server"
//   IDP_SERVER_CLIENT_SECRET default "orlane-server-secret"
//   IDP_FRONTEND_CLIENT_ID   default "orlane-web"
//   IDP_READER_CLIENT_ID     default "orlane-reader"
//   IDP_READER_CLIENT_SECRET default "orlane-reader-secret"
//                            a second confidential client whose client_credentials tokens
//                            carry no operator role
//   IDP_WEB_ORIGINS          comma-separated page origins allowed to sign in
//                            (default "http://localhost:8090,http://127.0.0.1:8090")
//   IDP_ACCESS_TOKEN_TTL     seconds (default 3600)
//   IDP_DELAY_MS             every answer is held back this long (default 0), to play a slow
//                            provider; a file IDP_DIR/delay-ms holding a number of milliseconds
//                            overrides it while it exists, so a running provider can be slowed
//                            down and sped up again
//
// Roles: every access token carries "realm_access": {"roles": [...]} and "groups": [...] as
// Keycloak puts them, with "orlane-operator" / "orlane-operators" for operators and
// "orlane-reader" / "orlane-readers" for the others. Readers are the reader client and the users
// whose name starts with "reader" (any password signs in); everyone else is an operator. User
// tokens also carry "preferred_username" and "email", which introspection then answers.
//
// Once listening it prints one line of JSON to standard output:
//   {"issuer":"https://localhost:PORT","domain":"localhost:PORT","port":PORT,"caFile":"..."}

import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import Provider from 'oidc-provider';
import { ensureCertificates } from './tls.mjs';

const env = (name, fallback) => (process.env[name] ? process.env[name] : fallback);

const port = Number(env('IDP_PORT', '8443'));
const dir = path.resolve(env('IDP_DIR', '.run/idp'));
const serverClientId = env('IDP_SERVER_CLIENT_ID', 'orlane-server');
const serverClientSecret = env('IDP_SERVER_CLIENT_SECRET', 'orlane-server-secret');
const frontendClientId = env('IDP_FRONTEND_CLIENT_ID', 'orlane-web');
const readerClientId = env('IDP_READER_CLIENT_ID', 'orlane-reader');
const readerClientSecret = env('IDP_READER_CLIENT_SECRET', 'orlane-reader-secret');
const webOrigins = env('IDP_WEB_ORIGINS', 'http://localhost:8090,http://127.0.0.1:8090')
  .split(',').map((o) => o.trim().replace(/\/+$/, '')).filter(Boolean);
const accessTokenTtl = Number(env('IDP_ACCESS_TOKEN_TTL', '3600'));
const delayMs = Number(env('IDP_DELAY_MS', '0'));
const delayFile = path.join(dir, 'delay-ms');

const tls = ensureCertificates(dir);

function roleClaims(reader) {
  return reader
    ? { realm_access: { roles: ['orlane-reader'] }, groups: ['orlane-readers'] }
    : { realm_access: { roles: ['orlane-operator'] }, groups: ['orlane-operators'] };
}

// Every development user gets the same small profile; the picture is a data URL so the
// page shows something without reaching the network.
const picture = 'data:image/svg+xml;base64,' + Buffer.from(
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32"><circle cx="16" cy="16" r="16" fill="#1d3461"/></svg>',
).toString('base64');

function configuration() {
  return {
    clients: [
      {
        client_id: serverClientId,
        client_secret: serverClientSecret,
        grant_types: ['client_credentials'],
        response_types: [],
        redirect_uris: [],
        token_endpoint_auth_method: 'client_secret_basic',
      },
      {
        client_id: readerClientId,
        client_secret: readerClientSecret,
        grant_types: ['client_credentials'],
        response_types: [],
        redirect_uris: [],
        token_endpoint_auth_method: 'client_secret_basic',
      },
      {
        client_id: frontendClientId,
        token_endpoint_auth_method: 'none',
        application_type: 'web',
        grant_types: ['authorization_code', 'refresh_token'],
        response_types: ['code'],
        redirect_uris: webOrigins.map((o) => `${o}/login/callback`),
        post_logout_redirect_uris: webOrigins.flatMap((o) => [o, `${o}/`]),
      },
    ],
    features: {
      introspection: {
        enabled: true,
        // Only the confidential server client may ask about tokens.
        allowedPolicy: async (ctx, client) => client.clientId === serverClientId,
      },
      clientCredentials: { enabled: true },
      devInteractions: { enabled: true },
      revocation: { enabled: true },
    },
    pkce: { required: () => true },
    async extraTokenClaims(ctx, token) {
      if (token.accountId) {
        return {
          ...roleClaims(token.accountId.startsWith('reader')),
          preferred_username: token.accountId,
          email: `${token.accountId}@localhost`,
        };
      }
      return roleClaims(token.clientId === readerClientId);
    },
    scopes: ['openid', 'profile', 'email', 'offline_access'],
    claims: {
      openid: ['sub'],
      profile: ['name', 'preferred_username', 'picture'],
      email: ['email', 'email_verified'],
    },
    async findAccount(ctx, sub) {
      return {
        accountId: sub,
        async claims() {
          return {
            sub,
            name: sub,
            preferred_username: sub,
            picture,
            email: `${sub}@localhost`,
            email_verified: true,
          };
        },
      };
    },
    cookies: { keys: [randomBytes(32).toString('base64')] },
    clientBasedCORS: (ctx, origin) => webOrigins.includes(origin),
    ttl: {
      AccessToken: accessTokenTtl,
      ClientCredentials: accessTokenTtl,
      IdToken: accessTokenTtl,
      Session: 24 * 3600,
      Interaction: 3600,
      Grant: 24 * 3600,
      AuthorizationCode: 600,
      RefreshToken: 24 * 3600,
    },
    // Grants are given without a consent screen: this provider only ever serves our own clients.
    loadExistingGrant: async (ctx) => {
      const grantId = ctx.oidc.result?.consent?.grantId
        || ctx.oidc.session.grantIdFor(ctx.oidc.client.clientId);
      if (grantId) return ctx.oidc.provider.Grant.find(grantId);
      const grant = new ctx.oidc.provider.Grant({
        clientId: ctx.oidc.client.clientId,
        accountId: ctx.oidc.session.accountId,
      });
      grant.addOIDCScope('openid profile email offline_access');
      grant.addOIDCClaims(['sub', 'name', 'preferred_username', 'picture', 'email', 'email_verified']);
      await grant.save();
      return grant;
    },
  };
}

let handler = (req, res) => {
  res.statusCode = 503;
  res.end();
};
// The delay in force for the request that just came: the file's number while it exists.
function currentDelay() {
  try {
    const text = readFileSync(delayFile, 'utf8').trim();
    if (text !== '') return Number(text);
  } catch (err) {
    if (err.code !== 'ENOENT') process.stderr.write(`idp: ${delayFile}: ${err.message}\n`);
  }
  return delayMs;
}

const server = https.createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
  const delay = currentDelay();
  if (delay > 0) setTimeout(() => handler(req, res), delay);
  else handler(req, res);
});

server.listen(port, '127.0.0.1', () => {
  const actualPort = server.address().port;
  const domain = `localhost:${actualPort}`;
  const issuer = `https://${domain}`;
  const provider = new Provider(issuer, configuration());
  provider.proxy = false;
  handler = provider.callback();
  process.stdout.write(`${JSON.stringify({ issuer, domain, port: actualPort, caFile: tls.caFile })}\n`);
});

server.on('error', (err) => {
  process.stderr.write(`idp: ${err.message}\n`);
  process.exit(1);
});

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => process.exit(0));
}
