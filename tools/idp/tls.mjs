// A throw-away certificate authority and a server certificate for the loopback names,
// made with the openssl command line tool and kept in one folder so that clients can
// trust the CA (SSL_CERT_FILE) across restarts.

import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

// Returns { ca, key, cert } (PEM texts) and the path of the CA file, creating what is missing.
export function ensureCertificates(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const caKey = path.join(dir, 'ca-key.pem');
  const caCert = path.join(dir, 'ca.pem');
  const key = path.join(dir, 'server-key.pem');
  const cert = path.join(dir, 'server.pem');

  if (!existsSync(caCert) || !existsSync(caKey)) {
    openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '3650',
      '-subj', '/CN=orlane development CA', '-keyout', caKey, '-out', caCert,
      '-addext', 'basicConstraints=critical,CA:TRUE',
      '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], dir);
  }
  if (!existsSync(cert) || !existsSync(key)) {
    const csr = path.join(dir, 'server.csr');
    const ext = path.join(dir, 'server.ext');
    writeFileSync(ext, [
      'basicConstraints=CA:FALSE',
      'keyUsage=critical,digitalSignature,keyEncipherment',
      'extendedKeyUsage=serverAuth',
      'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1',
      '',
    ].join('\n'));
    openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=localhost',
      '-keyout', key, '-out', csr], dir);
    openssl(['x509', '-req', '-in', csr, '-CA', caCert, '-CAkey', caKey, '-CAcreateserial',
      '-days', '825', '-extfile', ext, '-out', cert], dir);
  }
  return {
    caFile: caCert,
    key: readFileSync(key),
    cert: readFileSync(cert),
  };
}
