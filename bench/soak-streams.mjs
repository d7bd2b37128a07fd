// The browsers of a soak: keeps JOURNALS live journals (GET /api/streaming/server/{id}/systemctl/
// ssh.service/logs) and PAIRINGS pairing dialogs (GET /api/streaming/pavilo/login) open against
// the server at all times, each for a random life of MIN_LIFE to MAX_LIFE seconds, after which the
// client closes it and opens the next one at once (on another machine for a journal), as people
// opening and closing the pages do. Every SAMPLE seconds, and once more when it ends (SIGTERM), it
// writes one line of counts to standard output:
//   <unix time> <journals open> <pairings open> <opened> <closed by us> <ended by the server>
//   <failed> <events>
// A stream that the server ends or refuses, or that fails to connect, is counted and replaced
// after a second. The access token is read from TOKEN_FILE at every open, so that it can be
// renewed while the soak runs.
//
//   node bench/soak-streams.mjs PORT TOKEN_FILE MACHINES_FILE JOURNALS PAIRINGS [SAMPLE MIN_LIFE MAX_LIFE]
import fs from 'node:fs';
import http from 'node:http';

const [port, tokenFile, machinesFile, journals, pairings, sample = '30', minLife = '5', maxLife = '60'] =
  process.argv.slice(2);
const machines = fs.readFileSync(machinesFile, 'utf8').trim().split('\n');
const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });
const open = { journal: 0, pairing: 0 };
const counts = { opened: 0, closed: 0, ended: 0, failed: 0, events: 0 };
let stopping = false;
let next = 0;

function life() {
  return (Number(minLife) + Math.random() * (Number(maxLife) - Number(minLife))) * 1000;
}

function openStream(kind) {
  if (stopping) return;
  const token = fs.readFileSync(tokenFile, 'utf8').trim();
  const path =
    kind === 'journal'
      ? `/api/streaming/server/${encodeURIComponent(machines[next++ % machines.length])}/systemctl/ssh.service/logs`
      : '/api/streaming/pavilo/login';
  let settled = false;
  let timer = null;
  const replace = (counter) => {
    if (settled) return;
    settled = true;
    clearTimeout(timer);
    counts[counter]++;
    if (counter !== 'failed') open[kind]--;
    setTimeout(() => openStream(kind), counter === 'closed' ? 0 : 1000);
  };
  const req = http.get({ host: '127.0.0.1', port, path, agent, headers: { Authorization: `Bearer ${token}` } }, (res) => {
    if (res.statusCode !== 200) {
      res.resume();
      replace('failed');
      return;
    }
    open[kind]++;
    counts.opened++;
    res.on('data', (chunk) => {
      counts.events += chunk.toString().split('\n\n').length - 1;
    });
    res.on('end', () => replace('ended'));
    res.on('error', () => {});
    res.on('close', () => replace('ended'));
    timer = setTimeout(() => {
      replace('closed');
      req.destroy();
    }, life());
  });
  req.on('error', () => {
    if (!settled && timer === null) replace('failed');
  });
}

function report() {
  const { opened, closed, ended, failed, events } = counts;
  console.log(
    [Math.floor(Date.now() / 1000), open.journal, open.pairing, opened, closed, ended, failed, events].join(' '),
  );
}

for (let i = 0; i < Number(journals); i++) openStream('journal');
for (let i = 0; i < Number(pairings); i++) openStream('pairing');
const sampler = setInterval(report, Number(sample) * 1000);
process.on('SIGTERM', () => {
  stopping = true;
  clearInterval(sampler);
  report();
  process.exit(0);
});
