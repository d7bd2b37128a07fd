// The web pages with a large fleet: times to first render of the pages that list every server,
// the longest main-thread task while they load, and the time a search in the fleet overview takes.
// Starts the same stack as the browser tests (tests/browser/stack.mjs) and writes the servers
// straight into its database.
//
//   node bench/web-fleet.mjs                 # 10,000 servers without packages
//   SERVERS=2000 node bench/web-fleet.mjs
//   WITH_PACKAGES=1 node bench/web-fleet.mjs # each server with its package partition and three
//                                            # packages, as enrolment leaves it (10,000: ~10 min)
//   SERVERS=100000 ONLY=overview RUNS=3 CORES=2,3 node bench/web-fleet.mjs
//                                            # only the servers overview's first entry, three times,
//                                            # the server pinned to cores 2 and 3
//   NETWORK=50,20 node bench/web-fleet.mjs   # the pages timed over a network of 50 Mbit/s each way
//                                            # and 20 ms latency (Chromium's throttling)
//   SCREENSHOTS=/tmp/shots node bench/web-fleet.mjs   # also the overview at 1400x1000 and 390x844,
//                                            # at its first entry and with the whole list
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { launchBrowser, openSignedIn, signedInState } from '../tests/browser/browser.mjs';
import { Stack, stopAll } from '../tests/browser/stack.mjs';

const servers = Number(process.env.SERVERS ?? 10000);
const withPackages = process.env.WITH_PACKAGES === '1';
const onlyOverview = process.env.ONLY === 'overview';
const runs = Number(process.env.RUNS ?? 1);
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];
const [networkMbit, networkLatency] = (process.env.NETWORK ?? '').split(',').map(Number);
const batch = 500;
// Host names "host-00001" and on, as wide as the largest number needs.
const hostWidth = Math.max(5, String(servers).length);

// Servers with billing details on every third one. Without packages the package partition that
// every new server gets is left out (creating 10,000 of them takes minutes) but for the first
// server, which the servers overview shows first; the list pages do not read packages.
function insertFleet(stack) {
  if (!withPackages) {
    stack.sql(`alter table servers disable trigger trg_create_package_partition;
      create table packages_first (like packages including all);
      alter table packages attach partition packages_first for values in ('machine-1');`);
  }
  for (let first = 1; first <= servers; first += batch) {
    const last = Math.min(servers, first + batch - 1);
    stack.sql(`
      insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, hostname,
        ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, server_name,
        is_online, auto_update)
      select 'machine-' || n, 'Hoster ' || n % 7, '127.51.' || (n / 250) || '.' || (n % 250 + 1), 19120, 'token-' || n,
        'host-' || lpad(n::text, ${hostWidth}, '0'), 8589934592, 3600 * n, 0, 0, false, false,
        case when n % 3 = 0 then 4.5 else 0 end, case when n % 3 = 0 then 1 else 0 end,
        case when n % 3 = 0 then 'server ' || n else '' end, true, false
      from generate_series(${first}, ${last}) as n;
      insert into operating_systems (version, name, server_id)
      select '24.04', 'Ubuntu 24.04 LTS', 'machine-' || n from generate_series(${first}, ${last}) as n;`);
    if (!withPackages) continue;
    stack.sql(`
      insert into packages (name, installed_version, most_recent_version, has_update, is_auto_installed, is_installed,
        summary, source, architecture, server_id)
      select p.name, '1.0', case when p.name = 'openssl' then '1.1' else '1.0' end, p.name = 'openssl', false, true,
        p.name, 'noble', 'amd64', 'machine-' || n
      from generate_series(${first}, ${last}) as n, (values ('bash'), ('openssl'), ('curl')) as p(name);
    `);
  }
}

// Milliseconds from navigating to `target` until `selector` shows, and the longest task meanwhile
// (until a second after); for the servers overview also until it holds the whole list.
async function timeToRender(browser, stack, state, target, selector) {
  const page = await openSignedIn(browser, stack, state, '/servers/enroll');
  if (networkMbit > 0) {
    const session = await page.context().newCDPSession(page);
    const bytesPerSecond = (networkMbit * 1e6) / 8;
    await session.send('Network.emulateNetworkConditions', {
      offline: false, latency: networkLatency || 0, downloadThroughput: bytesPerSecond, uploadThroughput: bytesPerSecond,
    });
  }
  await page.evaluate(() => {
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
    }).observe({ type: 'longtask' });
  });
  const start = Date.now();
  // Routed inside the page, as a click in the menu does.
  await page.evaluate((url) => {
    history.pushState({}, '', url);
    window.dispatchEvent(new PopStateEvent('popstate'));
  }, target);
  const held = target !== '/servers/overview' ? null : page.waitForFunction(
    (count) => document.querySelector('[x-data=serversOverviewData]')?._x_dataStack?.[0]?.servers?.length === count,
    servers, { timeout: 300000, polling: 20 }).then(() => Date.now() - start);
  await page.locator(selector).first().waitFor({ timeout: 300000 });
  const shown = Date.now() - start;
  await page.waitForTimeout(1000);
  const longest = await page.evaluate(() => window.__longest);
  if (held === null) return { page, shown, longest };
  const whole = await held;
  await page.waitForTimeout(Math.max(0, start + whole + 1000 - Date.now()));
  return { page, shown, longest, whole, wholeLongest: await page.evaluate(() => window.__longest) };
}

async function apiAnswer(stack, state, path) {
  const token = state.origins[0].localStorage.find((e) => e.name === '/orlane/api/access-token').value;
  const start = Date.now();
  const answer = await fetch(stack.url(path), { headers: { Authorization: `Bearer ${token}` } });
  const body = await answer.text();
  return { status: answer.status, ms: Date.now() - start, bytes: Buffer.byteLength(body), body };
}

function report(name, shown, longest) {
  process.stdout.write(`${name.padEnd(44)} ${String(shown).padStart(9)} ${(longest === null ? '' : String(Math.round(longest))).padStart(16)}   load ${load()}\n`);
}

const stack = await new Stack().start({ agents: 1 });
if (process.env.CORES) execFileSync('taskset', ['-a', '-cp', process.env.CORES, String(stack.server.pid)], { stdio: 'ignore' });
let browser;
try {
  const inserting = Date.now();
  insertFleet(stack);
  process.stdout.write(`${servers} servers${withPackages ? ' with packages' : ''} inserted in ${((Date.now() - inserting) / 1000).toFixed(1)} s\n`);
  browser = await launchBrowser();
  const state = await signedInState(browser, stack);

  for (const path of ['/api/management/server', '/api/management/server?with-stats']) {
    const { status, ms, bytes, body } = await apiAnswer(stack, state, path);
    process.stdout.write(`GET ${path}: ${status}, ${ms} ms, ${bytes} bytes${status === 200 ? '' : `: ${body.trim()}`}\n`);
  }

  const network = networkMbit > 0 ? `; network ${networkMbit} Mbit/s, ${networkLatency || 0} ms latency` : '';
  process.stdout.write(`\n${servers} servers; Chromium headless${network}; ms from routing to the first entry shown\n`);
  process.stdout.write(`${'page'.padEnd(44)} ${'shown ms'.padStart(9)} ${'longest task ms'.padStart(16)}\n`);
  const timeOverview = async () => {
    const times = await timeToRender(browser, stack, state, '/servers/overview', '[data-test=server-entry]');
    report('servers overview: first server entry', times.shown, times.longest);
    report('servers overview: whole list held', times.whole, times.wholeLongest);
    return times;
  };
  for (let run = 1; run < runs; run += 1) await (await timeOverview()).page.context().close();
  const overview = await timeOverview();
  if (process.env.SCREENSHOTS) await screenshots(browser, stack, state, process.env.SCREENSHOTS);
  if (onlyOverview) {
    await overview.page.context().close();
  } else {
    await otherFigures(browser, stack, state, overview);
  }
} finally {
  await browser?.close();
  await stopAll();
}

// The servers overview at a desktop and a phone window: as soon as its first entry shows, and once
// it holds the whole list, scrolled to the end of the shown entries.
async function screenshots(browser, stack, state, dir) {
  for (const viewport of [{ width: 1400, height: 1000 }, { width: 390, height: 844 }]) {
    const name = `${dir}/overview-${servers}-${viewport.width}x${viewport.height}`;
    const page = await openSignedIn(browser, stack, state, '/servers/overview', { viewport });
    await page.locator('[data-test=server-entry]').first().waitFor({ timeout: 300000 });
    await page.screenshot({ path: `${name}-first.png` });
    await page.waitForFunction((count) => document.querySelector('[x-data=serversOverviewData]')?._x_dataStack?.[0]?.servers?.length === count,
      servers, { timeout: 300000 });
    await page.locator('[data-test=server-entry]').last().scrollIntoViewIfNeeded();
    await page.waitForTimeout(500);
    await page.screenshot({ path: `${name}-whole.png` });
    await page.context().close();
  }
}

// The search in the overview and the other pages' first entries.
async function otherFigures(browser, stack, state, overview) {
  await overview.page.locator('[data-test=details-hostname]').waitFor({ timeout: 300000 });
  const search = overview.page.getByPlaceholder('Just type to filter…');
  let start = Date.now();
  await search.fill(`host-${String(servers).padStart(hostWidth, '0')}`);
  await overview.page.locator('[data-test=server-entry]').nth(1).waitFor({ state: 'detached', timeout: 300000 });
  report('servers overview: search narrows to one', Date.now() - start, null);
  start = Date.now();
  await search.fill('');
  await overview.page.locator('[data-test=server-entry]').nth(1).waitFor({ timeout: 300000 });
  report('servers overview: search cleared', Date.now() - start, null);
  await overview.page.context().close();

  for (const [target, selector] of [
    ['/packages/overview', '[data-test=side-list] a'],
    ['/packages/logs', '[data-test=side-list] a'],
    ['/services/overview', '[data-test=side-list] a'],
    ['/firewall/overview', '[data-test=side-list] a'],
    // The update page lists the servers with package statistics, which need the packages.
    ...(withPackages ? [['/packages/updates', '[data-test=updates-row]']] : []),
  ]) {
    const { page, shown, longest } = await timeToRender(browser, stack, state, target, selector);
    report(`${target}: first entry`, shown, longest);
    await page.context().close();
  }
}
