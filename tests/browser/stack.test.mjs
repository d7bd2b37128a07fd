// The browser stack's waits for its programs, against short-lived processes.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import { test } from 'node:test';
import { start, stopAll, waitForServer } from './stack.mjs';

test('a wait for a program ends with how it ended, and the stop waits only for running ones', { timeout: 30000 }, async () => {
  const killed = start('sleep', ['60']);
  killed.kill('SIGKILL');
  const exited = start('sh', ['-c', 'echo address in use >&2; exit 3']);
  await Promise.all([once(killed, 'exit'), once(exited, 'close')]);
  const running = start('sleep', ['60']);
  const cases = [
    { child: killed, timeoutMs: 60000, message: /did not listen: it was killed by SIGKILL/ },
    { child: exited, timeoutMs: 60000, message: /did not listen: it exited with 3:\naddress in use/ },
    { child: running, timeoutMs: 100, message: /did not listen: it was still running after 0.1 s/ },
  ];
  for (const { child, timeoutMs, message } of cases) {
    await assert.rejects(waitForServer(child, () => false, 'did not listen', timeoutMs), message);
  }
  await stopAll();
  assert.equal(running.signalCode, 'SIGTERM');
});
