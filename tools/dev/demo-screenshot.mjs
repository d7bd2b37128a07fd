// Takes the README's screenshot from a running demonstration (scripts/run): signs in at the
// development identity provider, opens the details of the server with the most alerts and saves
// the page once its charts are drawn.
//   node tools/dev/demo-screenshot.mjs [BASE_URL] [OUTPUT]
// (defaults http://localhost:8090 and docs/server-details.png; Debian's chromium must be installed)
import { chromium } from 'playwright-core';

const base = process.argv[2] ?? 'http://localhost:8090';
const output = process.argv[3] ?? 'docs/server-details.png';

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
});
try {
  const context = await browser.newContext({ locale: 'en-GB', ignoreHTTPSErrors: true, viewport: { width: 1400, height: 1000 } });
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(`${base}/servers/overview`);
  await page.waitForURL(/\/login$/);
  await page.locator('[data-test=login-button]').click();
  await page.waitForURL(/\/interaction\//);
  await page.locator('input[name=login]').fill('operator');
  await page.locator('input[name=password]').fill('demo');
  await page.locator('button[type=submit]').click();
  await page.waitForURL((url) => url.pathname === '/servers/overview');

  const token = await page.evaluate(() => localStorage.getItem('/orlane/api/access-token'));
  const api = async (route) => (await fetch(base + route, { headers: { Authorization: `Bearer ${token}` } })).json();
  let hottest = null;
  for (const server of await api('/api/management/server')) {
    const id = server.machineId;
    const alerts = [
      ...(await api(`/api/analytics/${id}/cpu/alerts`)),
      ...Object.values(await api(`/api/analytics/${id}/memory/alerts`)).flat(),
      ...Object.values(await api(`/api/analytics/${id}/disk/alerts`)).flat(),
      ...Object.values(await api(`/api/analytics/${id}/block-device/alerts`)).flat(),
    ].length;
    if (!hottest || alerts > hottest.alerts) hottest = { server, alerts };
  }
  if (!hottest) throw new Error('no servers yet: wait until the fleet has enrolled');

  await page.locator('[data-test=server-entry]', { hasText: hottest.server.hostname }).first().click();
  await page.locator('[data-test=chart-cpu]').waitFor();
  await page.waitForTimeout(2500); // the charts' data and entry animation
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: output });
  console.log(`${output}: ${hottest.server.hostname} with ${hottest.alerts} alerts`);
} finally {
  await browser.close();
}
