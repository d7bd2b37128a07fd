// The servers overview while its first page and its whole list are still on their way: an answer
// of an earlier opening must not replace the list of a later one or of a later change.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, signedInState } from './browser.mjs';
import { insertServer } from './fixtures.mjs';
import { Stack, stopAll } from './stack.mjs';

let stack;
let browser;
let operator;

before(async () => {
  stack = await new Stack().start({ agents: 1 });
  for (const n of [1, 2, 3]) insertServer(stack, { machineId: `m-race-${n}`, hostname: `race-${n}`, serverName: `name-${n}` });
  stack.sql("insert into server_tags (server_id, key, value) values ('m-race-2', 'role', 'web')");
  browser = await launchBrowser();
  operator = await signedInState(browser, stack);
});

after(async () => {
  await browser?.close();
  await stopAll();
});

// Lets the server answer the first request whose address `matches` at once, and hands the answer
// to the page only when the returned function is called (a slow network or a large fleet).
async function holdFirst(page, matches) {
  let release;
  const released = new Promise((resolve) => {
    release = resolve;
  });
  let held = false;
  await page.context().route('**/api/management/server*', async (route) => {
    if (held || !matches(new URL(route.request().url()))) {
      await route.continue();
      return;
    }
    held = true;
    const response = await route.fetch();
    const body = await response.body();
    await released;
    await route.fulfill({ response, body });
  });
  return release;
}

const entries = (page) => page.locator('[data-test=server-entry]');

test('a billing change saved while the whole list is on its way stays in the list', async () => {
  const page = await openPage(browser, { storageState: operator });
  const release = await holdFirst(page, (url) => url.search === '');
  await page.goto(stack.url('/servers/overview'));
  await entries(page).filter({ hasText: 'race-1' }).click();
  await page.locator('[data-test=details-hostname]').filter({ hasText: 'race-1' }).waitFor();
  await page.locator('[data-test=edit-billing]').click();
  await page.locator('[data-test=billing-name]').fill('renamed-1');
  await page.locator('[data-test=billing-save]').click();
  await entries(page).filter({ hasText: 'renamed-1' }).waitFor();
  release();
  await page.waitForTimeout(1500);
  assert.equal(stack.sql("select server_name from servers where machine_id = 'm-race-1'"), 'renamed-1');
  assert.equal(await entries(page).filter({ hasText: 'renamed-1' }).count(), 1, 'the list shows the saved name');
  stack.sql("update servers set server_name = 'name-1' where machine_id = 'm-race-1'");
  await page.context().close();
});

test('a whole list that fails keeps the first page shown', async () => {
  const page = await openPage(browser, { storageState: operator });
  await page.context().route('**/api/management/server', async (route) => {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await route.fulfill({ status: 503, body: 'busy' });
  });
  await page.goto(stack.url('/servers/overview'));
  await entries(page).first().waitFor();
  await page.waitForTimeout(1500);
  assert.deepEqual(await entries(page).locator('.server-hostname').allTextContents().then((h) => h.filter((x) => x.startsWith('race-'))),
    ['race-1', 'race-2', 'race-3']);
  await page.context().close();
});
