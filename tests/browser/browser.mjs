// Debian's Chromium driven by playwright-core, and the steps every browser test shares.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { binaryDir } from './stack.mjs';

export const screenshotDir = path.join(binaryDir, 'browser-screenshots');

export async function launchBrowser() {
  mkdirSync(screenshotDir, { recursive: true });
  // playwright gives every launch a fresh, temporary profile (user data folder).
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A page in a fresh browser context; every page error, alert() and breach of the page's Content
// Security Policy fails the test via `problems`.
export async function openPage(browser, { locale = 'en-GB', storageState, viewport = { width: 1400, height: 1000 } } = {}) {
  const context = await browser.newContext({ locale, storageState, ignoreHTTPSErrors: true, viewport });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (error) => page.problems.push(`page error: ${error.message}`));
  page.on('dialog', async (dialog) => {
    page.problems.push(`unexpected ${dialog.type()}: ${dialog.message()}`);
    await dialog.dismiss();
  });
  // Whatever the policy blocks (a script, a style, a connection, an evaluation) is reported to the page.
  await context.exposeFunction('reportPolicyViolation', (what) => page.problems.push(`policy violation: ${what}`));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      window.reportPolicyViolation(`${event.effectiveDirective} blocked ${event.blockedURI || 'inline'} (${event.sourceFile}:${event.lineNumber})`);
    });
  });
  // Generous: the machine may be busy with builds beside the tests.
  page.setDefaultTimeout(30000);
  return page;
}

// Signs in through the identity provider's login form, starting wherever the page is.
export async function signInAtProvider(page, user = 'operator') {
  await page.locator('[data-test=login-button]').click();
  await page.waitForURL(/\/interaction\//);
  await page.locator('input[name=login]').fill(user);
  await page.locator('input[name=password]').fill('any password');
  await page.locator('button[type=submit]').click();
}

// The browser storage of a signed-in user (an operator unless the name starts with "reader"), to
// start further pages signed in.
export async function signedInState(browser, stack, user = 'operator') {
  const page = await openPage(browser);
  await page.goto(stack.url('/servers/overview'));
  await page.waitForURL(/\/login$/);
  await signInAtProvider(page, user);
  await page.waitForURL((url) => url.pathname === '/servers/overview');
  const state = await page.context().storageState();
  await page.context().close();
  return state;
}

// A page of a signed-in operator showing `target`.
export async function openSignedIn(browser, stack, state, target = '/servers/overview', options = {}) {
  const page = await openPage(browser, { storageState: state, ...options });
  await page.goto(stack.url(target));
  await page.waitForURL((url) => url.pathname === target.split('?')[0]);
  return page;
}

export async function screenshot(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`), animations: 'disabled', timeout: 30000 });
}

// The access token in a signed-in operator's browser storage.
export function accessToken(state) {
  return state.origins.flatMap((origin) => origin.localStorage).find((entry) => entry.name === '/orlane/api/access-token').value;
}

// A call of the server's API with the access token of a signed-in operator's browser storage.
export async function callApi(stack, state, method, path, body) {
  const token = accessToken(state);
  const answer = await fetch(stack.url(path), {
    method,
    headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!answer.ok) throw new Error(`${method} ${path}: ${answer.status} ${await answer.text()}`);
  return answer.status === 200 ? answer.json() : null;
}

// Resolves once `condition` returns true, checking every 100 ms; fails after `timeoutMs`.
export async function until(condition, what, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
