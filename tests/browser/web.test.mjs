// The web front end in Chromium against the real server, PostgreSQL, the development identity
// provider and simulated agents. Screenshots land in build/browser-screenshots/.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import {
  accessToken, callApi, launchBrowser, openPage, openSignedIn, screenshot, screenshotDir, signInAtProvider, signedInState, until,
} from './browser.mjs';
import { insertAgents, insertMeasurements, insertPackages, insertServer } from './fixtures.mjs';
import { Stack, stopAll } from './stack.mjs';

const xss = '<img src=x onerror=window.__xss=1>';

let stack;
let browser;
let operator;

before(async () => {
  stack = await new Stack().start({ agents: 4 });
  insertAgents(stack, stack.agents, (agent) =>
    agent.index === 0 ? { serverName: 'Primary', cost: 30, billingPeriod: 3 } : { serverName: '', cost: 0, billingPeriod: 0 });
  insertServer(stack, { machineId: 'm-xss', hostname: xss, hoster: xss, serverName: 'Billing zero', cost: 12.5, billingPeriod: 0, online: false });
  insertPackages(stack, stack.agents[0].machineId);
  insertMeasurements(stack, stack.agents[2].machineId);
  browser = await launchBrowser();
  operator = await signedInState(browser, stack);
});

after(async () => {
  await browser?.close();
  await stopAll();
});

const agentHost = (index) => stack.agents[index].hostname;

// The charts draw into closed shadow trees; opened on `page` so that a test can read what they drew.
async function openShadowTrees(page) {
  await page.addInitScript(() => {
    const attach = Element.prototype.attachShadow;
    Element.prototype.attachShadow = function attachOpen(options) {
      return attach.call(this, { ...options, mode: 'open' });
    };
  });
}

describe('shell', () => {
  test('sign-in through the identity provider returns to the page asked for, and a 401 signs out', async () => {
    const page = await openPage(browser);
    await page.goto(stack.url('/servers/enroll'));
    await page.waitForURL(/\/login$/);
    await screenshot(page, 'login');
    await signInAtProvider(page);
    await page.waitForURL((url) => url.pathname === '/servers/enroll');
    await page.locator('[data-test=enroll-command]').waitFor();

    // An access token the server no longer accepts: the next API call signs out.
    await page.evaluate(() => localStorage.setItem('/orlane/api/access-token', 'revoked-token'));
    await page.locator('a[href="/servers/overview"]').first().click();
    await page.waitForURL(/\/login$/);
    assert.equal(await page.evaluate(() => localStorage.getItem('/orlane/api/access-token')), null);

    // Signing in again (the provider remembers the session) lands on the page that was open.
    await page.locator('[data-test=login-button]').click();
    await page.waitForURL((url) => url.pathname === '/servers/overview');
    await page.locator('[data-test=server-entry]').first().waitFor();
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('an unknown path shows the servers overview', async () => {
    const page = await openSignedIn(browser, stack, operator);
    await page.goto(stack.url('/no/such/page'));
    await page.waitForURL((url) => url.pathname === '/servers/overview');
    await page.locator('[data-test=server-entry]').first().waitFor();
    await page.context().close();
  });

  test('every page loads its script and template without a script error', async () => {
    const page = await openSignedIn(browser, stack, operator);
    const pages = {
      '/servers/enroll': 'enrollmentData',
      '/packages/overview': 'packagesOverviewData',
      '/packages/updates': 'updatesData',
      '/packages/logs': 'logsData',
      '/services/overview': 'servicesOverviewData',
      '/firewall/overview': 'firewallOverviewData',
      '/firewall/global': 'firewallGlobalData',
      '/servers/overview': 'serversOverviewData',
    };
    for (const [path, component] of Object.entries(pages)) {
      await page.locator(`a[href="${path}"]`).first().click();
      await page.waitForURL((url) => url.pathname === path);
      await page.locator(`#app [x-data="${component}"]`).waitFor();
      // The menu follows: the area and the page are highlighted.
      await page.locator(`.page-tabs li.is--active a[href="${path}"]`).waitFor();
      await page.locator(`.area-tabs li.is--active a[href="/${path.split('/')[1]}/overview"]`).waitFor();
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('German browsers get German texts, others English', async () => {
    for (const [locale, logout, tab] of [['de-AT', 'Abmelden', 'Speicher'], ['fr-FR', 'Logout', 'Storage']]) {
      const page = await openSignedIn(browser, stack, operator, '/servers/overview', { locale });
      await page.locator('[data-test=menu-logout]').filter({ hasText: logout }).waitFor();
      await page.locator('[data-test=tab-storage]').filter({ hasText: tab }).waitFor();
      await screenshot(page, `servers-overview-${locale}`);
      await page.context().close();
    }
  });
});

describe('headers', () => {
  // The answer's status and header fields for a request with `authorization` (none when undefined).
  async function answer(path, authorization) {
    const response = await fetch(stack.url(path), { headers: authorization ? { Authorization: authorization } : {} });
    return { status: response.status, headers: response.headers, body: await response.text() };
  }
  const bearer = () => `Bearer ${accessToken(operator)}`;
  // The status and header fields of the answer to `request`, sent as it is on a connection of
  // its own (for requests fetch() will not send).
  function rawAnswer(request) {
    const { hostname, port } = new URL(stack.url('/'));
    return new Promise((resolve) => {
      let text = '';
      const socket = net.connect(Number(port), hostname, () => socket.write(request));
      socket.setEncoding('latin1');
      socket.on('data', (chunk) => { text += chunk; });
      // A refused request may be reset after its answer arrived: what came is the answer.
      socket.on('error', () => {});
      socket.on('close', () => {
        const [statusLine, ...fields] = text.slice(0, text.indexOf('\r\n\r\n')).split('\r\n');
        const headers = new Headers(fields.map((field) => [field.slice(0, field.indexOf(':')), field.slice(field.indexOf(':') + 1).trim()]));
        resolve({ status: Number(statusLine.split(' ')[1]), headers });
      });
    });
  }

  test('the page, static files and API answers tell the browser how to treat them', async () => {
    const page = await answer('/servers/overview');
    const policy = page.headers.get('content-security-policy');
    const nonce = policy.match(/script-src 'self' 'nonce-([A-Za-z0-9+/]{22}==)' 'unsafe-eval';/)?.[1];
    assert.ok(nonce, policy);
    assert.equal(page.body.match(/<script nonce="([^"]+)"/)?.[1], nonce, 'the configuration runs with the nonce');
    for (const directive of ["default-src 'self'", "object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'",
      `connect-src 'self' https://${stack.idp.domain};`]) {
      assert.ok(policy.includes(directive), `${directive} in ${policy}`);
    }
    assert.equal(page.headers.get('x-frame-options'), 'DENY');
    assert.equal(page.headers.get('referrer-policy'), 'same-origin');

    const file = await answer('/static/index.js');
    assert.equal(file.status, 200);
    assert.equal(file.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(file.headers.get('x-frame-options'), 'DENY');
    assert.match(file.headers.get('content-security-policy'), /^default-src 'none';.*frame-ancestors 'none'$/);

    for (const [path, authorization, status] of [
      ['/api/management/server', bearer(), 200],
      ['/api/settings/registrationkey', bearer(), 200],
      ['/api/settings/registrationkey', undefined, 401],
      ['/api/management/server/no-such-server', bearer(), 404],
      ['/api/no/such/route', undefined, 404],
    ]) {
      const api = await answer(path, authorization);
      assert.equal(api.status, status, path);
      assert.equal(api.headers.get('cache-control'), 'no-store', `${path} ${status}`);
      assert.equal(api.headers.get('x-content-type-options'), 'nosniff', `${path} ${status}`);
    }
    // The server's own answers, given before any route or in place of a failed one.
    for (const [request, status] of [
      ['POST /api/server/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n', 413],
      [`GET /api/management/server HTTP/1.1\r\nHost: x\r\nX-Bulk: ${'a'.repeat(70 * 1024)}\r\n\r\n`, 431],
      ['GET /api/bad%zz HTTP/1.1\r\nHost: x\r\n\r\n', 400],
      ['GET /api//management/server HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n', 301],
    ]) {
      const raw = await rawAnswer(request);
      const name = `${request.slice(0, request.indexOf('\r\n'))} ${status}`;
      assert.equal(raw.status, status, name);
      assert.equal(raw.headers.get('cache-control'), 'no-store', name);
      assert.equal(raw.headers.get('x-content-type-options'), 'nosniff', name);
    }
  });

  test('the page runs under its policy: a script put into it without the nonce is blocked and reported', async () => {
    const page = await openSignedIn(browser, stack, operator);
    await page.locator('[data-test=server-entry]').first().waitFor();
    assert.deepEqual(page.problems, []);
    await page.evaluate(() => {
      const script = document.createElement('script');
      script.textContent = 'window.__injected = 1';
      document.body.append(script);
    });
    await until(async () => page.problems.length > 0, 'the report of the blocked script');
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.match(page.problems[0], /^policy violation: script-src-elem blocked inline/);
    await page.context().close();
  });
});

describe('API description', () => {
  test('the description is served as a file and shown by its page, linked from the menu, under a policy of its own', async () => {
    const documentText = readFileSync(new URL('../../docs/openapi.yaml', import.meta.url), 'utf8');
    const file = await fetch(stack.url('/docs/api/openapi.yaml'));
    assert.equal(file.status, 200);
    assert.equal(file.headers.get('content-type'), 'application/yaml');
    assert.equal(file.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(await file.text(), documentText);
    const operations = [...documentText.matchAll(/^    (get|put|post|delete):$/gm)].length;
    assert.ok(operations > 50, `${operations} operations`);

    const app = await openSignedIn(browser, stack, operator);
    await app.locator('[data-test=menu-api]').click();
    await app.waitForURL((url) => url.pathname === '/docs/api');
    await app.context().close();

    const page = await openPage(browser);
    const answer = await page.goto(stack.url('/docs/api'));
    const policy = answer.headers()['content-security-policy'];
    // Scripts of the server only: no inline script, no nonce, no evaluation.
    assert.match(policy, /(^|; )script-src 'self';/);
    for (const directive of ["default-src 'none'", "connect-src 'self'", "object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'"]) {
      assert.ok(policy.includes(directive), `${directive} in ${policy}`);
    }
    assert.equal(answer.headers()['x-frame-options'], 'DENY');
    await page.locator('.opblock').first().waitFor();
    assert.equal(await page.locator('.opblock').count(), operations);

    // "Try it out" calls the API from the page: without a token the server refuses it.
    const list = page.locator('#operations-servers-getServerList');
    await list.locator('.opblock-summary-control').click();
    await list.locator('.try-out__btn').click();
    await list.locator('.execute').click();
    await list.locator('.live-responses-table tr.response .response-col_status').first().waitFor();
    assert.match(await list.locator('.live-responses-table tr.response .response-col_status').first().innerText(), /^401/);
    await screenshot(page, 'api-docs');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('servers', () => {
  test('server list with costs, details in four tabs and billing details', async () => {
    const page = await openSignedIn(browser, stack, operator);
    const entries = page.locator('[data-test=server-entry]');
    await entries.first().waitFor();
    assert.equal(await entries.count(), 5);
    // 30 € every 3 months: 10 € a month; the server with a billing period of 0 adds nothing.
    assert.equal(await page.locator('[data-test=total-monthly]').textContent(), '10.00 €');
    assert.equal(await page.locator('[data-test=total-yearly]').textContent(), '120.00 €');

    await entries.filter({ hasText: agentHost(0) }).click();
    await page.locator('[data-test=details-hostname]').filter({ hasText: agentHost(0) }).waitFor();
    assert.match(await page.locator('[data-test=uptime]').textContent(), /Up for 5h 03min 07s/);
    await page.locator('[data-test=tab-cpu]').click();
    assert.equal(await page.locator('[data-test=ram]').textContent(), '8.00GB');
    await page.getByText('Core 1').waitFor();
    await page.getByText('3.35 GHz', { exact: true }).waitFor();
    await page.locator('[data-test=tab-storage]').click();
    await page.locator('[data-test=partition]').getByText('1.00 GB').waitFor();
    await page.locator('[data-test=tab-network]').click();
    await page.locator('[data-test=interface]').getByText('203.0.113.7').waitFor();
    await page.locator('[data-test=tab-monitoring]').click();

    await page.locator('[data-test=edit-billing]').click();
    await page.locator('[data-test=billing-cost]').fill('24');
    await page.locator('[data-test=billing-period]').fill('12');
    await page.locator('[data-test=billing-save]').click();
    await page.locator('[data-test=billing-dialog]:not(.is-active)').waitFor({ state: 'attached' });
    await page.locator('[data-test=total-monthly]').filter({ hasText: '2.00 €' }).waitFor();
    assert.equal(stack.sql(`select cost || ' ' || billing_period from servers where machine_id = '${stack.agents[0].machineId}'`), '24 12');

    const search = page.getByPlaceholder('Just type to filter…');
    await search.fill('no server has this');
    await page.locator('[data-test=servers-empty]').waitFor();
    assert.equal(await page.locator('[data-test=server-costs]').count(), 0);
    await search.fill('');
    await entries.filter({ hasText: agentHost(0) }).click();
    await page.locator('[data-test=details-hostname]').filter({ hasText: agentHost(0) }).waitFor();
    await screenshot(page, 'server-details');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('the server list is asked for again with the tag of the one held and kept while nothing changed', async () => {
    const page = await openSignedIn(browser, stack, operator);
    await page.locator('[data-test=server-entry]').first().waitFor();
    const lists = [];
    page.on('response', (response) => {
      if (new URL(response.url()).pathname === '/api/management/server') lists.push(response);
    });
    // The overview's own list and two more reads through the same module, with one change between.
    const outcome = await page.evaluate(async () => {
      const { getServers } = await import('/static/js/ui/servers.js');
      const first = await getServers();
      const again = await getServers();
      return { count: first.length, same: first === again };
    });
    assert.deepEqual(outcome, { count: 5, same: true });
    assert.deepEqual(lists.map((response) => response.status()), [304, 304]);
    for (const response of lists) {
      const request = await response.request().allHeaders();
      assert.equal(request['if-none-match'], await response.headerValue('etag'));
      assert.match(request['accept-encoding'], /gzip/);
      assert.equal(await response.headerValue('vary'), 'Accept-Encoding');
    }

    const machineId = stack.agents[0].machineId;
    const name = stack.sql(`select server_name from servers where machine_id = '${machineId}'`);
    stack.sql(`update servers set server_name = 'renamed' where machine_id = '${machineId}'`);
    const renamed = await page.evaluate(async () => {
      const { getServers } = await import('/static/js/ui/servers.js');
      return (await getServers()).map((server) => server.serverName);
    });
    assert.ok(renamed.includes('renamed'), renamed.join());
    assert.equal(lists.at(-1).status(), 200);
    assert.notEqual(await lists.at(-1).headerValue('etag'), await lists[0].headerValue('etag'));
    stack.sql(`update servers set server_name = '${name.replaceAll("'", "''")}' where machine_id = '${machineId}'`);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('reboot asks first, reaches the agent and reports it', async () => {
    const page = await openSignedIn(browser, stack, operator);
    await page.locator('[data-test=server-entry]').filter({ hasText: agentHost(1) }).click();
    await page.locator('[data-test=details-hostname]').filter({ hasText: agentHost(1) }).waitFor();
    await page.locator('[data-test=reboot]').click();
    const dialog = page.locator('.orlane-dialog');
    await dialog.getByText(`Do you really want to reboot the server ${agentHost(1)}?`).waitFor();
    await dialog.locator('.dialog-approve').click();
    await page.locator('.orlane-dialog').getByText('Reboot sent').waitFor();
    await page.locator('.orlane-dialog .dialog-close').click();
    assert.equal(stack.sql(`select is_online from servers where machine_id = '${stack.agents[1].machineId}'`), 'f');
    await page.context().close();
  });

  test('enrolment page shows the registration key and follows the hoster field', async () => {
    const page = await openSignedIn(browser, stack, operator, '/servers/enroll');
    const command = page.locator('[data-test=enroll-command]');
    await command.filter({ hasText: Stack.registrationKey }).waitFor();
    await page.locator('[data-test=enroll-hoster]').fill('My DC');
    assert.equal(
      await command.textContent(),
      `sudo quillet-agent enroll --hoster 'My DC' --orlane-server ${stack.origin} --registration-key ${Stack.registrationKey}`,
    );
    await page.locator('[data-test=enroll-version]').selectOption('resolute');
    assert.match(await page.locator('[data-test=install-script]').textContent(), /debian resolute main/);
    await screenshot(page, 'enroll');
    await page.context().close();

    // A repository address with a space, a command substitution and a quote stays one word for the shell.
    const hostile = "https://repository.invalid/a b$(touch /tmp/owned)'x";
    const hostilePage = await openPage(browser, { storageState: operator });
    await hostilePage.route((url) => url.pathname === '/servers/enroll', async (route) => {
      const response = await route.fetch();
      const body = (await response.text()).replace('repositoryUrl: "https://repository.invalid"', `repositoryUrl: ${JSON.stringify(hostile)}`);
      await route.fulfill({ response, body });
    });
    await hostilePage.goto(stack.url('/servers/enroll'));
    const repository = "https://repository.invalid/a b$(touch /tmp/owned)'\\''x/api/packages/server/debian";
    assert.deepEqual((await hostilePage.locator('[data-test=install-script]').textContent()).split('\n'), [
      'sudo mkdir -p /etc/apt/keyrings',
      `sudo curl '${repository}/repository.key' -o /etc/apt/keyrings/forgejo-server.asc`,
      `echo 'deb [signed-by=/etc/apt/keyrings/forgejo-server.asc] ${repository} noble main' | sudo tee -a /etc/apt/sources.list.d/forgejo.list`,
      'sudo apt update',
      'sudo apt install -y quillet-agent',
    ]);
    await hostilePage.context().close();
  });

  test('without a package repository the enrolment page says the setting is missing instead of showing an address', async () => {
    for (const [locale, notice] of [['en-GB', 'Package repository not configured'], ['de-DE', 'Paketquelle nicht eingerichtet']]) {
      const page = await openPage(browser, { storageState: operator, locale });
      // The page as the server renders it while QUILLET_REPOSITORY_URL is unset.
      await page.route((url) => url.pathname === '/servers/enroll', async (route) => {
        const response = await route.fetch();
        const body = (await response.text()).replace('repositoryUrl: "https://repository.invalid"', 'repositoryUrl: ""');
        await route.fulfill({ response, body });
      });
      await page.goto(stack.url('/servers/enroll'));
      await page.locator('[data-test=repository-missing]').filter({ hasText: notice }).waitFor();
      await page.locator('[data-test=repository-missing]').getByText('QUILLET_REPOSITORY_URL').waitFor();
      // The enrol command does not need the repository.
      await page.locator('[data-test=enroll-command]').filter({ hasText: Stack.registrationKey }).waitFor();
      assert.equal(await page.locator('[data-test=install-script]').count(), 0);
      assert.doesNotMatch(await page.locator('#app').textContent(), /example\.org|\/api\/packages\/server\/debian/);
      await screenshot(page, `enroll-without-repository-${locale}`);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  });

  test('a host name with markup is shown as text in the list, the details and dialogs', async () => {
    const page = await openSignedIn(browser, stack, operator);
    const entry = page.locator('[data-test=server-entry]').filter({ hasText: xss });
    await entry.click();
    await page.locator('[data-test=details-hostname]').filter({ hasText: xss }).waitFor();
    await page.getByText(`Hosted at ${xss}`).first().waitFor();
    await page.locator('[data-test=remove]').click();
    const dialog = page.locator('.orlane-dialog');
    await dialog.getByText(`Do you really want to remove the server ${xss}?`, { exact: false }).waitFor();
    assert.equal(await dialog.locator('img').count(), 0);
    await dialog.locator('.dialog-decline').click();
    await screenshot(page, 'escaping');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator('#app img[src=x]').count(), 0);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('servers: what a new operator sees', () => {
  const english = { locale: 'en-GB', texts: { online: 'online', offline: 'offline', upFor: 'Up for 1d 1h 01min 01s', installScript: 'Install script', enroll: 'Enroll', copied: 'Copied' } };
  const german = { locale: 'de-DE', texts: { online: 'erreichbar', offline: 'nicht erreichbar', upFor: 'Läuft seit 1T 1h 01min 01s', installScript: 'Installationsskript', enroll: 'Registrierung', copied: 'Kopiert' } };
  const wide = { width: 1400, height: 1000 };
  const phone = { width: 390, height: 844 };
  const medium = { width: 800, height: 1000 };
  // Every point of the pages in both languages, on a wide window and on a phone.
  const everyLayout = [[english, wide], [german, wide], [english, phone], [german, phone]];
  const named = (language, viewport) => `${language.locale}-${viewport.width}x${viewport.height}`;

  before(() => {
    // A server with one alert of every kind, at known times: a processor alert with the newest
    // measurement, a memory alert an hour ago, a partition two and a drive three hours ago.
    insertServer(stack, { machineId: 'm-alerts', hostname: 'alerting-server', online: false, uptime: 90061 });
    insertMeasurements(stack, 'm-alerts');
    stack.sql(`
      insert into block_devices (server_id, name, capacity, warning_temperature, critical_temperature)
        values ('m-alerts', 'sda', ${1024 ** 4}, 45000, 55000);
      insert into block_device_data_point (device, temperature, power_on_time, power_cycle_count, data_point_id,
                                           timestamp)
        select 'sda', 48000, 26305, 12, id, timestamp from data_point where server_id = 'm-alerts';
      insert into alerts (timestamp, measurement, value, server_id, severity, identifier) values
        (now() - interval '1 hour', 'ram', 93, 'm-alerts', 'critical', null),
        (now() - interval '2 hours', 'disk', 80, 'm-alerts', 'warning', '/dev/sda1'),
        (now() - interval '3 hours', 'block_device', 48, 'm-alerts', 'warning', 'sda'),
        (now() - interval '8 days', 'ram', 99, 'm-alerts', 'critical', null);
    `);
  });

  // How `selector` lies in the window once scrolled to: fully inside it across, and reached by a
  // click at its centre (nothing drawn over it).
  const placementOf = (page, selector) => page.evaluate((s) => {
    const element = document.querySelector(s);
    element.scrollIntoView({ block: 'center', inline: 'nearest' });
    const box = element.getBoundingClientRect();
    return {
      across: box.left >= 0 && box.right <= window.innerWidth,
      reached: element.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)),
    };
  }, selector);
  // Whether the page is wider than the window (content cut off or scrolled sideways).
  const overflowsWindow = (page) => page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);

  const showServer = async (page, hostname) => {
    await page.locator('[data-test=server-entry]').filter({ hasText: hostname }).click();
    await page.locator('[data-test=details-hostname]').filter({ hasText: hostname }).waitFor();
  };

  for (const [language, viewport] of everyLayout) {
    test(`the server list marks servers online or offline and its search ignores case (${named(language, viewport)})`, async () => {
      const page = await openSignedIn(browser, stack, operator, '/servers/overview', { locale: language.locale, viewport });
      const entries = page.locator('[data-test=server-entry]');
      await entries.first().waitFor();
      for (const [machineId, hostname] of [[stack.agents[0].machineId, agentHost(0)], ['m-xss', xss]]) {
        const online = stack.sql(`select is_online from servers where machine_id = '${machineId}'`) === 't';
        const state = entries.filter({ hasText: hostname }).locator('[data-test=server-state]');
        assert.equal(await state.textContent(), online ? language.texts.online : language.texts.offline, hostname);
      }
      await page.locator('#server-search').fill(agentHost(0).toUpperCase());
      await page.waitForFunction(() => document.querySelectorAll('[data-test=server-entry]').length === 1);
      assert.equal(await entries.locator('.server-hostname').textContent(), agentHost(0));
      assert.deepEqual(await placementOf(page, '[data-test=server-state]'), { across: true, reached: true });
      assert.equal(await overflowsWindow(page), false);
      await page.screenshot({ path: `${screenshotDir}/servers-overview-search-${named(language, viewport)}.png` });
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });

    test(`the enrolment page names its code blocks and copies each command (${named(language, viewport)})`, async () => {
      const page = await openSignedIn(browser, stack, operator, '/servers/enroll', { locale: language.locale, viewport });
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stack.origin });
      await page.locator('[data-test=enroll-command]').filter({ hasText: Stack.registrationKey }).waitFor();
      for (const [block, copy, code, heading] of [
        ['install-block', 'copy-install-script', 'install-script', language.texts.installScript],
        ['enroll-block', 'copy-enroll-command', 'enroll-command', language.texts.enroll],
      ]) {
        const header = page.locator(`[data-test=${block}] header`);
        assert.equal((await header.locator('span').first().textContent()).trim(), heading);
        assert.deepEqual(await placementOf(page, `[data-test=${copy}]`), { across: true, reached: true }, copy);
        await page.locator(`[data-test=${copy}]`).click();
        await header.getByText(language.texts.copied).waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), await page.locator(`[data-test=${code}]`).textContent(), copy);
      }
      assert.equal(await overflowsWindow(page), false);
      await page.screenshot({ path: `${screenshotDir}/enroll-${named(language, viewport)}.png`, fullPage: true });
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }

  // The alert list also at a medium window, where German words are the widest.
  for (const [language, viewport] of [...everyLayout, [english, medium], [german, medium]]) {
    test(`the server details list the alerts of the last 7 days with the limits they crossed, newest first (${named(language, viewport)})`, async () => {
      const page = await openSignedIn(browser, stack, operator, '/servers/overview', { locale: language.locale, viewport });
      await showServer(page, 'alerting-server');
      const rows = page.locator('[data-test=alert]');
      await page.waitForFunction(() => document.querySelectorAll('[data-test=alert]').length === 4);
      const shown = await rows.evaluateAll((all) => all.map((row) => [
        row.querySelector('[data-test=alert-severity]').textContent,
        row.querySelector('[data-test=alert-kind]').textContent,
        row.querySelector('[data-test=alert-value]').textContent,
        row.querySelector('[data-test=alert-limit]').textContent,
        row.className,
      ]));
      const german = language.locale === 'de-DE';
      assert.deepEqual(shown, [
        [german ? 'Kritisch' : 'Critical', german ? 'Prozessor (Tagesmittel)' : 'CPU (1-day average)', '97.5 %', '90.0 %', 'alert-critical'],
        [german ? 'Kritisch' : 'Critical', german ? 'Arbeitsspeicher' : 'Memory', '93.0 %', '90.0 %', 'alert-critical'],
        [german ? 'Warnung' : 'Warning', 'Partition /dev/sda1', '80.0 %', '75.0 %', 'alert-warning'],
        [german ? 'Warnung' : 'Warning', german ? 'Laufwerkstemperatur sda' : 'Drive temperature sda', '48.0 °C', '45.0 °C', 'alert-warning'],
      ]);
      // Critical red, warnings yellow.
      const colours = await rows.locator('[data-test=alert-severity]').evaluateAll((tags) => tags.map((tag) => getComputedStyle(tag).backgroundColor));
      assert.notEqual(colours[0], colours[2]);
      assert.equal(colours[0], colours[1]);
      assert.equal(colours[2], colours[3]);
      assert.equal(await page.locator('[data-test=uptime]').textContent(), language.texts.upFor);
      assert.deepEqual(await placementOf(page, '[data-test=alerts] .table-container'), { across: true, reached: true });
      // Value and limit show without scrolling the list sideways, also on a phone.
      assert.equal(await page.evaluate(() => [...document.querySelectorAll('[data-test=alert-limit]')].every((cell) => {
        const right = cell.getBoundingClientRect().right;
        return right <= cell.closest('.table-container').getBoundingClientRect().right + 0.5 && right <= window.innerWidth;
      })), true);
      assert.equal(await overflowsWindow(page), false);
      await page.screenshot({ path: `${screenshotDir}/server-details-alerts-${named(language, viewport)}.png` });

      await page.locator('[data-test=tab-cpu]').click();
      await page.locator('[data-test=cpu-and-ram]').getByText('3.35 GHz', { exact: true }).waitFor();
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }

  test('the alert list loads apart from the charts, shows that it loads and says when it failed', async () => {
    const alertsOf = (page) => page.locator('[data-test=alerts]');
    // A failing processor series, or a failing alert route of the charts, leaves every alert listed.
    let page = await openPage(browser, { storageState: operator });
    await page.route((url) => url.pathname === '/api/analytics/m-alerts/cpu', (route) => route.fulfill({ status: 500, json: {} }));
    await page.route('**/api/analytics/m-alerts/memory/alerts', (route) => route.fulfill({ status: 500, json: {} }));
    await page.goto(stack.url('/servers/overview'));
    await showServer(page, 'alerting-server');
    await page.waitForFunction(() => document.querySelectorAll('[data-test=alert]').length === 4);
    assert.equal(await alertsOf(page).locator('[data-test=alerts-failed], [data-test=alerts-empty]').count(), 0);
    await page.context().close();

    // While the list has not been answered it shows a loader, not "no alerts"; once the read
    // fails, it says so.
    for (const [locale, failed] of [['en-GB', 'Alerts could not be loaded.'], ['de-DE', 'Warnmeldungen konnten nicht geladen werden.']]) {
      page = await openPage(browser, { storageState: operator, locale });
      let answer;
      const answered = new Promise((resolve) => { answer = resolve; });
      await page.route('**/api/management/server/m-alerts/alerts/recent*', async (route) => {
        await answered;
        await route.fulfill({ status: 500, json: {} });
      });
      await page.goto(stack.url('/servers/overview'));
      await showServer(page, 'alerting-server');
      await alertsOf(page).locator('[data-test=alerts-loading]').waitFor();
      assert.equal(await alertsOf(page).locator('[data-test=alerts-empty], [data-test=alert]').count(), 0);
      answer();
      await alertsOf(page).locator('[data-test=alerts-failed]').filter({ hasText: failed }).waitFor();
      assert.equal(await alertsOf(page).locator('[data-test=alerts-empty], [data-test=alerts-loading]').count(), 0);
      await page.context().close();
    }
  });

  test('a week of alerts lists the newest 50 and more on request, and says when even more exist', async () => {
    // The week's alerts of the server: the stored four and many processor alerts of the last hours.
    const count = 800;
    stack.sql(`insert into alerts ("timestamp", measurement, value, server_id, severity, identifier)
      select now() - make_interval(mins => 240 + i), 'cpu', 80 + i % 10, 'm-alerts', 'warning', null
      from generate_series(1, ${count}) i`);
    try {
      const page = await openPage(browser, { storageState: operator, locale: 'de-DE' });
      const limits = [];
      page.on('request', (request) => {
        const url = new URL(request.url());
        if (url.pathname === '/api/management/server/m-alerts/alerts/recent') limits.push(url.searchParams.get('limit'));
      });
      await page.goto(stack.url('/servers/overview'));
      await showServer(page, 'alerting-server');
      const rows = page.locator('[data-test=alert]');
      const showAll = page.locator('[data-test=alerts-show-all]');
      await showAll.filter({ hasText: `Alle anzeigen (${count + 4})` }).waitFor();
      assert.equal(await rows.count(), 50);
      assert.deepEqual(limits, ['50']);
      // The newest first: the stored four of the last three hours come before the processor alerts.
      const values = await rows.locator('[data-test=alert-value]').allTextContents();
      assert.deepEqual(values.slice(4, 7), ['81.0 %', '82.0 %', '83.0 %']);
      await showAll.click();
      await page.waitForFunction(() => document.querySelectorAll('[data-test=alert]').length === 500);
      assert.deepEqual(limits, ['50', '500']);
      assert.equal(await showAll.isVisible(), false);
      const more = page.locator('[data-test=alerts-more]');
      assert.equal(await more.textContent(), `Die neuesten 500 von ${count + 4} Warnmeldungen werden gezeigt.`);
      for (const viewport of [{ width: 1400, height: 1000 }, { width: 390, height: 844 }]) {
        await page.setViewportSize(viewport);
        await more.scrollIntoViewIfNeeded();
        const box = await more.boundingBox();
        assert.ok(box && box.x >= 0 && box.x + box.width <= viewport.width, `the note fits across at ${viewport.width}: ${JSON.stringify(box)}`);
        await page.screenshot({ path: `${screenshotDir}/server-details-more-alerts-${viewport.width}.png` });
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
    } finally {
      stack.sql(`delete from alerts where server_id = 'm-alerts' and measurement = 'cpu' and value between 80 and 89.5 and severity = 'warning'`);
    }
  });

  test('the enrol command names the public address when one is set, else the address of the page', async () => {
    for (const [publicUrl, address] of [['https://fleet.example.org', 'https://fleet.example.org'], [null, stack.origin]]) {
      const page = await openPage(browser, { storageState: operator });
      await page.route('**/api/management/enrollment', (route) => route.fulfill({ json: { publicUrl } }));
      await page.goto(stack.url('/servers/enroll'));
      const command = page.locator('[data-test=enroll-command]');
      await command.filter({ hasText: Stack.registrationKey }).waitFor();
      assert.equal(await command.textContent(),
        `sudo quillet-agent enroll --hoster Local --orlane-server ${address} --registration-key ${Stack.registrationKey}`);
      await page.context().close();
    }
  });

  for (const language of [english, german]) {
    for (const viewport of [wide, medium, phone]) {
      test(`menu, server list, details with their tabs and the enrolment page fit the window (${named(language, viewport)})`, async () => {
        const page = await openSignedIn(browser, stack, operator, '/servers/overview', { locale: language.locale, viewport });
        await showServer(page, 'alerting-server');
        await page.waitForFunction(() => document.querySelectorAll('[data-test=alert]').length > 0);
        const reachable = [
          '[data-test=menu-pavilo-login]', '[data-test=menu-logout]', '.area-tabs a[href="/firewall/overview"]',
          '.page-tabs a[href="/servers/enroll"]', '#server-search', '[data-test=server-entry]', '[data-test=details-hostname]',
          '[data-test=remove]', '[data-test=tab-monitoring]', '[data-test=tab-network]', '[data-test=chart-cpu]',
        ];
        for (const selector of reachable) {
          assert.deepEqual(await placementOf(page, selector), { across: true, reached: true }, selector);
        }
        assert.equal(await overflowsWindow(page), false);
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.screenshot({ path: `${screenshotDir}/servers-overview-${named(language, viewport)}.png` });
        for (const tab of ['cpu', 'storage', 'network']) {
          await page.locator(`[data-test=tab-${tab}]`).click();
          await page.locator({ cpu: '[data-test=cpu-and-ram]', storage: '[data-test=storage]', network: '[data-test=network]' }[tab]).waitFor();
          assert.equal(await overflowsWindow(page), false, tab);
          await page.screenshot({ path: `${screenshotDir}/server-details-${tab}-${named(language, viewport)}.png`, fullPage: true });
        }
        await page.locator('.page-tabs a[href="/servers/enroll"]').click();
        await page.locator('[data-test=enroll-command]').filter({ hasText: Stack.registrationKey }).waitFor();
        for (const selector of ['[data-test=enroll-version]', '[data-test=install-script]', '[data-test=enroll-hoster]', '[data-test=enroll-command]']) {
          assert.deepEqual(await placementOf(page, selector), { across: true, reached: true }, selector);
        }
        assert.equal(await overflowsWindow(page), false);
        assert.deepEqual(page.problems, []);
        await page.context().close();
      });
    }
  }
});

describe('mail', () => {
  test("the update mail's Open updates link opens the package page with the server's updates marked", async () => {
    const agent = stack.agents[3];
    // A package refresh of the agent (an empty transaction) finds its updates and mails them.
    await callApi(stack, operator, 'PUT', `/api/management/server/${agent.machineId}/package/transaction`, {});
    let mail;
    await until(async () => {
      mail = (await stack.mails()).find((m) => m.headers.subject === `Pending updates for server ${agent.hostname}`);
      return mail !== undefined;
    }, 'the update mail');
    const link = mail.html.match(/href="([^"]+)"[^>]*>\s*Open updates/)?.[1]?.replaceAll('&amp;', '&');
    assert.ok(link?.startsWith(`${stack.origin}/`), link);
    const updates = stack.sql(`select string_agg(name, ',' order by name) from packages
      where server_id = '${agent.machineId}' and has_update`).split(',');
    assert.ok(updates.length > 0 && updates[0] !== '');

    const page = await openPage(browser, { storageState: operator });
    await page.goto(link);
    await page.waitForURL((url) => url.pathname === '/packages/overview');
    await page.locator('[data-test=page-hostname]').filter({ hasText: agent.hostname }).waitFor();
    await page.locator('[data-test=count-update]').filter({ hasText: new RegExp(`^${updates.length}$`) }).waitFor();
    for (const name of updates) await page.locator(`[data-package="${name}"] [data-test=marked-update]`).waitFor();
    await screenshot(page, 'mail-link');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('escaping', () => {
  test('markup from agents and operators shows as text in the lists, the log, the chart tooltip and the rules', async () => {
    stack.sql(`
      update operating_systems set name = 'Ubuntu {hoster}' where server_id = 'm-xss';
      insert into packages (name, installed_version, most_recent_version, has_update, is_auto_installed, is_installed,
                            summary, source, architecture, server_id)
      values ('${xss}', '1', '2', true, false, true, '${xss}', '${xss}', 'amd64', 'm-xss'),
             ('${xss}-available', null, '2', false, false, false, '${xss}', 'noble', 'amd64', 'm-xss');
      insert into log_entries (timestamp, message, server_id) values (now(), 'Setting up ${xss} ...', 'm-xss');
      insert into global_ufw_rules ("to", "from", action, protocol) values ('22', '${xss}-global', 'allow', 'tcp');
    `);
    insertMeasurements(stack, 'm-xss');
    stack.sql(`update disk_data_point set partition = '${xss}' where data_point_id like 'm-xss-%'`);
    const page = await openPage(browser, { storageState: operator });
    await openShadowTrees(page);
    await page.goto(stack.url('/servers/overview'));
    await page.locator('[data-test=server-entry]').filter({ hasText: xss }).click();
    // Placeholders inside values stay as they are.
    await page.getByText(`Ubuntu {hoster} hosted at ${xss}`, { exact: true }).waitFor();
    const disk = page.locator('[data-test=chart-disk]');
    await page.waitForFunction(() => document.querySelector('[data-test=chart-disk]')?.drawn);
    await disk.scrollIntoViewIfNeeded();
    const box = await disk.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await disk.getByText(xss).waitFor();
    await screenshot(page, 'escaping-chart-tooltip');

    for (const [target, table] of [
      ['/packages/overview?server=m-xss', '[data-test=installed-table]'],
      ['/packages/logs?server=m-xss', '[data-test=log-table]'],
      ['/firewall/global', '[data-test=rule-table]'],
    ]) {
      await page.goto(stack.url(target));
      await page.locator(table).getByText(xss).first().waitFor();
      assert.equal(await page.locator('#app img').count(), 0, target);
    }
    await page.locator('[data-test=rule-row]').filter({ hasText: `${xss}-global` }).locator('[data-test=toggle-rule]').click();
    await page.locator('[data-test=apply-rules]').click();
    await page.locator('.orlane-dialog [data-test=changes-table]').getByText(`${xss}-global`).waitFor();
    await page.locator('.orlane-dialog .dialog-decline').click();
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('monitoring', () => {
  test('server details draw the charts with the alert lines at the points that raised them', async () => {
    const page = await openSignedIn(browser, stack, operator);
    // Beside the real alert come three that belong to no point of the chart: a day before its
    // points, a day after them, and one whose time cannot be read.
    await page.route('**/api/analytics/*/cpu/alerts', async (route) => {
      const response = await route.fetch();
      const alerts = (await response.json()) ?? [];
      const day = 24 * 3600 * 1000;
      const at = (alert, shift) => ({ ...alert, timestamp: new Date(Date.parse(alert.timestamp) + shift).toISOString() });
      const strays = alerts.flatMap((alert) => [at(alert, -day), at(alert, day), { ...alert, timestamp: 'yesterday' }]);
      await route.fulfill({ response, json: [...alerts, ...strays] });
    });
    await page.locator('[data-test=server-entry]').filter({ hasText: agentHost(2) }).click();
    await page.locator('[data-test=details-hostname]').filter({ hasText: agentHost(2) }).waitFor();
    // The first server of the list shows first; wait for the charts of the one chosen.
    await page.waitForFunction(() => document.querySelector('[data-test=chart-cpu]')?.xCategories.length > 0);
    const chart = await page.evaluate(() => {
      const cpu = document.querySelector('[data-test=chart-cpu]');
      return {
        names: cpu.series.map((s) => s.name),
        points: cpu.xCategories.length,
        alertsAt: (cpu.series[0].markLine?.data ?? []).map((line) => cpu.xCategories[line.xAxis]),
      };
    });
    // The alert came 0.2 s after the newest measurement, in the next second: its line stands there;
    // the strays have none.
    const newest = await page.evaluate(() => document.querySelector('[data-test=chart-cpu]').xCategories.at(-1));
    assert.deepEqual(chart, { names: ['Average', '0', '1'], points: 12, alertsAt: [newest] });
    await screenshot(page, 'server-details');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a fresh server with one measurement shows it as a point on every chart', async () => {
    insertServer(stack, { machineId: 'm-fresh', hostname: 'fresh-server', online: false });
    insertMeasurements(stack, 'm-fresh', 1);
    const page = await openPage(browser, { storageState: operator });
    await openShadowTrees(page);
    await page.goto(stack.url('/servers/overview'));
    await page.locator('[data-test=server-entry]').filter({ hasText: 'fresh-server' }).click();
    await page.locator('[data-test=details-hostname]').filter({ hasText: 'fresh-server' }).waitFor();
    await page.waitForFunction(() => ['cpu', 'memory', 'disk'].every((name) =>
      document.querySelector(`[data-test=chart-${name}]`)?.xCategories.length === 1));
    const drawn = await page.evaluate(async () => {
      const echarts = await import('/static/lib/echarts/echarts.esm.js');
      return Object.fromEntries(['cpu', 'memory', 'disk'].map((name) => {
        const element = document.querySelector(`[data-test=chart-${name}]`);
        const option = echarts.getInstanceByDom(element.shadowRoot.querySelector('.chart')).getOption();
        return [name, option.series.map((series) => ({ values: series.data.length, points: series.showSymbol }))];
      }));
    });
    assert.deepEqual(drawn, {
      cpu: [{ values: 1, points: true }, { values: 1, points: true }, { values: 1, points: true }],
      memory: [{ values: 1, points: true }, { values: 1, points: true }],
      disk: [{ values: 1, points: true }],
    });
    await screenshot(page, 'server-details-one-measurement');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('packages', () => {
  test('installed and available packages with their marks', async () => {
    const agent = stack.agents[0];
    const page = await openSignedIn(browser, stack, operator, `/packages/overview?server=${agent.machineId}&selected=updates`);
    await page.locator('[data-test=page-hostname]').filter({ hasText: agent.hostname }).waitFor();
    // The link from the server details marks exactly the packages with an update.
    await page.locator('[data-package=openssl] [data-test=marked-update]').waitFor();
    assert.equal(await page.locator('[data-test=count-update]').textContent(), '1');
    assert.equal(await page.locator('[data-package=bash] [data-test=marked-update]').isVisible(), false);
    assert.equal(new URL(page.url()).search, `?server=${agent.machineId}`);

    await page.locator('[data-package=bash] [data-test=toggle-removal]').click();
    await page.locator('[data-package=bash] [data-test=marked-removal]').waitFor();
    assert.equal(await page.locator('[data-package=openssl] [data-test=toggle-removal]').isDisabled(), true);

    await page.locator('[data-test=tab-available]').click();
    await page.locator('[data-test=available-search]').fill('htop');
    await page.locator('[data-test=available-table] [data-package=htop]').waitFor();
    await page.locator('[data-package=htop] [data-test=toggle-install]').click();
    assert.equal(await page.locator('[data-test=count-install]').textContent(), '1');

    await page.locator('[data-test=apply-changes]').click();
    const dialog = page.locator('[data-test=transaction-dialog]');
    for (const name of ['htop', 'openssl', 'bash']) await dialog.getByText(name, { exact: true }).waitFor();
    await screenshot(page, 'packages-transaction-dialog');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a transaction removes, updates and installs in that order, and its log shows in order', async () => {
    const agent = stack.agents[3];
    const server = `/api/management/server/${agent.machineId}`;
    const idle = () => stack.sql(`select status = 0 from servers where machine_id = '${agent.machineId}'`) === 't';
    // First the agent's own package list with nothing left to update, and an empty log: the
    // transaction below then leaves a short log that fits the page.
    await callApi(stack, operator, 'PUT', `${server}/package/transaction`, { update: true });
    await until(() => idle() && stack.sql(`select count(*) from packages where server_id = '${agent.machineId}'`) !== '0',
      'the first update of the agent');
    await callApi(stack, operator, 'DELETE', `${server}/log`);
    const installedVersion = stack.sql(`select installed_version from packages where server_id = '${agent.machineId}' and name = 'tmux'`);
    const [toInstall, version] = stack.sql(`select name || '|' || most_recent_version from packages
      where server_id = '${agent.machineId}' and not is_installed order by name limit 1`).split('|');

    const page = await openSignedIn(browser, stack, operator, `/packages/overview?server=${agent.machineId}`);
    await page.locator('[data-test=page-hostname]').filter({ hasText: agent.hostname }).waitFor();
    await page.locator('[data-package=tmux] [data-test=toggle-removal]').click();
    await page.locator('[data-test=tab-available]').click();
    await page.locator('[data-test=available-search]').fill(toInstall);
    await page.locator(`[data-test=available-table] [data-package="${toInstall}"] [data-test=toggle-install]`).click();
    await page.locator('[data-test=apply-changes]').click();
    const dialog = page.locator('[data-test=transaction-dialog]');
    await dialog.getByText('No packages were explicitly marked. The server will be updated completely.').waitFor();
    await dialog.locator('[data-test=apply-transaction]').click();
    await page.locator('.orlane-dialog').getByText('The transaction was started successfully. Please check the logs for details.').waitFor();
    await page.locator('.orlane-dialog .dialog-close').click();
    await page.locator('[data-test=transaction-running]').waitFor();
    assert.equal(await page.locator('[data-test=apply-changes]').isDisabled(), true);

    await page.locator('a[href="/packages/logs"]').click();
    await page.locator('[data-test=side-list] a').filter({ hasText: agent.hostname }).click();
    const reading = ['Reading package lists...', 'Building dependency tree...', 'Reading state information...'];
    const triggers = 'Processing triggers for man-db (2.11.2-2) ...';
    const installLines = [...reading, `Unpacking ${toInstall} (${version}) ...`, `Setting up ${toInstall} (${version}) ...`, triggers];
    // The page polls the log: the installation's last line shows on top once everything ran.
    await page.locator('[data-test=log-entry]').first().filter({ hasText: triggers }).waitFor();
    await until(idle, 'the end of the transaction');
    await page.waitForTimeout(700);
    const shown = (await page.locator('[data-test=log-entry] .log-message').allTextContents()).reverse();
    // Oldest first: the removal, then the update (nothing to upgrade), then the installation.
    assert.deepEqual(shown.slice(0, 8), [...reading, `Removing tmux (${installedVersion}) ...`, triggers, ...reading]);
    assert.match(shown.at(-installLines.length - 1), /^\d+ upgraded, 0 newly installed, 0 to remove and 0 not upgraded\.$/);
    assert.deepEqual(shown.slice(-installLines.length), installLines);
    await screenshot(page, 'transaction-log-in-order');
    assert.equal(stack.sql(`select string_agg(name || '=' || is_installed, ',' order by name) from packages
      where server_id = '${agent.machineId}' and name in ('tmux', '${toInstall}')`),
      [[toInstall, 'true'], ['tmux', 'false']].sort().map(([name, installed]) => `${name}=${installed}`).join(','));
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('updating every idle server and the transaction log it leaves', async () => {
    const agent = stack.agents[0];
    const page = await openSignedIn(browser, stack, operator, '/packages/updates');
    const row = page.locator('[data-test=updates-row]').filter({ hasText: agent.hostname });
    await row.locator('[data-test=update-count]').filter({ hasText: '1' }).waitFor();
    await page.locator('[data-test=update-all]').click();
    const dialog = page.locator('.orlane-dialog');
    await dialog.getByText('Are you sure you want to install the updates on all standby servers?').waitFor();
    await dialog.locator('.dialog-approve').click();
    await dialog.waitFor({ state: 'detached' });
    await screenshot(page, 'updates');

    await page.locator('a[href="/packages/logs"]').click();
    await page.waitForURL((url) => url.pathname === '/packages/logs');
    await page.locator('[data-test=side-list] a').filter({ hasText: agent.hostname }).click();
    await page.locator('[data-test=page-hostname]').filter({ hasText: agent.hostname }).waitFor();
    // The log is polled: the agent's output shows up while the update runs.
    await page.locator('[data-test=log-entry]').first().waitFor();
    assert.equal(new URL(page.url()).search, `?server=${agent.machineId}`);
    await screenshot(page, 'transaction-log');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('packages: search and transactions followed', () => {
  test('the installed search ignores case', async () => {
    const agent = stack.agents[0];
    const page = await openSignedIn(browser, stack, operator, `/packages/overview?server=${agent.machineId}`);
    await page.locator('[data-test=installed-table] [data-package=bash]').waitFor();
    await page.locator('[data-test=installed-search]').fill('OpenSSL');
    await page.locator('[data-package=bash]').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('[data-test=installed-table] [data-package=openssl]').isVisible(), true);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('a running transaction is followed every few seconds until it ends, and its log is one click away', async () => {
    const agent = stack.agents[3];
    const serverPath = `/api/management/server/${agent.machineId}`;
    const logsPath = `/packages/logs?server=${agent.machineId}`;
    const idle = () => stack.sql(`select status = 0 from servers where machine_id = '${agent.machineId}'`) === 't';
    const page = await openPage(browser, { storageState: operator });
    // The page's timers run on a clock the test moves: the page time that passes is known.
    await page.clock.install();
    await page.goto(stack.url(`/packages/overview?server=${agent.machineId}`));
    await page.locator('[data-test=page-hostname]').filter({ hasText: agent.hostname }).waitFor();
    const stateReads = [];
    const installedReads = [];
    page.on('request', (request) => {
      const path = new URL(request.url()).pathname;
      if (request.method() === 'GET' && path === serverPath) stateReads.push(request.url());
      if (request.method() === 'GET' && path === `${serverPath}/package/installed`) installedReads.push(request.url());
    });
    const startTransaction = async () => {
      await page.locator('[data-test=apply-changes]').click();
      await page.locator('[data-test=apply-transaction]').click();
      await page.locator('.orlane-dialog').getByText('The transaction was started successfully.').waitFor();
    };

    await startTransaction();
    installedReads.length = 0;
    assert.equal(await page.locator('.orlane-dialog a', { hasText: 'logs' }).getAttribute('href'), logsPath);
    await page.locator('.orlane-dialog .dialog-close').click();
    await page.locator('[data-test=transaction-running]').waitFor();
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 100);
    await until(idle, 'the end of the transaction');
    // The package refresh after the transaction runs with the server idle: give it a moment.
    await new Promise((resolve) => setTimeout(resolve, 1000));

    // Page time moves on in small steps until the page shows that the transaction ended.
    const finished = page.locator('[data-test=transaction-finished]');
    let pageTime = 0;
    while (!(await finished.isVisible())) {
      assert.ok(pageTime < 12000, 'the page still shows the transaction running 12 s (page time) after it ended');
      await page.clock.runFor(500);
      pageTime += 500;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(await page.locator('[data-test=transaction-running]').count(), 0);
    assert.equal(await page.locator('[data-test=apply-changes]').isEnabled(), true);
    assert.ok(stateReads.length >= 2, `${stateReads.length} reads of the server's state`);
    assert.equal(installedReads.length, 1, 'the installed packages are read once, when the transaction has ended');
    await finished.getByText(`The transaction on ${agent.hostname} has ended.`).waitFor();
    // Idle, the page stops asking.
    const readsWhenEnded = stateReads.length;
    await page.clock.runFor(30000);
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(stateReads.length, readsWhenEnded);
    await screenshot(page, 'packages-transaction-finished');
    await page.clock.resume();

    await finished.locator('a', { hasText: 'transaction log' }).click();
    await page.waitForURL((url) => url.pathname + url.search === logsPath);
    await page.locator('[data-test=log-entry]').first().waitFor();

    // The link in the message of a started transaction leads there too and closes the message.
    await page.goBack();
    await page.locator('[data-test=page-hostname]').filter({ hasText: agent.hostname }).waitFor();
    await startTransaction();
    await page.locator('.orlane-dialog a', { hasText: 'logs' }).click();
    await page.waitForURL((url) => url.pathname + url.search === logsPath);
    await page.locator('.orlane-dialog').waitFor({ state: 'detached' });
    await page.locator('[data-test=log-entry]').first().waitFor();
    await until(idle, 'the end of the second transaction');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('selecting a server again reads whether package work runs on it before anything can be applied', async () => {
    insertServer(stack, { machineId: 'm-pkg-a', hostname: 'pkg-alpha' });
    insertServer(stack, { machineId: 'm-pkg-b', hostname: 'pkg-bravo' });
    const page = await openSignedIn(browser, stack, operator, '/packages/overview?server=m-pkg-a');
    await page.locator('[data-test=page-hostname]').filter({ hasText: 'pkg-alpha' }).waitFor();
    const apply = page.locator('[data-test=apply-changes]');
    await page.waitForFunction(() => !document.querySelector('[data-test=apply-changes]').disabled);
    // Work starts on the first server after the page read its list (from another tab, the app).
    stack.sql(`update servers set status = 2 where machine_id = 'm-pkg-a'`);
    try {
      await page.locator('[data-test=side-list] a', { hasText: 'pkg-bravo' }).click();
      await page.locator('[data-test=page-hostname]').filter({ hasText: 'pkg-bravo' }).waitFor();
      await page.waitForFunction(() => !document.querySelector('[data-test=apply-changes]').disabled);
      await page.locator('[data-test=side-list] a', { hasText: 'pkg-alpha' }).click();
      await page.locator('[data-test=transaction-running]').waitFor();
      assert.equal(await apply.isDisabled(), true);
      assert.equal(await page.locator('[data-test=mark-all-updates]').isDisabled(), true);
      await screenshot(page, 'packages-running-elsewhere');
    } finally {
      stack.sql(`update servers set status = 0 where machine_id = 'm-pkg-a'`);
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('following waits while the page is hidden and gives up after five failed reads of the server', async () => {
    insertServer(stack, { machineId: 'm-busy', hostname: 'busy-server' });
    stack.sql(`update servers set status = 1 where machine_id = 'm-busy'`);
    const page = await openPage(browser, { storageState: operator });
    await page.addInitScript(() => {
      window.pageHidden = true;
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.pageHidden });
    });
    let reads = 0;
    await page.route((url) => url.pathname === '/api/management/server/m-busy', (route) => {
      reads += 1;
      return route.fulfill({ status: 500, json: { message: 'unavailable' } });
    });
    await page.clock.install();
    await page.goto(stack.url('/packages/overview?server=m-busy'));
    await page.locator('[data-test=transaction-running]').waitFor();
    await page.clock.runFor(20000);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    // The one read is the page's own when the server is selected (it failed: the list's state stands).
    assert.equal(reads, 1, 'no reads while the page is hidden');

    await page.evaluate(() => {
      window.pageHidden = false;
      document.dispatchEvent(new Event('visibilitychange'));
    });
    const failed = page.locator('[data-test=transaction-follow-failed]');
    while (!(await failed.isVisible())) {
      assert.ok(reads <= 6, `${reads} reads of the server's state`);
      await page.clock.runFor(2500);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    assert.equal(await page.locator('[data-test=transaction-running]').count(), 0);
    await page.clock.runFor(30000);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.equal(reads, 6);
    stack.sql(`update servers set status = 0 where machine_id = 'm-busy'`);
    await page.context().close();
  });
});

describe('services', () => {
  test('units with a live journal that stops when the page is left', async () => {
    const agent = stack.agents[0];
    const page = await openSignedIn(browser, stack, operator, `/services/overview?server=${agent.machineId}`);
    const streams = { opened: 0, ended: [] };
    page.on('request', (request) => {
      if (request.url().includes('/api/streaming/')) streams.opened += 1;
    });
    page.on('requestfailed', (request) => {
      if (request.url().includes('/api/streaming/')) streams.ended.push(request.url());
    });
    const firstUnit = page.locator('[data-test=unit-entry]').first();
    await firstUnit.waitFor();
    await page.locator('[data-test=unit-title]').filter({ hasText: /\S/ }).waitFor();
    const lines = page.locator('[data-test=journal] .journal-line');
    const before = await lines.count();
    await page.waitForFunction((n) => document.querySelectorAll('[data-test=journal] .journal-line').length > n, before, { timeout: 20000 });
    assert.match(await lines.last().textContent(), /^\[.+ - (Emergency|Alert|Critical|Error|Warning|Notice|Info|Debug) *\] /);

    // Selecting another unit ends the first stream before the next starts.
    await page.locator('[data-test=unit-entry]').nth(1).click();
    await until(() => streams.ended.length >= 1, 'the first journal stream to end', 10000);
    assert.equal(streams.ended.length, 1);

    // A unit action reaches the agent and the list follows.
    const running = await page.locator('[data-test=unit-stop]').isEnabled();
    await page.locator(running ? '[data-test=unit-stop]' : '[data-test=unit-start]').click();
    const nowPossible = running ? '[data-test=unit-start]' : '[data-test=unit-stop]';
    await page.waitForFunction((selector) => !document.querySelector(selector).disabled, nowPossible);
    await screenshot(page, 'units');
    await page.locator('a[href="/servers/overview"]').first().click();
    await page.waitForURL((url) => url.pathname === '/servers/overview');
    await until(() => streams.ended.length >= 2, 'the second journal stream to end', 10000);
    assert.equal(streams.ended.length, 2);
    assert.equal(streams.opened, 2);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('services: search', () => {
  test('the unit search ignores case in names and descriptions', async () => {
    const agent = stack.agents[0];
    const page = await openSignedIn(browser, stack, operator, `/services/overview?server=${agent.machineId}`);
    const entries = page.locator('[data-test=unit-entry]');
    await entries.first().waitFor();
    // By name ("ssh.service") and by description ("Docker Application Container Engine").
    for (const [keyword, unit] of [['SSH.Service', 'ssh.service'], ['docker application', 'docker.service']]) {
      await page.locator('[data-test=unit-search]').fill(keyword);
      await page.waitForFunction(() => document.querySelectorAll('[data-test=unit-entry]').length === 1);
      assert.equal(await entries.getAttribute('data-unit'), unit, keyword);
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('firewall', () => {
  test('rules of one server: switch the firewall on, add and remove rules', async () => {
    const agent = stack.agents[2];
    const page = await openSignedIn(browser, stack, operator, `/firewall/overview?server=${agent.machineId}`);
    await page.locator('[data-test=firewall-disabled]').waitFor();
    await page.locator('[data-test=enable-firewall]').click();
    await page.locator('.orlane-dialog .dialog-approve').click();
    await page.locator('[data-test=firewall-toolbar]').waitFor();

    await page.locator('[data-test=new-from]').fill(xss);
    await page.locator('[data-test=new-protocol]').selectOption('udp');
    await page.locator('[data-test=add-rule]').click();
    await page.locator('[data-test=new-rule-row]').getByText('Anywhere').waitFor();
    await page.locator('[data-test=apply-rules]').click();
    const dialog = page.locator('.orlane-dialog');
    await dialog.locator('[data-test=changes-table]').getByText(xss).waitFor();
    assert.equal(await dialog.locator('img').count(), 0);
    await dialog.locator('.dialog-approve').click();
    const row = page.locator('[data-test=rule-row]').filter({ hasText: xss });
    await row.waitFor();

    await row.locator('[data-test=toggle-rule]').click();
    await row.locator('[data-test=rule-marked]').waitFor();
    await row.locator('[data-test=toggle-rule]').click();
    assert.equal(await page.locator('[data-test=apply-rules]').isDisabled(), true);
    await row.locator('[data-test=toggle-rule]').click();
    await page.locator('[data-test=apply-rules]').click();
    await page.locator('.orlane-dialog .dialog-approve').click();
    await row.waitFor({ state: 'detached' });
    await screenshot(page, 'firewall');
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('global rules: add one and see the protocol in the confirmation', async () => {
    const page = await openSignedIn(browser, stack, operator, '/firewall/global');
    await page.locator('[data-test=new-from]').fill('198.51.100.0/24');
    await page.locator('[data-test=new-to]').fill('22');
    await page.locator('[data-test=new-action]').selectOption('deny');
    await page.locator('[data-test=add-rule]').click();
    await page.locator('[data-test=apply-rules]').click();
    const dialog = page.locator('.orlane-dialog');
    await dialog.locator('[data-test=changes-table]').getByText('tcp').waitFor();
    // A deny of SSH may cut off every server that follows the global rules.
    assert.deepEqual(await dialog.locator('[data-test=denied-ports] li').allTextContents(), ['SSH on port 22/tcp']);
    await dialog.locator('.dialog-approve').click();
    await page.locator('[data-test=rule-row]').filter({ hasText: '198.51.100.0/24' }).filter({ hasText: 'Deny' }).waitFor();
    assert.equal(stack.sql(`select action || ' ' || protocol from global_ufw_rules where "from" = '198.51.100.0/24'`), 'deny tcp');
    await screenshot(page, 'global-rules');
    await page.context().close();
  });
});

describe('firewall: reaching the server, outcomes', () => {
  test('which rules let the agent or SSH through', async () => {
    const page = await openSignedIn(browser, stack, operator, '/firewall/global');
    const rule = (to, { from = 'Anywhere', action = 'allow', protocol = 'tcp' } = {}) => ({ to, from, action, protocol });
    // What a rule does for the port of a server managed at 10.0.0.5 (or the host a case names): lets
    // it in from anywhere, may block it, or neither.
    const cases = [
      [rule('22'), 22, 'allows'],
      [rule('22/tcp'), 22, 'allows'],
      [rule('22/udp'), 22, 'neither'],
      [rule('22', { protocol: 'udp' }), 22, 'neither'],
      [rule('22', { protocol: 'any' }), 22, 'allows'],
      [rule('22', { action: 'deny' }), 22, 'blocks'],
      [rule('22/tcp', { action: 'REJECT IN' }), 22, 'blocks'],
      [rule('19000:19200', { action: 'deny', from: '203.0.113.7' }), 19120, 'blocks'],
      [rule('Anywhere', { action: 'deny', protocol: 'any' }), 22, 'blocks'],
      [rule('80', { action: 'deny' }), 22, 'neither'],
      [rule('22', { action: 'deny', protocol: 'udp' }), 22, 'neither'],
      [rule('22', { action: 'deny out' }), 22, 'neither'],
      [rule('22', { action: 'LIMIT' }), 22, 'allows'],
      [rule('22', { action: 'allow out' }), 22, 'neither'],
      [rule('22/tcp', { action: 'ALLOW IN' }), 22, 'allows'],
      [rule('22/tcp (v6)', { action: 'ALLOW IN', from: 'Anywhere (v6)' }), 22, 'neither'],
      [rule('22 on eth0'), 22, 'neither'],
      [rule('Anywhere on docker0', { protocol: 'any' }), 19120, 'neither'],
      [rule('221'), 22, 'neither'],
      [rule('19000:19200'), 19120, 'allows'],
      [rule('19121:19200'), 19120, 'neither'],
      [rule('80,443,19120/tcp'), 19120, 'allows'],
      [rule('80,443'), 19120, 'neither'],
      [rule('Anywhere', { from: '203.0.113.7' }), 19120, 'neither'],
      [rule('22', { from: '192.0.2.0/24' }), 22, 'neither'],
      [rule('Anywhere', { protocol: 'any' }), 19120, 'allows'],
      [rule('10.0.0.0/8'), 22, 'allows'],
      [rule('10.0.0.0/24'), 22, 'neither', '10.0.1.5'],
      [rule('2001:db8::/32'), 22, 'neither'],
      [rule('2001:db8::5 port 22'), 22, 'allows', '[2001:db8::5]'],
      [rule('10.0.0.5'), 22, 'allows'],
      [rule('10.0.0.5'), 19120, 'neither', '192.0.2.9'],
      [rule('10.0.0.5 port 22'), 22, 'allows'],
      [rule('10.0.0.5 port 22'), 19120, 'neither'],
      [rule('10.0.0.5 19120/tcp'), 19120, 'allows'],
      [rule('10.0.0.1 port 22'), 22, 'neither'],
      [rule('172.17.0.2 port 19120'), 19120, 'neither'],
      [rule('172.17.0.2 port 19120', { action: 'deny' }), 19120, 'blocks'],
      [rule('19120'), 19120, 'allows', 'agent.example.net'],
      [rule('agent.example.net'), 19120, 'neither', 'agent.example.net'],
      [rule('OpenSSH'), 22, 'allows'],
      [rule('Nginx Full'), 22, 'neither'],
      [rule('cafe', { protocol: '' }), 22, 'neither'],
    ];
    const answers = await page.evaluate(async (list) => {
      const { allowsTcpPort, blocksTcpPort } = await import('/static/js/ui/firewall-reach.js');
      const effect = (r, port, host) => (allowsTcpPort(r, port, host) ? 'allows' : blocksTcpPort(r, port) ? 'blocks' : 'neither');
      return list.map(([r, port, , host = '10.0.0.5']) => effect(r, port, host));
    }, cases);
    const described = ([r, port, , host], answer) => [r.from, r.action, r.to, r.protocol, port, host, answer];
    assert.deepEqual(cases.map((c, i) => described(c, answers[i])), cases.map((c) => described(c, c[2])));
    await page.context().close();
  });

  test('switching the firewall on warns when no rule lets the agent or SSH through', async () => {
    insertServer(stack, { machineId: 'm-closed', hostname: 'closed-server' });
    stack.sql(`insert into ufw_rules ("to", "from", action, protocol, server_id) values ('80', 'Anywhere', 'allow', 'tcp', 'm-closed')`);
    const dialog = async (page) => {
      await page.locator('[data-test=enable-firewall]').click();
      const shown = page.locator('.orlane-dialog');
      await shown.waitFor();
      return shown;
    };
    for (const [locale, anyway, enable, agentItem, sshItem, applyAnyway] of [
      ['en-GB', 'Enable anyway', 'Enable', "the agent's port 19120/tcp", 'SSH on port 22/tcp', 'Apply anyway'],
      ['de-DE', 'Trotzdem einschalten', 'Einschalten', 'der Port 19120/tcp des Agenten', 'SSH auf Port 22/tcp', 'Trotzdem anwenden'],
    ]) {
      stack.sql(`delete from ufw_rules where server_id = 'm-closed' and "to" <> '80';
        update servers set firewall_enabled = false where machine_id = 'm-closed'`);
      const page = await openSignedIn(browser, stack, operator, '/firewall/overview?server=m-closed', { locale });
      let shown = await dialog(page);
      const items = await shown.locator('[data-test=unreachable-warning] li').allTextContents();
      assert.deepEqual(items.map((item) => item.split(',')[0]), [agentItem, sshItem]);
      assert.equal(await shown.locator('.dialog-approve').textContent(), anyway);
      assert.match(await shown.locator('.dialog-approve').getAttribute('class'), /is-danger/);
      await screenshot(page, `firewall-unreachable-warning-${locale}`);
      await shown.locator('.dialog-decline').click();

      // SSH let through (limited) from anywhere, the agent's port in a range: no warning.
      stack.sql(`insert into ufw_rules ("to", "from", action, protocol, server_id)
        values ('22/tcp', 'Anywhere', 'limit', 'tcp', 'm-closed'), ('19000:19200', 'Anywhere', 'allow', 'any', 'm-closed')`);
      await page.reload();
      shown = await dialog(page);
      assert.equal(await shown.locator('[data-test=unreachable-warning]').count(), 0);
      assert.equal(await shown.locator('.dialog-approve').textContent(), enable);
      await shown.locator('.dialog-decline').click();

      // With the firewall on, removing the SSH rule and denying the agent's port warns before applying.
      stack.sql(`update servers set firewall_enabled = true where machine_id = 'm-closed'`);
      await page.reload();
      await page.locator('[data-test=rule-row]').filter({ hasText: '22/tcp' }).locator('[data-test=toggle-rule]').click();
      await page.locator('[data-test=new-to]').fill('19120');
      await page.locator('[data-test=new-action]').selectOption('deny');
      await page.locator('[data-test=add-rule]').click();
      await page.locator('[data-test=apply-rules]').click();
      shown = page.locator('.orlane-dialog');
      await shown.locator('[data-test=changes-table]').waitFor();
      const listed = async (list) => (await shown.locator(`[data-test=${list}] li`).allTextContents()).map((item) => item.split(',')[0]);
      assert.deepEqual([await listed('unallowed-ports'), await listed('denied-ports')], [[sshItem], [agentItem]]);
      assert.equal(await shown.locator('.dialog-approve').textContent(), applyAnyway);
      await shown.locator('.dialog-decline').click();
      assert.deepEqual(page.problems, []);
      await page.context().close();
    }
  });

  test('a rule for another address does not count, and following the global rules warns', async () => {
    insertServer(stack, { machineId: 'm-docker', hostname: 'docker-host', host: '10.0.0.5' });
    // SSH let in on every address; the agent's port only on a container's address.
    stack.sql(`insert into ufw_rules ("to", "from", action, protocol, server_id) values
      ('22', 'Anywhere', 'allow', 'tcp', 'm-docker'), ('172.17.0.2 port 19120', 'Anywhere', 'allow', 'tcp', 'm-docker')`);
    const page = await openSignedIn(browser, stack, operator, '/firewall/overview?server=m-docker');
    const listed = async (shown, list) => (await shown.locator(`[data-test=${list}] li`).allTextContents()).map((item) => item.split(',')[0]);
    await page.locator('[data-test=enable-firewall]').click();
    let shown = page.locator('.orlane-dialog');
    await shown.waitFor();
    assert.deepEqual(await listed(shown, 'unallowed-ports'), ["the agent's port 19120/tcp"]);
    await shown.locator('.dialog-decline').click();

    // The agent's port let in on the managed address: the firewall goes on without a warning.
    stack.sql(`update ufw_rules set "to" = '10.0.0.5 port 19120' where server_id = 'm-docker' and "to" like '172.17.%';
      update servers set firewall_enabled = true where machine_id = 'm-docker'`);
    // A global rule that denies the agent's port to one network: following the global rules warns.
    stack.sql(`insert into global_ufw_rules ("to", "from", action, protocol) values ('19120', '203.0.113.0/24', 'deny', 'tcp')`);
    try {
      await page.reload();
      await page.locator('[data-test=enable-sync]').click();
      shown = page.locator('.orlane-dialog');
      await shown.locator('[data-test=unreachable-warning]').waitFor();
      // (Global rules of earlier tests may deny SSH to some network too.)
      assert.deepEqual(await listed(shown, 'unallowed-ports'), []);
      assert.ok((await listed(shown, 'denied-ports')).includes("the agent's port 19120/tcp"));
      assert.match(await shown.textContent(), /Following the global rules, the server docker-host may become unreachable/);
      assert.equal(await shown.locator('.dialog-approve').textContent(), 'Sync anyway');
      await screenshot(page, 'firewall-sync-warning');
      await shown.locator('.dialog-decline').click();

      // Without it (and without the global rules of earlier tests) the sync is asked for plainly.
      stack.sql(`delete from global_ufw_rules where "from" = '203.0.113.0/24'`);
      await page.route('**/api/management/global-firewall', (route) => route.fulfill({ json: [] }));
      await page.locator('[data-test=enable-sync]').click();
      shown = page.locator('.orlane-dialog');
      await shown.waitFor();
      assert.equal(await shown.locator('[data-test=unreachable-warning]').count(), 0);
      assert.equal(await shown.locator('.dialog-approve').textContent(), 'Sync');
      await shown.locator('.dialog-decline').click();
      await page.unroute('**/api/management/global-firewall');
    } finally {
      stack.sql(`delete from global_ufw_rules where "from" = '203.0.113.0/24'`);
    }
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('applying rules shows that it runs, then how it ended', async () => {
    const agent = stack.agents[2];
    stack.sql(`update servers set firewall_enabled = true, is_online = true where machine_id = '${agent.machineId}'`);
    const page = await openSignedIn(browser, stack, operator, `/firewall/overview?server=${agent.machineId}`);
    const apply = page.locator('[data-test=apply-rules]');
    for (const [outcome, note] of [['failure', 'Failed to apply changes'], ['success', 'The rules were applied on the server.']]) {
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route('**/firewall/rules', async (route) => {
        await held;
        if (outcome === 'success') await route.continue();
        else await route.fulfill({ status: 500, json: { message: 'Failed to send firewall rules' } });
      });
      await page.locator('[data-test=new-from]').fill('192.0.2.10');
      await page.locator('[data-test=add-rule]').click();
      await apply.click();
      await page.locator('.orlane-dialog .dialog-approve').click();
      await page.locator('[data-test=apply-rules].is-loading').waitFor();
      assert.equal(await apply.isDisabled(), true);
      assert.equal(await page.locator('[data-test=revert-rules]').isDisabled(), true);
      release();
      if (outcome === 'failure') {
        await page.locator('.orlane-dialog').getByText('Failed to apply changes').waitFor();
        await page.locator('.orlane-dialog .dialog-close').click();
        await page.locator('[data-test=revert-rules]').click();
      }
      await page.locator(`[data-test=firewall-note][data-outcome=${outcome}]`).getByText(note).waitFor();
      assert.equal(await page.locator('[data-test=apply-rules].is-loading').count(), 0);
      await page.unroute('**/firewall/rules');
    }
    await page.locator('[data-test=rule-row]').filter({ hasText: '192.0.2.10' }).waitFor();
    await screenshot(page, 'firewall-applied');

    // A request that ends once another server is shown: that server's buttons neither spin nor
    // wait for it, and the outcome shows there in a note naming the server it was for.
    stack.sql(`update servers set firewall_enabled = true, is_online = true where machine_id = 'm-closed'`);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/firewall/rules', async (route) => {
      await held;
      await route.fulfill({ status: 500, json: { message: 'Failed to send firewall rules' } });
    });
    await page.locator('[data-test=new-from]').fill('192.0.2.11');
    await page.locator('[data-test=add-rule]').click();
    await apply.click();
    await page.locator('.orlane-dialog .dialog-approve').click();
    await page.locator('[data-test=apply-rules].is-loading').waitFor();
    await page.locator('[data-test=side-list] a', { hasText: 'closed-server' }).click();
    await page.locator('[data-test=page-hostname]').filter({ hasText: 'closed-server' }).waitFor();
    assert.equal(await page.locator('[data-test=apply-rules].is-loading').count(), 0);
    assert.equal(await page.locator('[data-test=enable-sync]').isDisabled(), false);
    assert.equal(await page.locator('[data-test=disable-firewall]').isDisabled(), false);
    await page.locator('[data-test=new-from]').fill('192.0.2.12');
    await page.locator('[data-test=add-rule]').click();
    assert.equal(await apply.isDisabled(), false);
    await page.locator('[data-test=revert-rules]').click();
    release();
    const other = page.locator('[data-test=firewall-other-note][data-outcome=failure]');
    await other.getByText(`On ${agent.hostname}:`).waitFor();
    assert.match(await other.textContent(), /Failed to apply changes/);
    assert.equal(await page.locator('[data-test=firewall-note]').count(), 0);
    assert.equal(await page.locator('.orlane-dialog').count(), 0);
    for (const viewport of [{ width: 1400, height: 1000 }, { width: 390, height: 844 }]) {
      await page.setViewportSize(viewport);
      const box = await other.boundingBox();
      assert.ok(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height,
        `the note lies inside the window at ${viewport.width}x${viewport.height}: ${JSON.stringify(box)}`);
      await screenshot(page, `firewall-other-server-note-${viewport.width}`);
    }
    await page.setViewportSize({ width: 1400, height: 1000 });
    // Back on the server the request was for: its own note tells, the other one is gone.
    await page.locator('[data-test=side-list] a', { hasText: agent.hostname }).click();
    await page.locator('[data-test=firewall-note][data-outcome=failure]').getByText('Failed to apply changes').waitFor();
    assert.equal(await page.locator('[data-test=firewall-other-note]').count(), 0);
    await page.unroute('**/firewall/rules');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('packages, services and firewall at every width, in English and German', () => {
  // Rules of every kind of value the pages translate, each found by a value of its own:
  // [found by, to, from, action, protocol, cells in English, cells in German].
  const rules = [
    ['2201/tcp', '2201/tcp', 'Anywhere', 'limit', 'tcp', ['Anywhere', 'Limit', '2201/tcp', 'TCP'], ['Überall', 'Begrenzen', '2201/tcp', 'TCP']],
    ['19121', '19121', '203.0.113.0/24', 'allow', 'any', ['203.0.113.0/24', 'Allow', '19121', 'Any'], ['203.0.113.0/24', 'Erlauben', '19121', 'Alle']],
    ['8081,8443', '8081,8443/tcp', 'Anywhere (v6)', 'allow in', 'tcp',
      ['Anywhere (v6)', 'Allow in', '8081,8443/tcp', 'TCP'], ['Überall (v6)', 'Erlauben eingehend', '8081,8443/tcp', 'TCP']],
    ['198.51.100.77', 'Anywhere', '198.51.100.77', 'deny', 'udp', ['198.51.100.77', 'Deny', 'Anywhere', 'UDP'], ['198.51.100.77', 'Verweigern', 'Überall', 'UDP']],
    ['2525', '2525 on eth0', 'Anywhere', 'reject out', 'tcp',
      ['Anywhere', 'Reject out', '2525 on eth0', 'TCP'], ['Überall', 'Zurückweisen ausgehend', '2525 an eth0', 'TCP']],
  ];
  const firewallAgent = () => stack.agents[2];
  const values = (list) => list.map((v) => `'${v}'`).join(', ');
  before(() => {
    stack.sql(`update servers set firewall_enabled = true, is_online = true where machine_id = '${firewallAgent().machineId}';
      insert into ufw_rules ("to", "from", action, protocol, server_id) values
      ${rules.map(([, to, from, action, protocol]) => `(${values([to, from, action, protocol, firewallAgent().machineId])})`).join(',\n')};
      insert into global_ufw_rules ("to", "from", action, protocol) values ('2202', 'Anywhere', 'limit', 'any');
      insert into log_entries (timestamp, message, server_id)
        values (now(), 'Setting up a-package-with-a-very-long-name-that-does-not-break-anywhere-at-all (1.0) ...', '${stack.agents[0].machineId}')`);
  });

  // What lies outside the window: the page scrolling sideways, elements (outside the tables, which
  // scroll in their own box) beyond its edges, buttons of one toolbar overlapping.
  const layout = () => {
    const width = document.documentElement.clientWidth;
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const name = (el) => el.dataset.test ?? `${el.tagName.toLowerCase()}.${el.className}`;
    const outside = [...document.querySelectorAll('#app h1, #app button, #app input, #app select, #app .tabs a, #app .table-container, #app .notification, #app .journal')]
      .filter((el) => shown(el) && (el.matches('.table-container') || !el.closest('.table-container')))
      .filter((el) => {
        const box = el.getBoundingClientRect();
        return box.left < -1 || box.right > width + 1;
      })
      .map(name);
    const overlapping = [];
    for (const bar of document.querySelectorAll('#app .buttons')) {
      const boxes = [...bar.children].filter(shown).map((el) => [name(el), el.getBoundingClientRect()]);
      boxes.forEach(([a, p], i) => boxes.slice(i + 1).forEach(([b, q]) => {
        if (p.left < q.right - 1 && q.left < p.right - 1 && p.top < q.bottom - 1 && q.top < p.bottom - 1) overlapping.push(`${a}/${b}`);
      }));
    }
    return { scrollsSideways: document.documentElement.scrollWidth > width + 1, outside, overlapping };
  };
  const fits = { scrollsSideways: false, outside: [], overlapping: [] };

  // The open dialog's card and its buttons lie inside the window.
  const dialogInWindow = (selector) => {
    const card = document.querySelector(`${selector} .modal-card`);
    const inside = (el) => {
      const box = el.getBoundingClientRect();
      return box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth;
    };
    return inside(card) && [...card.querySelectorAll('.modal-card-foot button')].every(inside);
  };

  for (const viewport of [{ width: 1400, height: 1000 }, { width: 800, height: 1000 }, { width: 390, height: 844 }]) {
    for (const [locale, language] of [['en-GB', 'en'], ['de-DE', 'de']]) {
      test(`the pages and their dialogs fit ${viewport.width}x${viewport.height} in ${language}`, async () => {
        const german = language === 'de';
        const page = await openPage(browser, { storageState: operator, viewport, locale });
        const shot = async (name) => {
          if (viewport.width !== 800) await screenshot(page, `fleet-${name}-${viewport.width}-${language}`);
        };
        const visit = async (path, ready) => {
          await page.goto(stack.url(path));
          await page.locator(ready).first().waitFor();
          assert.deepEqual(await page.evaluate(layout), fits, path);
        };
        const agent = stack.agents[0];

        await visit(`/packages/overview?server=${agent.machineId}`, '[data-test=installed-table] tbody tr');
        await shot('packages');
        await page.locator('[data-test=apply-changes]').click();
        await page.locator('[data-test=transaction-dialog].is-active').waitFor();
        assert.equal(await page.evaluate(dialogInWindow, '[data-test=transaction-dialog].is-active'), true);
        await shot('packages-dialog');
        await page.locator('[data-test=transaction-dialog].is-active .modal-card-foot button').first().click();

        await visit('/packages/updates', '[data-test=updates-row]');
        await shot('updates');

        await visit(`/packages/logs?server=${agent.machineId}`, '[data-test=log-entry]');
        await shot('logs');

        await visit(`/services/overview?server=${agent.machineId}`, '[data-test=unit-entry]');
        await page.locator('[data-test=unit-title]').filter({ hasText: /\S/ }).waitFor();
        assert.deepEqual(await page.evaluate(layout), fits, 'services with the journal');
        assert.ok((await page.locator('.unit-group-title').allTextContents()).includes(german ? 'Dienste' : 'services'));
        await shot('services');

        await visit(`/firewall/overview?server=${firewallAgent().machineId}`, '[data-test=rule-row]');
        for (const [key, , , , , english, deutsch] of rules) {
          const cells = await page.locator('[data-test=rule-row]').filter({ hasText: key }).locator('td').allTextContents();
          assert.deepEqual(cells.slice(1, 5), german ? deutsch : english, key);
        }
        if (viewport.width >= 800) {
          // Every column, down to a rule's delete button, shows without scrolling the table sideways.
          const deleteRight = await page.locator('[data-test=rule-row] [data-test=toggle-rule]').first()
            .evaluate((button) => button.getBoundingClientRect().right <= document.documentElement.clientWidth);
          assert.equal(deleteRight, true, 'the delete button of a rule lies inside the window');
        }
        await shot('firewall');
        await page.locator('[data-test=new-to]').fill('8080');
        await page.locator('[data-test=add-rule]').click();
        await page.locator('[data-test=apply-rules]').click();
        await page.locator('.orlane-dialog [data-test=changes-table]').getByText(german ? 'Überall' : 'Anywhere').waitFor();
        assert.equal(await page.evaluate(dialogInWindow, '.orlane-dialog'), true);
        await shot('firewall-dialog');
        await page.locator('.orlane-dialog .dialog-decline').click();

        await visit('/firewall/global', '[data-test=rule-row]');
        const cells = await page.locator('[data-test=rule-row]').filter({ hasText: '2202' }).locator('td').allTextContents();
        assert.deepEqual(cells.slice(1, 5), german ? ['Überall', 'Begrenzen', '2202', 'Alle'] : ['Anywhere', 'Limit', '2202', 'Any']);
        await shot('global-rules');
        assert.deepEqual(page.problems, []);
        await page.context().close();
      });
    }
  }
});

describe('pairing', () => {
  test('the pairing dialog shows a QR code and then the registered device', async () => {
    const page = await openSignedIn(browser, stack, operator);
    await page.locator('[data-test=menu-pavilo-login]').click();
    const dialog = page.locator('[data-test=pavilo-login]');
    await dialog.locator('.pavilo-qr-code svg').waitFor();
    await screenshot(page, 'pairing-qr-code');
    const pairingToken = stack.sql('select token from pavilo_token where device_name is null');
    const answer = await fetch(stack.url(`/api/pavilo/login?token=${encodeURIComponent(pairingToken)}`), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token: 'device-push-token-0123456789abcdef0123', deviceName: `Pixel ${xss}` }),
    });
    assert.equal(answer.status, 204);
    await dialog.getByText(`A new device with the name Pixel ${xss} was registered.`).waitFor();
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    await screenshot(page, 'pairing-registered');
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });
});

describe('pairing: waiting for the code', () => {
  for (const locale of ['en-GB', 'de-DE']) {
    for (const viewport of [{ width: 1400, height: 1000 }, { width: 390, height: 844 }]) {
      test(`the pairing dialog opens at once with a loader that the QR code replaces (${locale}-${viewport.width}x${viewport.height})`, async () => {
        const page = await openSignedIn(browser, stack, operator, '/servers/overview', { locale, viewport });
        // The pairing stream is held back until the loader has been seen.
        let release;
        const held = new Promise((resolve) => { release = resolve; });
        await page.route('**/api/streaming/pavilo/login', async (route) => {
          await held;
          await route.continue();
        });
        await page.locator('[data-test=menu-pavilo-login]').click();
        const dialog = page.locator('[data-test=pavilo-login].is-active');
        await dialog.locator('[data-test=pavilo-qr-loader] velko-loader').waitFor();
        const loader = await page.evaluate(() => {
          const box = document.querySelector('[data-test=pavilo-login] .modal-card').getBoundingClientRect();
          return box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth;
        });
        assert.equal(loader, true, 'the dialog lies inside the window');
        await page.screenshot({ path: `${screenshotDir}/pairing-loader-${locale}-${viewport.width}x${viewport.height}.png` });
        release();
        await dialog.locator('.pavilo-qr-code svg').waitFor();
        await dialog.locator('[data-test=pavilo-qr-loader]').waitFor({ state: 'hidden' });
        await page.screenshot({ path: `${screenshotDir}/pairing-qr-code-${locale}-${viewport.width}x${viewport.height}.png` });
        await dialog.locator('.modal-card-foot button').click();
        await page.locator('[data-test=pavilo-login].is-active').waitFor({ state: 'detached' });
        assert.deepEqual(page.problems, []);
        await page.context().close();
      });
    }
  }
});

describe('pairing: a stream that fails', () => {
  for (const [locale, text] of [['en-GB', 'The pairing could not be started'], ['de-DE', 'Die Kopplung konnte nicht gestartet werden']]) {
    test(`the dialog stays open and says that the pairing failed (${locale})`, async () => {
      const page = await openSignedIn(browser, stack, operator, '/servers/overview', { locale });
      await page.route('**/api/streaming/pavilo/login', (route) => route.fulfill({ status: 503, json: { message: 'unavailable' } }));
      await page.locator('[data-test=menu-pavilo-login]').click();
      const dialog = page.locator('[data-test=pavilo-login].is-active');
      const failed = dialog.locator('[data-test=pavilo-login-failed]');
      await failed.getByText(text).waitFor();
      assert.equal(await dialog.locator('[data-test=pavilo-qr-loader]').isVisible(), false);
      for (const viewport of [{ width: 1400, height: 1000 }, { width: 390, height: 844 }]) {
        await page.setViewportSize(viewport);
        const box = await failed.boundingBox();
        assert.ok(box && box.y >= 0 && box.x >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height,
          `the message lies inside the window at ${viewport.width}x${viewport.height}: ${JSON.stringify(box)}`);
        await page.screenshot({ path: `${screenshotDir}/pairing-failed-${locale}-${viewport.width}x${viewport.height}.png` });
      }
      // Opened again once the stream works: the code shows, the failure is gone.
      await dialog.locator('.modal-card-foot button').click();
      await page.unroute('**/api/streaming/pavilo/login');
      await page.locator('[data-test=menu-pavilo-login]').click();
      await dialog.locator('.pavilo-qr-code svg').waitFor();
      assert.equal(await failed.isVisible(), false);
      await dialog.locator('.modal-card-foot button').click();
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});

describe('addresses in the global rules', () => {
  test('the network tab adds a server address to the global rules and removes it again', async () => {
    const page = await openSignedIn(browser, stack, operator);
    await page.locator('[data-test=server-entry]').filter({ hasText: agentHost(0) }).click();
    await page.locator('[data-test=details-hostname]').filter({ hasText: agentHost(0) }).waitFor();
    await page.locator('[data-test=tab-network]').click();
    const address = page.locator('[data-test=interface]');
    await address.getByText('Allow in global firewall').click();
    await address.getByText('Remove from global firewall').waitFor();
    assert.equal(stack.sql(`select string_agg(protocol, ',' order by protocol) from global_ufw_rules where "from" = '203.0.113.7'`), 'tcp,udp');
    await address.getByText('Remove from global firewall').click();
    await address.getByText('Allow in global firewall').waitFor();
    assert.equal(stack.sql(`select count(*) from global_ufw_rules where "from" = '203.0.113.7'`), '0');
    await page.context().close();
  });
});

describe('dialogs', () => {
  // Clicks `selector` as a user does, where the page stands: a test driver would scroll it into view.
  const clickInPlace = (page, selector) => page.evaluate((s) => document.querySelector(s).click(), selector);

  // Every dialog of the application: where it opens and what opens it; the dialogs of one page
  // follow each other, the first saying how the page gets ready.
  function everyDialog() {
    const agent = stack.agents[3];
    const showAgent = async (page) => {
      await page.locator('[data-test=server-entry]').filter({ hasText: agent.hostname }).waitFor();
      await page.evaluate((host) => [...document.querySelectorAll('[data-test=server-entry]')]
        .find((entry) => entry.textContent.includes(host)).click(), agent.hostname);
      await page.locator('[data-test=details-hostname]').filter({ hasText: agent.hostname }).waitFor();
    };
    const confirmation = '.orlane-dialog';
    return [
      { name: 'billing details', path: '/servers/overview', ready: showAgent, opener: '[data-test=edit-billing]', dialog: '[data-test=billing-dialog]' },
      { name: 'reboot', path: '/servers/overview', opener: '[data-test=reboot]', dialog: confirmation },
      { name: 'shutdown', path: '/servers/overview', opener: '[data-test=shutdown]', dialog: confirmation },
      { name: 'removal', path: '/servers/overview', opener: '[data-test=remove]', dialog: confirmation },
      { name: 'automatic updates', path: '/servers/overview', opener: '[data-test=auto-update]', dialog: confirmation },
      { name: 'pairing', path: '/servers/overview', opener: '[data-test=menu-pavilo-login]', dialog: '[data-test=pavilo-login]' },
      {
        // The outcome of an action (reboot sent, transaction started, ...): the shared message dialog.
        name: 'message',
        path: '/servers/overview',
        open: (page) => page.evaluate(async () => {
          const { alert } = await import('/static/js/ui/dialogs.js');
          alert({ title: 'Reboot sent', message: 'The reboot command was sent.' });
        }),
        dialog: confirmation,
      },
      { name: 'package transaction', path: `/packages/overview?server=${agent.machineId}`, opener: '[data-test=apply-changes]', dialog: '[data-test=transaction-dialog]' },
      { name: 'update of all servers', path: '/packages/updates', opener: '[data-test=update-all]', dialog: confirmation },
      { name: 'firewall switch', path: `/firewall/overview?server=${agent.machineId}`, opener: '[data-test=enable-firewall]', dialog: confirmation },
      {
        name: 'global rule changes',
        path: '/firewall/global',
        ready: async (page) => {
          await page.locator('[data-test=new-from]').waitFor();
          await page.evaluate(() => {
            const from = document.querySelector('[data-test=new-from]');
            from.value = '192.0.2.1';
            from.dispatchEvent(new Event('input', { bubbles: true }));
          });
          await page.waitForFunction(() => !document.querySelector('[data-test=add-rule]').disabled);
          await clickInPlace(page, '[data-test=add-rule]');
        },
        opener: '[data-test=apply-rules]',
        dialog: confirmation,
      },
    ];
  }

  // Where the open dialog's card lies and what a click reaches: its centre, and the main menu.
  const placement = (dialog) => {
    const modal = document.querySelector(`${dialog}.is-active`);
    const card = modal.querySelector('.modal-card');
    const box = card.getBoundingClientRect();
    const menu = document.querySelector('.main-menu').getBoundingClientRect();
    return {
      scrolled: window.scrollY,
      cardInWindow: box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth,
      centreReachesCard: card.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)),
      menuCovered: modal.contains(document.elementFromPoint(menu.x + menu.width / 2, menu.y + menu.height / 2)),
    };
  };

  for (const viewport of [{ width: 1400, height: 1000 }, { width: 800, height: 1000 }, { width: 390, height: 844 }]) {
    test(`every dialog opens inside the window at ${viewport.width}x${viewport.height}, over the menu, without scrolling`, async () => {
      const page = await openPage(browser, { storageState: operator, viewport });
      let shown = null;
      for (const { name, path, ready, opener, open, dialog } of everyDialog()) {
        // Dialogs of one page open one after the other, each closed before the next.
        if (path !== shown) {
          await page.goto(stack.url(path));
          await page.waitForURL((url) => url.pathname === path.split('?')[0]);
          await ready?.(page);
          shown = path;
        }
        if (opener) {
          await page.locator(opener).waitFor();
          await page.waitForFunction((s) => !document.querySelector(s).disabled, opener);
        }
        await page.evaluate(() => window.scrollTo(0, 0));
        await (opener ? clickInPlace(page, opener) : open(page));
        await page.locator(`${dialog}.is-active`).waitFor();
        assert.deepEqual(await page.evaluate(placement, dialog),
          { scrolled: 0, cardInWindow: true, centreReachesCard: true, menuCovered: true }, name);
        if (name === 'billing details' || name === 'package transaction') {
          await page.screenshot({ path: `${screenshotDir}/dialog-${name.replace(' ', '-')}-${viewport.width}.png` });
        }
        // The first button of the card declines, discards or closes.
        await clickInPlace(page, `${dialog}.is-active .modal-card-foot button`);
        await page.locator(`${dialog}.is-active`).waitFor({ state: 'detached' });
      }
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});

describe('a large fleet', () => {
  test('server lists show a page of entries at a time, the next as the end scrolls into view', async () => {
    // 150 more servers (offline, so that no job or update reaches for them), without their
    // package partitions, which the lists do not read.
    stack.sql(`
      alter table servers disable trigger trg_create_package_partition;
      insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, hostname,
        ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, server_name,
        is_online, auto_update)
      select 'bulk-' || n, 'Bulk', 'bulk-' || n || '.invalid', 19120, 'token-bulk-' || n, 'bulk-' || lpad(n::text, 3, '0'),
        0, 0, 0, 0, false, false, 1, 1, 'bulk', false, false
      from generate_series(1, 150) as n;
      alter table servers enable trigger trg_create_package_partition;
    `);
    const total = Number(stack.sql('select count(*) from servers'));
    try {
      const page = await openSignedIn(browser, stack, operator);
      const entries = page.locator('[data-test=server-entry]');
      await entries.first().waitFor();
      assert.equal(await entries.count(), 100);
      // The sums run over every server, shown or not.
      const monthly = stack.sql(`select to_char(sum(cost / billing_period), 'FM999990.00') from servers where cost > 0 and billing_period > 0`);
      assert.equal(await page.locator('[data-test=total-monthly]').textContent(), `${monthly} €`);
      await page.locator('.server-list .list-more').scrollIntoViewIfNeeded();
      await page.waitForFunction((n) => document.querySelectorAll('[data-test=server-entry]').length === n, total);
      await page.locator('.server-list .list-more').waitFor({ state: 'hidden' });

      const search = page.getByPlaceholder('Just type to filter…');
      await search.fill('bulk-150');
      await page.waitForFunction(() => document.querySelectorAll('[data-test=server-entry]').length === 1);
      await search.fill('');
      await page.waitForFunction(() => document.querySelectorAll('[data-test=server-entry]').length === 100);

      await page.locator('a[href="/packages/overview"]').first().click();
      const sideEntries = page.locator('[data-test=side-list] a');
      await sideEntries.first().waitFor();
      assert.equal(await sideEntries.count(), 100);
      await page.locator('[data-test=side-list] .list-more').scrollIntoViewIfNeeded();
      await page.waitForFunction((n) => document.querySelectorAll('[data-test=side-list] a').length === n, total);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    } finally {
      stack.sql(`set client_min_messages = warning; delete from servers where machine_id like 'bulk-%'`);
    }
  });
});

describe('tags', () => {
  const layouts = [
    ['en-GB', { width: 1400, height: 1000 }, { add: 'Add tag', filter: 'Filter' }],
    ['de-DE', { width: 390, height: 844 }, { add: 'Tag hinzufügen', filter: 'Filtern' }],
    ['de-DE', { width: 1400, height: 1000 }, { add: 'Tag hinzufügen', filter: 'Filtern' }],
    ['en-GB', { width: 390, height: 844 }, { add: 'Add tag', filter: 'Filter' }],
  ];
  const hosts = ['tagged-alpha', 'tagged-beta', 'tagged-gamma'];

  before(() => {
    hosts.forEach((hostname, i) => insertServer(stack, { machineId: `m-tag-${i}`, hostname, online: false }));
  });

  const inWindow = (page, selector) => page.evaluate((s) => {
    const element = document.querySelector(s);
    element.scrollIntoView({ block: 'center', inline: 'nearest' });
    const box = element.getBoundingClientRect();
    return box.left >= 0 && box.right <= window.innerWidth && box.width > 0 &&
      element.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
  }, selector);
  const entry = (page, hostname) => page.locator('[data-test=server-entry]').filter({ hasText: hostname });

  layouts.forEach(([locale, viewport, texts], round) => {
    test(`tags are set on a server, on several at once, and filter the lists (${locale} ${viewport.width}x${viewport.height})`, async () => {
      stack.sql("delete from server_tags where server_id like 'm-tag-%'");
      const page = await openSignedIn(browser, stack, operator, '/servers/overview', { locale, viewport });
      await entry(page, hosts[0]).click();
      await page.locator('[data-test=details-hostname]').filter({ hasText: hosts[0] }).waitFor();

      // One server: add a tag in its details; a bad key is refused with the server's reason.
      await page.locator('[data-test=tag-key]').fill('bad key');
      await page.locator('[data-test=tag-value]').fill('x');
      await page.locator('[data-test=tag-add]').filter({ hasText: texts.add }).click();
      await page.locator('[data-test=tag-error]').filter({ hasText: 'invalid tag key' }).waitFor();
      await page.locator('[data-test=tag-key]').fill('env');
      await page.locator('[data-test=tag-value]').fill('prod');
      await page.locator('[data-test=tag-add]').click();
      await page.locator('[data-test=server-tag]').filter({ hasText: 'env=prod' }).waitFor();
      await entry(page, hosts[0]).locator('[data-test=list-tag]').filter({ hasText: 'env=prod' }).waitFor();

      // Several: tick two servers and set role=web on both.
      await entry(page, hosts[1]).locator('[data-test=bulk-tick]').check();
      await entry(page, hosts[2]).locator('[data-test=bulk-tick]').check();
      await page.locator('[data-test=bulk-edit]').filter({ hasText: '2' }).click();
      await page.locator('[data-test=bulk-set-key]').fill('role');
      await page.locator('[data-test=bulk-set-value]').fill('web');
      if (round === 0) await screenshot(page, 'tags-bulk-dialog');
      await page.locator('[data-test=bulk-apply]').click();
      await page.locator('[data-test=bulk-tags-dialog].is-active').waitFor({ state: 'detached' }).catch(() => {});
      await entry(page, hosts[2]).locator('[data-test=list-tag]').filter({ hasText: 'role=web' }).waitFor();
      assert.equal(stack.sql("select string_agg(server_id, ',' order by server_id) from server_tags where key = 'role'"), 'm-tag-1,m-tag-2');

      for (const selector of ['[data-test=tag-filter-input]', '[data-test=bulk-edit]', '[data-test=tag-add]', '[data-test=remove-tag]']) {
        assert.equal(await inWindow(page, selector), true, selector);
      }
      await page.screenshot({ path: `${screenshotDir}/tags-servers-${locale}-${viewport.width}x${viewport.height}.png` });

      // The filter narrows the server list, and the per-server pages keep it.
      await page.locator('[data-test=tag-filter-input]').fill('role=web');
      await page.locator('[data-test=tag-filter-apply]').filter({ hasText: texts.filter }).click();
      await page.waitForFunction(() => document.querySelectorAll('[data-test=server-entry]').length === 2);
      assert.equal(await entry(page, hosts[0]).count(), 0);
      for (const path of ['/packages/overview', '/services/overview', '/firewall/overview']) {
        await page.goto(stack.url(path));
        await page.locator('[data-test=tag-filter-input]').waitFor();
        assert.equal(await page.locator('[data-test=tag-filter-input]').inputValue(), 'role=web', path);
        await page.waitForFunction(() => document.querySelectorAll('[data-test=side-list] li a').length === 2);
        assert.equal(await inWindow(page, '[data-test=tag-filter-apply]'), true, path);
        if (round < 2) await page.screenshot({ path: `${screenshotDir}/tags-filter${path.replaceAll('/', '-')}-${locale}-${viewport.width}x${viewport.height}.png` });
      }
      // A filter that is not key=value says so and keeps the list.
      await page.locator('[data-test=tag-filter-input]').fill('role');
      await page.locator('[data-test=tag-filter-apply]').click();
      await page.locator('[data-test=tag-filter-error]').waitFor();
      assert.equal(await page.locator('[data-test=side-list] li a').count(), 2);

      // Removing a tag in the details.
      await page.locator('[data-test=tag-filter-input]').fill('');
      await page.locator('[data-test=tag-filter-apply]').click();
      await page.goto(stack.url('/servers/overview'));
      await entry(page, hosts[0]).click();
      await page.locator('[data-test=server-tag]').filter({ hasText: 'env=prod' }).locator('[data-test=remove-tag]').click();
      await page.locator('[data-test=server-tag]').filter({ hasText: 'env=prod' }).waitFor({ state: 'detached' });
      assert.equal(stack.sql("select count(*) from server_tags where server_id = 'm-tag-0'"), '0');
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  });
});

// Whether the element lies across the window once scrolled to and a click at its centre reaches it.
const placementOf = (page, selector) => page.evaluate((s) => {
  const element = document.querySelector(s);
  element.scrollIntoView({ block: 'center', inline: 'nearest' });
  const box = element.getBoundingClientRect();
  return {
    across: box.left >= 0 && box.right <= window.innerWidth,
    reached: element.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)),
  };
}, selector);
const overflowsWindow = (page) => page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth);

describe('groups', () => {
  const layouts = [
    ['en-GB', { width: 1400, height: 1000 }, { create: 'Create group', every: 'every server' }],
    ['de-DE', { width: 390, height: 844 }, { create: 'Gruppe anlegen', every: 'alle Server' }],
    ['de-DE', { width: 1400, height: 1000 }, { create: 'Gruppe anlegen', every: 'alle Server' }],
    ['en-GB', { width: 390, height: 844 }, { create: 'Create group', every: 'every server' }],
  ];

  before(() => {
    ['m-grp-0', 'm-grp-1', 'm-grp-2'].forEach((machineId, i) => insertServer(stack, { machineId, hostname: `grouped-${i}`, online: false }));
    stack.sql(`insert into server_tags (server_id, key, value) values
      ('m-grp-0', 'grp', 'yes'), ('m-grp-1', 'grp', 'yes'), ('m-grp-2', 'grp', 'yes'), ('m-grp-2', 'tier', 'canary')`);
  });

  const inWindow = (page, selector) => page.evaluate((s) => {
    const element = document.querySelector(s);
    element.scrollIntoView({ block: 'center', inline: 'nearest' });
    const box = element.getBoundingClientRect();
    return box.left >= 0 && box.right <= window.innerWidth && box.width > 0 &&
      element.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
  }, selector);

  layouts.forEach(([locale, viewport, texts]) => {
    test(`a group is created, shows its member count, is changed and deleted (${locale} ${viewport.width}x${viewport.height})`, async () => {
      stack.sql('delete from server_groups');
      const page = await openSignedIn(browser, stack, operator, '/servers/groups', { locale, viewport });
      await page.locator('[data-test=groups-empty]').waitFor();
      await page.locator('[data-test=group-name]').fill('Canaries <b>');
      await page.locator('[data-test=group-allOf]').fill('grp=yes');
      await page.locator('[data-test=group-noneOf]').fill('tier=canary');
      await page.locator('[data-test=group-save]').filter({ hasText: texts.create }).click();
      const row = page.locator('[data-test=group-row]').filter({ hasText: 'Canaries <b>' });
      await row.locator('[data-test=group-row-count]').filter({ hasText: '2' }).waitFor();
      for (const selector of ['[data-test=group-save]', '[data-test=group-row-count]', '[data-test=group-edit]', '[data-test=group-delete]']) {
        assert.equal(await inWindow(page, selector), true, selector);
      }
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth), false);
      await page.screenshot({ path: `${screenshotDir}/groups-${locale}-${viewport.width}x${viewport.height}.png`, fullPage: true });

      // A bad tag is refused before it is sent; a change updates the count.
      await row.locator('[data-test=group-edit]').click();
      await page.locator('[data-test=group-anyOf]').fill('nonsense');
      await page.locator('[data-test=group-save]').click();
      await page.locator('[data-test=group-error]').waitFor();
      await page.locator('[data-test=group-anyOf]').fill('');
      await page.locator('[data-test=group-allOf]').fill('');
      await page.locator('[data-test=group-noneOf]').fill('');
      await page.locator('[data-test=group-save]').click();
      await row.filter({ hasText: texts.every }).waitFor();
      const servers = stack.sql('select count(*) from servers');
      assert.equal(await row.locator('[data-test=group-row-count]').textContent(), servers);

      await row.locator('[data-test=group-delete]').click();
      await page.locator('.dialog-approve').click();
      await page.locator('[data-test=groups-empty]').waitFor();
      assert.equal(stack.sql('select count(*) from server_groups'), '0');
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  });

  for (const [locale, viewport, texts] of [
    ['en-GB', { width: 1400, height: 1000 }, { none: 'none', set: 'Mon, Sat 22:00–04:00 (next day) · Europe/Berlin', crosses: /crosses midnight/ }],
    ['de-DE', { width: 390, height: 844 }, { none: 'keines', set: 'Mo, Sa 22:00–04:00 (nächster Tag) · Europe/Berlin', crosses: /über Mitternacht/ }],
  ]) {
    test(`a group's maintenance window is set across midnight, a zone refused, and removed (${locale} ${viewport.width}x${viewport.height})`, async () => {
      stack.sql('delete from server_groups');
      await callApi(stack, operator, 'POST', '/api/management/groups', { name: 'Night shift', allOf: [{ key: 'grp', value: 'yes' }], anyOf: [], noneOf: [] });
      const group = { id: stack.sql(`select id from server_groups where name = 'Night shift'`) };
      const page = await openSignedIn(browser, stack, operator, '/servers/groups', { locale, viewport });
      const row = page.locator('[data-test=group-row]').filter({ hasText: 'Night shift' });
      await row.locator('[data-test=group-row-window]').filter({ hasText: texts.none }).waitFor();
      assert.deepEqual(await placementOf(page, '[data-test=group-window-edit]'), { across: true, reached: true });
      await row.locator('[data-test=group-window-edit]').click();
      const dialog = page.locator('[data-test=window-dialog]');
      await dialog.filter({ hasText: 'Night shift' }).waitFor();
      for (const day of ['mon', 'sat']) await dialog.locator(`[data-test=window-day-${day}]`).check();
      await dialog.locator('[data-test=window-start]').fill('22:00');
      await dialog.locator('[data-test=window-end]').fill('04:00');
      assert.match(await dialog.locator('[data-test=window-midnight-hint]').textContent(), texts.crosses);
      await dialog.locator('[data-test=window-zone]').fill('Mars/Olympus_Mons');
      await dialog.locator('[data-test=window-save]').click();
      await dialog.locator('[data-test=window-error]').filter({ hasText: /Invalid window: .*Mars\/Olympus_Mons/ }).waitFor();
      await assert.rejects(callApi(stack, operator, 'GET', `/api/management/groups/${group.id}/window`), /404/);
      for (const selector of ['[data-test=window-day-sun]', '[data-test=window-start]', '[data-test=window-end]', '[data-test=window-zone]',
        '[data-test=window-error]', '[data-test=window-save]']) {
        assert.deepEqual(await placementOf(page, selector), { across: true, reached: true }, selector);
      }
      assert.equal(await overflowsWindow(page), false);
      await page.screenshot({ path: `${screenshotDir}/group-window-${locale}-${viewport.width}x${viewport.height}.png` });

      await dialog.locator('[data-test=window-zone]').fill('Europe/Berlin');
      await dialog.locator('[data-test=window-save]').click();
      await row.locator('[data-test=group-row-window]').filter({ hasText: texts.set }).waitFor();
      assert.equal(await dialog.isVisible(), false);
      assert.deepEqual(await callApi(stack, operator, 'GET', `/api/management/groups/${group.id}/window`),
        { timeZone: 'Europe/Berlin', days: ['mon', 'sat'], startMinute: 1320, endMinute: 240 });
      assert.equal(await overflowsWindow(page), false);
      await page.screenshot({ path: `${screenshotDir}/group-window-set-${locale}-${viewport.width}x${viewport.height}.png`, fullPage: true });

      // Opened again it shows the stored window and removes it.
      await row.locator('[data-test=group-window-edit]').click();
      assert.equal(await dialog.locator('[data-test=window-start]').inputValue(), '22:00');
      assert.equal(await dialog.locator('[data-test=window-day-sat]').isChecked(), true);
      // Measured once the dialog has laid out its footer with the added button.
      await until(async () => {
        const { across, reached } = await placementOf(page, '[data-test=window-remove]');
        return across && reached;
      }, 'the remove button inside the window');
      await dialog.locator('[data-test=window-remove]').click();
      await row.locator('[data-test=group-row-window]').filter({ hasText: texts.none }).waitFor();
      await assert.rejects(callApi(stack, operator, 'GET', `/api/management/groups/${group.id}/window`), /404 .*No maintenance window/);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});

describe('audit log, read-only accounts and paired apps', () => {
  const layouts = [['en-GB', { width: 1400, height: 1000 }], ['de-DE', { width: 1400, height: 1000 }],
    ['en-GB', { width: 390, height: 844 }], ['de-DE', { width: 390, height: 844 }]];
  const named = (locale, viewport) => `${locale}-${viewport.width}x${viewport.height}`;
  let reader;

  before(async () => {
    // 60 entries and then a real change through the API, so that the log takes two pages or more.
    stack.sql(`
      insert into audit_log (at, actor_kind, actor_subject, actor_name, action, server_id, hostname, summary, status, outcome)
        select now() - make_interval(hours => i), 'operator', 'sub-' || i, 'ops-' || (i % 3), 'unit.restart',
               '${stack.agents[0].machineId}', '${agentHost(0)}', 'unit nginx.service', 204, 'ok'
        from generate_series(1, 60) i;
    `);
    await callApi(stack, operator, 'PUT', `/api/management/server/${stack.agents[1].machineId}/auto-update`);
    reader = await signedInState(browser, stack, 'reader-anna');
  });

  for (const [locale, viewport] of layouts) {
    test(`the audit log pages newest first, filters and loads more, inside the window (${named(locale, viewport)})`, async () => {
      const german = locale === 'de-DE';
      const page = await openSignedIn(browser, stack, operator, '/servers/overview', { locale, viewport });
      await page.locator('[data-test=menu-audit]').filter({ hasText: german ? 'Änderungsprotokoll' : 'Audit log' }).click();
      await page.waitForURL((url) => url.pathname === '/audit/log');
      const entries = page.locator('[data-test=audit-entry]');
      await page.waitForFunction(() => document.querySelectorAll('[data-test=audit-entry]').length === 50);
      // The newest is the change made through the API, by the operator, on its server.
      const newest = entries.first();
      assert.equal(await newest.locator('[data-test=audit-action]').textContent(), 'auto-update.enable');
      assert.match(await newest.textContent(), new RegExp(agentHost(1)));
      assert.match(await newest.textContent(), german ? /erledigt \(204\)/ : /done \(204\)/);
      for (const selector of ['[data-test=audit-filter-server]', '[data-test=audit-filter-actor]', '[data-test=audit-filter-action]',
        '[data-test=audit-filter-from]', '[data-test=audit-filter-to]', '[data-test=audit-apply]', '[data-test=audit-more]']) {
        assert.deepEqual(await placementOf(page, selector), { across: true, reached: true }, selector);
      }
      assert.equal(await overflowsWindow(page), false);
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: `${screenshotDir}/audit-log-${named(locale, viewport)}.png` });

      // Every entry up to the newest shown (earlier tests made changes too) is reached a page at a
      // time; a change recorded after the page loaded is newer than its first entry and on no page.
      const newestShown = await newest.locator('[data-test=audit-action]').evaluate((cell) => cell.closest('[data-test=audit-entry]').dataset.id);
      const total = Number(stack.sql(`select count(*) from audit_log where id <= ${Number(newestShown)}`));
      const more = page.locator('[data-test=audit-more]');
      // Pages are asked for until every entry shows (the button's own hiding comes a moment after
      // the last page's entries, so its visibility says nothing at that point).
      for (let shown = await entries.count(); shown < total; shown = await entries.count()) {
        await more.click();
        await page.waitForFunction((n) => document.querySelectorAll('[data-test=audit-entry]').length > n, shown);
      }
      assert.equal(await entries.count(), total);
      await more.waitFor({ state: 'hidden' });

      await page.locator('[data-test=audit-filter-actor]').fill('ops-1');
      await page.locator('[data-test=audit-apply]').click();
      await page.waitForFunction(() => document.querySelectorAll('[data-test=audit-entry]').length === 20);
      await page.locator('[data-test=audit-filter-action]').fill('no.such.action');
      await page.locator('[data-test=audit-apply]').click();
      await page.locator('[data-test=audit-empty]').waitFor();
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }

  test('paired apps are listed and revoked after a confirmation, in the window on a desktop and a phone', async () => {
    stack.sql(`
      insert into pavilo_token (token, device_name, expires_at, paired_at, last_seen_at) values
        ('browser-app-one-0123456789abcdefghijklmn', 'Anna''s tablet', null, now() - interval '3 days', now() - interval '1 hour'),
        ('browser-app-two-0123456789abcdefghijklmn', 'Ops phone', null, now() - interval '1 day', null);
    `);
    for (const [locale, viewport] of layouts) {
      const page = await openSignedIn(browser, stack, operator, '/audit/apps', { locale, viewport });
      await page.locator('[data-test=paired-app-name]').filter({ hasText: "Anna's tablet" }).waitFor();
      assert.deepEqual(await placementOf(page, '[data-test=revoke-app]'), { across: true, reached: true });
      assert.deepEqual(await placementOf(page, '[data-test=menu-paired-apps]'), { across: true, reached: true });
      assert.equal(await overflowsWindow(page), false);
      await page.screenshot({ path: `${screenshotDir}/paired-apps-${named(locale, viewport)}.png` });
      await page.context().close();
    }

    const page = await openSignedIn(browser, stack, operator, '/audit/apps');
    const tablet = page.locator('[data-test=paired-app]').filter({ hasText: "Anna's tablet" });
    await tablet.locator('[data-test=revoke-app]').click();
    await page.locator('.orlane-dialog').filter({ hasText: "Anna's tablet" }).waitFor();
    await screenshot(page, 'paired-apps-revoke-dialog');
    await page.locator('.orlane-dialog .dialog-decline').click();
    assert.equal(stack.sql(`select count(*) from pavilo_token where device_name = 'Anna''s tablet'`), '1');
    await tablet.locator('[data-test=revoke-app]').click();
    await page.locator('.orlane-dialog .dialog-approve').click();
    await tablet.waitFor({ state: 'detached' });
    await page.locator('[data-test=paired-app-name]').filter({ hasText: 'Ops phone' }).waitFor();
    assert.equal(stack.sql(`select count(*) from pavilo_token where device_name = 'Anna''s tablet'`), '0');
    assert.equal(stack.sql(`select summary from audit_log where action = 'app.revoke' order by id desc limit 1`).endsWith(": Anna's tablet"), true);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  for (const [locale, viewport] of [layouts[0], layouts[3]]) {
    test(`a read-only account sees everything and its buttons that change things are disabled (${named(locale, viewport)})`, async () => {
      const page = await openSignedIn(browser, stack, reader, '/servers/overview', { locale, viewport });
      await page.locator('[data-test=read-only-note]').filter({ hasText: locale === 'de-DE' ? 'Nur lesen' : 'Read only' }).waitFor();
      await page.locator('[data-test=server-entry]').filter({ hasText: agentHost(0) }).click();
      await page.locator('[data-test=details-hostname]').filter({ hasText: agentHost(0) }).waitFor();
      for (const selector of ['[data-test=remove]', '[data-test=reboot]', '[data-test=edit-billing]', '[data-test=auto-update]',
        '[data-test=tag-add]', '[data-test=bulk-edit]']) {
        assert.equal(await page.locator(selector).isDisabled(), true, selector);
      }
      // The pairing dialog would store a code: its menu entry does nothing.
      assert.equal(await page.locator('[data-test=menu-pavilo-login]').evaluate((a) => getComputedStyle(a).pointerEvents), 'none');
      assert.equal(await overflowsWindow(page), false);
      await page.screenshot({ path: `${screenshotDir}/read-only-${named(locale, viewport)}.png` });

      await page.goto(stack.url('/packages/updates'));
      await page.locator('[data-test=update-all]').waitFor();
      assert.equal(await page.locator('[data-test=update-all]').isDisabled(), true);
      await page.locator('[data-test=menu-audit]').click();
      await page.locator('[data-test=audit-entry]').first().waitFor();
      await page.locator('[data-test=menu-paired-apps]').click();
      await page.locator('[data-test=revoke-app]').first().waitFor();
      assert.equal(await page.locator('[data-test=revoke-app]').first().isDisabled(), true);
      await page.goto(stack.url('/servers/groups'));
      await page.locator('[data-test=group-save]').waitFor();
      assert.equal(await page.locator('[data-test=group-save]').isDisabled(), true);
      assert.equal(stack.sql("select count(*) from audit_log where actor_name = 'reader-anna'"), '0');
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  }
});

describe('rollouts', () => {
  const layouts = [
    ['en-GB', { width: 1400, height: 1000 }, { start: 'Start rollout', done: 'done', offline: 'offline', paused: 'paused' }],
    ['de-DE', { width: 390, height: 844 }, { start: 'Rollout starten', done: 'fertig', offline: 'offline', paused: 'angehalten' }],
    ['de-DE', { width: 1400, height: 1000 }, { start: 'Rollout starten', done: 'fertig', offline: 'offline', paused: 'angehalten' }],
    ['en-GB', { width: 390, height: 844 }, { start: 'Start rollout', done: 'done', offline: 'offline', paused: 'paused' }],
  ];
  const machines = ['m-rol-0', 'm-rol-1', 'm-rol-2', 'm-rol-3'];

  before(() => {
    // Offline servers: the rollout skips each in its turn, so that its waves end at once.
    machines.forEach((machineId, i) => insertServer(stack, { machineId, hostname: `rolled-${i}-with-a-rather-long-host-name`, online: false }));
    stack.sql(`insert into server_tags (server_id, key, value) select id, 'rollout', 'yes' from unnest(array['${machines.join("','")}']) id`);
  });
  after(() => {
    stack.sql(`set client_min_messages = warning; delete from rollouts; delete from servers where machine_id like 'm-rol-%';
      delete from server_groups where name in ('Paged group', 'Held group')`);
  });

  const inWindow = (page, selector) => page.evaluate((s) => {
    const element = document.querySelector(s);
    element.scrollIntoView({ block: 'center', inline: 'nearest' });
    const box = element.getBoundingClientRect();
    return box.left >= 0 && box.right <= window.innerWidth && box.width > 0 &&
      element.contains(document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2));
  }, selector);

  layouts.forEach(([locale, viewport, texts]) => {
    test(`a rollout is started, followed live, paused, resumed and cancelled (${locale} ${viewport.width}x${viewport.height})`, async () => {
      stack.sql(`delete from rollouts; delete from server_groups where name = 'Rollout group';
        insert into server_groups (name, all_of) values ('Rollout group', '[{"key":"rollout","value":"yes"}]')`);
      const page = await openSignedIn(browser, stack, operator, '/packages/rollouts', { locale, viewport });
      await page.locator('[data-test=rollouts-empty]').waitFor();
      await page.locator('[data-test=rollout-group]').selectOption({ label: 'Rollout group (4)' });
      await page.locator('[data-test=rollout-first-wave]').fill('1');
      await page.locator('[data-test=rollout-wave-size]').fill('2');
      await page.locator('[data-test=rollout-wait]').fill('0');
      await page.locator('[data-test=rollout-start]').filter({ hasText: texts.start }).click();
      // The page follows the rollout to its end without a reload: every server skipped as offline.
      await page.locator('[data-test=rollout-state]').filter({ hasText: texts.done }).waitFor({ timeout: 20000 });
      assert.equal(await page.locator('[data-test=rollout-wave]').count(), 3);
      assert.equal(await page.locator('[data-test=rollout-server-state]').filter({ hasText: texts.offline }).count(), 4);
      for (const selector of ['[data-test=rollout-start]', '[data-test=rollout-state]', '[data-test=rollout-row]', '[data-test=rollout-server]']) {
        assert.equal(await inWindow(page, selector), true, selector);
      }
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > window.innerWidth), false);
      await page.screenshot({ path: `${screenshotDir}/rollouts-${locale}-${viewport.width}x${viewport.height}.png`, fullPage: true });

      // An hour between waves: after the canary it waits, and is paused, resumed and cancelled.
      await page.locator('[data-test=rollout-wait]').fill('3600');
      await page.locator('[data-test=rollout-start]').click();
      await page.locator('[data-test=rollout-next-wave]').waitFor({ timeout: 20000 });
      await page.locator('[data-test=rollout-pause]').click();
      await page.locator('[data-test=rollout-state]').filter({ hasText: texts.paused }).waitFor();
      await page.locator('[data-test=rollout-resume]').waitFor();
      assert.equal(await inWindow(page, '[data-test=rollout-resume]'), true);
      await page.locator('[data-test=rollout-resume]').click();
      await page.locator('[data-test=rollout-cancel]').click();
      await page.locator('[data-test=rollout-cancel]').waitFor({ state: 'hidden' });
      assert.equal(stack.sql('select string_agg(state, \',\' order by id) from rollouts'), 'done,cancelled');
      assert.ok(Number(stack.sql("select count(*) from audit_log where action like 'rollout.%'")) >= 5);
      assert.deepEqual(page.problems, []);
      await page.context().close();
    });
  });

  test('a read-only account sees the rollouts and cannot start or change one', async () => {
    // A rollout of its own, put straight into the tables: the test needs no other to have run.
    const id = stack.sql(`with r as (insert into rollouts (group_name, first_wave_size, wave_size, wave_wait_seconds,
        max_failures, waves, state, created_by) values ('Read group', 1, 2, 0, 0, 2, 'done', 'fixture') returning id),
      s as (insert into rollout_servers (rollout_id, server_id, hostname, position, wave, state)
        select r.id, 'm-read-' || i, 'read-' || i, i, case when i = 0 then 0 else 1 end,
          (array['done', 'skipped', 'done'])[i + 1] from r, generate_series(0, 2) i)
      select id from r`);
    const reader = await signedInState(browser, stack, 'reader-rolf');
    const page = await openSignedIn(browser, stack, reader, '/packages/rollouts', { locale: 'en-GB', viewport: { width: 390, height: 844 } });
    await page.locator('[data-test=rollout-row]').filter({ hasText: `#${id} Read group` }).waitFor();
    await page.locator('[data-test=rollout-details]').filter({ hasText: 'Read group' }).waitFor();
    assert.equal(await page.locator('[data-test=rollout-server]').count(), 3);
    assert.equal(await page.locator('[data-test=rollout-start]').isDisabled(), true);
    assert.equal(await page.locator('[data-test=rollout-wave-size]').isDisabled(), true);
    assert.equal(await page.locator('[data-test=rollout-cancel]').isVisible(), false);
    assert.deepEqual(page.problems, []);
    await page.context().close();
    stack.sql(`delete from rollouts where id = ${id}`);
  });

  test('a large rollout is shown a page of servers at a time and read only while shown and until it ends', async () => {
    // 250 offline servers: each is skipped in its turn, except every fourth from the second wave
    // on, which is also in a group whose maintenance window is three days away, so that the
    // rollout keeps running with them waiting.
    stack.sql(`insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, hostname,
        ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, server_name,
        is_online, auto_update)
      select 'm-rol-page-' || i, '', 'page-' || i || '.invalid', 19120, 'token-page-' || i,
        'paged-' || lpad(i::text, 3, '0'), 0, 0, 0, 0, false, false, 0, 0, '', false, false from generate_series(0, 249) i;
      insert into server_tags (server_id, key, value) select 'm-rol-page-' || i, 'paged', 'yes' from generate_series(0, 249) i;
      insert into server_tags (server_id, key, value) select 'm-rol-page-' || i, 'held', 'yes' from generate_series(10, 249) i where i % 4 = 3;
      insert into server_groups (name, all_of) values ('Paged group', '[{"key":"paged","value":"yes"}]'),
        ('Held group', '[{"key":"held","value":"yes"}]')`);
    const held = stack.sql("select id from server_groups where name = 'Held group'");
    const away = stack.sql(`select (array['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'])[1 + (extract(isodow from now() at time zone 'UTC')::int + 2) % 7]`);
    await callApi(stack, operator, 'PUT', `/api/management/groups/${held}/window`, { timeZone: 'UTC', days: [away], startMinute: 0, endMinute: 1 });

    const page = await openSignedIn(browser, stack, operator, '/packages/rollouts', { locale: 'en-GB', viewport: { width: 1400, height: 1000 } });
    const reads = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (request.method() === 'GET' && /^\/api\/management\/rollouts\/\d+$/.test(url.pathname)) reads.push(url.search);
    });
    await page.locator('[data-test=rollout-group]').selectOption({ label: 'Paged group (250)' });
    await page.locator('[data-test=rollout-first-wave]').fill('10');
    await page.locator('[data-test=rollout-wave-size]').fill('100');
    await page.locator('[data-test=rollout-wait]').fill('0');
    await page.locator('[data-test=rollout-max-failures]').fill('0');
    await page.locator('[data-test=rollout-start]').click();
    await until(() => stack.sql("select count(*) from rollouts where group_name = 'Paged group'") === '1', 'the rollout');
    const id = stack.sql("select id from rollouts where group_name = 'Paged group'");
    // The canaries and the second wave's servers outside the window are skipped; then it runs on.
    await until(() => stack.sql(`select count(*) from rollout_servers where rollout_id = ${id} and state = 'skipped'`) === '85', 'the skipped servers');
    await page.locator('[data-test=rollout-server-filter] option').filter({ hasText: 'offline (85)' }).waitFor({ state: 'attached' });
    assert.equal(stack.sql(`select state from rollouts where id = ${id}`), 'running');
    await page.locator('[data-test=rollout-state]').filter({ hasText: 'running' }).waitFor();

    const pageText = page.locator('[data-test=rollout-page]');
    const hosts = () => page.locator('[data-test=rollout-server] .rollout-host').allTextContents();
    assert.equal(await pageText.textContent(), 'Servers 1–100 of 250');
    assert.equal((await hosts()).length, 100);
    assert.equal(await page.locator('[data-test=rollout-wave]').count(), 2);
    assert.equal(await page.locator('[data-test=rollout-previous]').isDisabled(), true);
    await page.locator('[data-test=rollout-next]').click();
    await pageText.filter({ hasText: 'Servers 101–200 of 250' }).waitFor();
    await until(async () => (await hosts())[0] === 'paged-100', 'the second page');
    assert.equal((await hosts()).length, 100);
    await page.locator('[data-test=rollout-next]').click();
    await pageText.filter({ hasText: 'Servers 201–250 of 250' }).waitFor();
    await until(async () => (await hosts()).length === 50, 'the last page');
    assert.equal(await page.locator('[data-test=rollout-next]').isDisabled(), true);
    // The buttons below the list turn the page too, and show the new one from its top.
    await page.locator('[data-test=rollout-previous-end]').click();
    await pageText.filter({ hasText: 'Servers 101–200 of 250' }).waitFor();
    await until(async () => (await hosts())[0] === 'paged-100', 'the second page again');
    assert.equal(await page.evaluate(() => document.querySelector('[data-test=rollout-page]').getBoundingClientRect().top >= -1), true);
    // One state: from its first page, every entry in it.
    await page.locator('[data-test=rollout-server-filter]').selectOption('waiting');
    await pageText.filter({ hasText: 'Servers 1–100 of 165' }).waitFor();
    await until(async () => (await page.locator('[data-test=rollout-server-state]').allTextContents()).every((text) => text === 'waiting'), 'waiting servers only');
    assert.equal(await page.locator('[data-test=rollout-server]').count(), 100);

    // In German and on a phone too: the page's parts inside the window, its texts translated.
    for (const [locale, viewport, texts] of [
      ['en-GB', { width: 1400, height: 1000 }, { page: 'Servers 1–100 of 250', state: 'running', all: 'All servers (250)' }],
      ['en-GB', { width: 390, height: 844 }, { page: 'Servers 1–100 of 250', state: 'running', all: 'All servers (250)' }],
      ['de-DE', { width: 1400, height: 1000 }, { page: 'Server 1–100 von 250', state: 'läuft', all: 'Alle Server (250)' }],
      ['de-DE', { width: 390, height: 844 }, { page: 'Server 1–100 von 250', state: 'läuft', all: 'Alle Server (250)' }],
    ]) {
      const shown = await openSignedIn(browser, stack, operator, '/packages/rollouts', { locale, viewport });
      await shown.locator('[data-test=rollout-page]').filter({ hasText: texts.page }).waitFor();
      await shown.locator('[data-test=rollout-state]').filter({ hasText: texts.state }).waitFor();
      await shown.locator('[data-test=rollout-server-filter] option').first().filter({ hasText: texts.all }).waitFor({ state: 'attached' });
      for (const selector of ['[data-test=rollout-server-filter]', '[data-test=rollout-page]', '[data-test=rollout-next]', '[data-test=rollout-cancel]', '[data-test=rollout-server]']) {
        assert.equal(await inWindow(shown, selector), true, `${selector} ${locale} ${viewport.width}`);
      }
      assert.equal(await shown.evaluate(() => document.documentElement.scrollWidth > window.innerWidth), false);
      // On a phone the rollout's details begin below the form: the picture starts there.
      await shown.evaluate(() => (window.innerWidth > 1000 ? window.scrollTo(0, 0) : document.querySelector('[data-test=rollout-details]').scrollIntoView()));
      await shown.screenshot({ path: `${screenshotDir}/rollouts-running-${locale}-${viewport.width}x${viewport.height}.png` });
      assert.deepEqual(shown.problems, []);
      await shown.context().close();
    }

    // Every read of the rollout asked for one page of its servers, never for all of them.
    assert.ok(reads.length > 0);
    assert.deepEqual(reads.filter((search) => !/^\?servers=\d+,100(&state=\w+)?$/.test(search)), []);
    // Read every two seconds while it runs and the page is shown; not at all while it is hidden.
    const readsSince = async (ms) => {
      const before = reads.length;
      await new Promise((resolve) => setTimeout(resolve, ms));
      return reads.length - before;
    };
    assert.ok(await readsSince(4500) >= 2);
    const setHidden = (hidden) => page.evaluate((value) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    await readsSince(1000);
    assert.equal(await readsSince(5000), 0);
    const hiddenReads = reads.length;
    await setHidden(false);
    // Shown again: read at once, not only at the next round.
    await until(() => reads.length > hiddenReads, 'a read once shown', 1500);
    // Once it has ended, nothing more is read.
    await page.locator('[data-test=rollout-cancel]').click();
    await page.locator('[data-test=rollout-state]').filter({ hasText: 'cancelled' }).waitFor();
    await readsSince(1000);
    assert.equal(await readsSince(5000), 0);
    assert.deepEqual(page.problems, []);
    await page.context().close();
    stack.sql(`set client_min_messages = warning; delete from rollouts where id = ${id}; delete from servers where machine_id like 'm-rol-page-%';
      delete from server_groups where name in ('Paged group', 'Held group')`);
  });
});
