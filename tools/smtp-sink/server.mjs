#!/usr/bin/env node
// A loopback SMTP server that keeps the mails it receives, for tests and local runs. It offers
// STARTTLS with a certificate of the development CA (tools/idp/tls.mjs, kept in SMTP_SINK_DIR)
// and takes mail only from a client that upgraded to TLS and logged in with AUTH PLAIN as
// SMTP_SINK_USER / SMTP_SINK_PASSWORD.
//
// Settings: SMTP_SINK_PORT (default 0: a free port), SMTP_SINK_DIR (certificates; default a
// new temporary folder), SMTP_SINK_USER and SMTP_SINK_PASSWORD (default "orlane" / "orlane"),
// SMTP_SINK_STARTTLS=0 to offer no STARTTLS at all (then no client can log in).
//
// Control API (HTTP on its own port):
//   GET    /mails   every mail as {"from","to":[...],"user","secure","headers":{lower-case name: value},
//                   "html"} (the body decoded), in order
//   DELETE /mails   forgets them
//
// Once listening it prints one line of JSON:
//   {"host":"127.0.0.1","port":SMTP_PORT,"controlUrl":"http://127.0.0.1:PORT","caFile":"..."}
// and writes a summary of each mail to standard error.

import http from 'node:http';
import { mkdtempSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SMTPServer } from 'smtp-server';
import { ensureCertificates } from '../idp/tls.mjs';

const dir = process.env.SMTP_SINK_DIR || mkdtempSync(path.join(os.tmpdir(), 'smtp-sink-'));
const user = process.env.SMTP_SINK_USER || 'orlane';
const password = process.env.SMTP_SINK_PASSWORD || 'orlane';
const offerStartTls = process.env.SMTP_SINK_STARTTLS !== '0';
const { caFile, key, cert } = ensureCertificates(dir);

let mails = [];

// Headers (unfolded) and the body, decoded when it is Base64 or quoted-printable.
function parseMail(raw) {
  const split = raw.indexOf('\r\n\r\n');
  const head = split < 0 ? raw : raw.slice(0, split);
  let body = split < 0 ? '' : raw.slice(split + 4);
  const headers = {};
  for (const line of head.replace(/\r\n[ \t]/g, ' ').split('\r\n')) {
    const colon = line.indexOf(':');
    if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const encoding = (headers['content-transfer-encoding'] || '').toLowerCase();
  if (encoding === 'base64') body = Buffer.from(body.replace(/\s+/g, ''), 'base64').toString('utf8');
  if (encoding === 'quoted-printable') {
    body = Buffer.from(body.replace(/=\r\n/g, '').replace(/=([0-9A-F]{2})/gi, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8');
  }
  return { headers, html: body };
}

const smtp = new SMTPServer({
  secure: false,
  key,
  cert,
  hideSTARTTLS: !offerStartTls,
  authMethods: ['PLAIN'],
  allowInsecureAuth: false,
  size: 10 * 1024 * 1024,
  logger: false,
  onAuth(auth, session, callback) {
    if (auth.method === 'PLAIN' && auth.username === user && auth.password === password) {
      return callback(null, { user: auth.username });
    }
    return callback(new Error('Invalid username or password'));
  },
  onData(stream, session, callback) {
    const chunks = [];
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => {
      const { headers, html } = parseMail(Buffer.concat(chunks).toString('utf8'));
      const mail = {
        from: session.envelope.mailFrom ? session.envelope.mailFrom.address : '',
        to: session.envelope.rcptTo.map((r) => r.address),
        user: session.user || '',
        secure: !!session.secure,
        headers,
        html,
      };
      mails.push(mail);
      process.stderr.write(`smtp-sink: mail from ${mail.from} to ${mail.to.join(', ')}: ${headers.subject || ''}\n`);
      callback();
    });
  },
});
smtp.on('error', (e) => process.stderr.write(`smtp-sink: ${e.message}\n`));

const control = http.createServer((req, res) => {
  if (req.url === '/mails' && req.method === 'GET') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify(mails));
  }
  if (req.url === '/mails' && req.method === 'DELETE') {
    mails = [];
    res.writeHead(204);
    return res.end();
  }
  res.writeHead(404);
  res.end();
});

smtp.listen(Number(process.env.SMTP_SINK_PORT || 0), '127.0.0.1', () => {
  control.listen(0, '127.0.0.1', () => {
    console.log(JSON.stringify({
      host: '127.0.0.1',
      port: smtp.server.address().port,
      controlUrl: `http://127.0.0.1:${control.address().port}`,
      caFile,
    }));
  });
});
