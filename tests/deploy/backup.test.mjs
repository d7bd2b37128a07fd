// A backup as the README's "Backup and restore" takes it: a fleet enrolled through the API, the
// database dumped with pg_dump while the server runs, restored with pg_restore into an empty
// database, and the server started on the copy answers with the same servers and packages.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { Stack, newDatabase, stopAll } from '../browser/stack.mjs';

const stack = new Stack();
const dir = mkdtempSync(path.join(os.tmpdir(), 'orlane-deploy-backup.'));

after(async () => {
  await stopAll();
  rmSync(dir, { recursive: true, force: true });
});

async function until(what, check, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check().catch(() => undefined);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('a dump restored into an empty database serves the same fleet', { timeout: 240000 }, async () => {
  await stack.start({ agents: 4, enroll: true });
  await stack.enrolled();
  const bearer = { Authorization: `Bearer ${await stack.accessToken()}` };
  const get = async (route) => {
    const answer = await fetch(stack.url(route), { headers: bearer });
    assert.equal(answer.status, 200, `${route}: ${await answer.clone().text()}`);
    return answer.json();
  };
  const byId = (a, b) => a.machineId.localeCompare(b.machineId);
  // What the server answers once every enrolment's first refresh (inventory, packages) is done.
  const fleet = async () => {
    const servers = (await get('/api/management/server')).sort(byId);
    const packages = {};
    for (const { machineId } of servers) packages[machineId] = await get(`/api/management/server/${machineId}/package/installed`);
    return { servers, packages };
  };
  const original = await until('the enrolled servers with their packages', async () => {
    const state = await fleet();
    const complete = state.servers.length === stack.agents.length &&
      state.servers.every((s) => s.isOnline && state.packages[s.machineId].length > 0);
    return complete && state;
  });
  assert.deepEqual(original.servers.map((s) => s.machineId), stack.agents.map((a) => a.machineId).sort());

  // The README's commands, with the server still running.
  const dump = path.join(dir, 'orlane.dump');
  execFileSync('pg_dump', ['--format=custom', '--lock-wait-timeout=60s', `--file=${dump}`, `--dbname=${stack.databaseUrl}`]);
  const restored = newDatabase('orlane_restored', { template: 'template0' });
  execFileSync('pg_restore', ['--exit-on-error', '--no-owner', '--jobs=4', `--dbname=${restored}`, dump]);

  // The agents are gone by now: the restored server's refresh at start finds every server
  // offline and changes nothing else.
  await stack.stopServer();
  await stack.stopFleet();
  await stack.startServer(restored);
  const copy = await fleet();
  assert.deepEqual(copy.servers, original.servers.map((s) => ({ ...s, isOnline: false })));
  assert.deepEqual(copy.packages, original.packages);
});
