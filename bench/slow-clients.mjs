// Slow and idle HTTP clients for bench/slow-clients.sh: keeps HALF connections that sent half a
// request head and wait, IDLE connections that send nothing and DRIP connections that send one
// byte of a head a second, all open against host:port. Whenever the server closes one, another
// of its kind takes its place, so that the count stays up for as long as the driver measures.
//
//   node bench/slow-clients.mjs HOST PORT HALF IDLE DRIP
//
// Prints "open N" once all N are open for the first time (or after 60 s, with the count then). On SIGUSR1 it stops replacing, waits
// until the server has closed every connection (at most 120 s) and prints one line of JSON:
// per kind, how many connections the server closed, after how long (seconds from the moment each
// connection was open, minimum, median and maximum), how many failed on the client's side, and
// how many were still open when it gave up.
import net from 'node:net';

const [host, portText, ...counts] = process.argv.slice(2);
const port = Number(portText);
const wanted = { half: Number(counts[0] ?? 0), idle: Number(counts[1] ?? 0), drip: Number(counts[2] ?? 0) };
const total = wanted.half + wanted.idle + wanted.drip;

// A head that never ends: the header field after the request line has no line end.
const head = `GET /api/management/server HTTP/1.1\r\nHost: ${host}:${port}\r\nAuthorization: Bearer `;
const dripText = `${head}${'x'.repeat(4096)}`;

const stats = {};
for (const kind of Object.keys(wanted)) stats[kind] = { closedAfter: [], failed: 0, errors: {} };
const open = new Set();
let stopping = false;
let announced = false;
let opening = 0;

// Says how many are open: once all are, or after 60 s with as many as there are then.
function announce() {
  if (announced) return;
  announced = true;
  process.stdout.write(`open ${open.size}\n`);
}
setTimeout(announce, 60000);

function openOne(kind) {
  opening++;
  const socket = net.connect({ host, port });
  let openedAt = 0;
  let drip = null;
  socket.setNoDelay(true);
  socket.on('connect', () => {
    opening--;
    openedAt = performance.now();
    open.add(socket);
    if (kind === 'half') socket.write(head);
    if (kind === 'drip') {
      let at = 0;
      drip = setInterval(() => socket.write(dripText[at++ % dripText.length]), 1000);
    }
    if (open.size >= total) announce();
  });
  socket.on('data', () => {});
  socket.on('error', (err) => {
    if (!openedAt) {
      opening--;
      stats[kind].failed++;
      stats[kind].errors[err.code] = (stats[kind].errors[err.code] ?? 0) + 1;
    }
  });
  socket.on('close', () => {
    if (drip) clearInterval(drip);
    if (!openedAt) {
      if (!stopping) setTimeout(() => openOne(kind), 100);
      return;
    }
    open.delete(socket);
    stats[kind].closedAfter.push((performance.now() - openedAt) / 1000);
    if (!stopping) openOne(kind);
    else if (open.size === 0 && opening === 0) finish();
  });
}

function summary(values) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => Number(sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(2));
  return { min: at(0), p50: at(0.5), max: at(1) };
}

function finish() {
  const result = { stillOpen: open.size };
  for (const [kind, s] of Object.entries(stats)) {
    if (wanted[kind] === 0) continue;
    result[kind] = { closedByServer: s.closedAfter.length, closedAfter: summary(s.closedAfter), failed: s.failed, errors: s.errors };
  }
  process.stdout.write(`${JSON.stringify(result)}\n`);
  process.exit(0);
}

// Opens the connections in batches, so that the listen queue is not flooded at once.
const kinds = [...Array(wanted.half).fill('half'), ...Array(wanted.idle).fill('idle'), ...Array(wanted.drip).fill('drip')];
let next = 0;
const opener = setInterval(() => {
  for (let i = 0; i < 250 && next < kinds.length; i++) openOne(kinds[next++]);
  if (next >= kinds.length) clearInterval(opener);
}, 20);

process.on('SIGUSR1', () => {
  stopping = true;
  clearInterval(opener);
  if (open.size === 0 && opening === 0) finish();
  setTimeout(finish, 120000);
});
