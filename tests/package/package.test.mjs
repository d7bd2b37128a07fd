// The Debian package that scripts/package builds: its files, their modes and owners, the control
// files, the extracted program serving against the test database, the systemd unit (where
// systemd-analyze can run) and lintian's verdict.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  databaseCluster, freePort, portOpen, psql, sourceDir, start, stopAll, waitForLine, waitForServer,
} from '../browser/stack.mjs';

const run = (command, args, options = {}) => execFileSync(command, args, { encoding: 'utf8', ...options });
const temporary = [];
function temporaryDir(prefix) {
  const dir = mkdtempSync(path.join(os.tmpdir(), prefix));
  temporary.push(dir);
  return dir;
}

let deb;
let root;
before(() => {
  // Builds the Release program once (ccache keeps later builds short); its output goes to ours.
  const built = spawnSync(path.join(sourceDir, 'scripts/package'), [], {
    encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 1 << 26,
  });
  assert.equal(built.status, 0, 'scripts/package failed');
  deb = built.stdout.trim().split('\n').pop();
  assert.match(deb, /\/build-release\/orlane-server_[^_]+_[a-z0-9]+\.deb$/);
  root = temporaryDir('orlane-package-root.');
  run('dpkg-deb', ['-x', deb, root]);
});
after(async () => {
  await stopAll();
  for (const dir of temporary) rmSync(dir, { recursive: true, force: true });
});

describe('the package', () => {
  test('is named after the project version and this architecture, and depends on its libraries', () => {
    const field = (name) => run('dpkg-deb', ['-f', deb, name]).trim();
    const version = readFileSync(path.join(sourceDir, 'CMakeLists.txt'), 'utf8')
      .match(/project\(orlane_server VERSION ([^ )]+)/)[1];
    const arch = run('dpkg', ['--print-architecture']).trim();
    assert.equal(field('Package'), 'orlane-server');
    assert.equal(field('Version'), version);
    assert.equal(field('Architecture'), arch);
    assert.equal(path.basename(deb), `orlane-server_${version}_${arch}.deb`);
    const depends = field('Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
    for (const library of ['libc6', 'libstdc++6', 'libpq5', 'libssl3', 'libcurl4', 'adduser']) {
      assert.ok(depends.includes(library), `Depends lacks ${library}: ${field('Depends')}`);
    }
  });

  test('holds exactly its files, owned by root, with their modes', () => {
    // drwxr-x--- root/root 0 2027-01-05 09:00 ./etc/orlane-server/
    const entries = Object.fromEntries(run('dpkg-deb', ['--contents', deb]).trim().split('\n').map((line) => {
      const [mode, owner, , , , name] = line.split(/\s+/);
      return [name, `${mode} ${owner}`];
    }).filter(([name]) => !name.endsWith('/') || name === './etc/orlane-server/'));
    assert.deepEqual(entries, {
      './etc/orlane-server/': 'drwxr-x--- root/root',
      './etc/orlane-server/orlane-server.env': '-rw-r----- root/root',
      './lib/systemd/system/orlane-server.service': '-rw-r--r-- root/root',
      './usr/bin/orlane-server': '-rwxr-xr-x root/root',
      './usr/share/doc/orlane-server/changelog.gz': '-rw-r--r-- root/root',
      './usr/share/doc/orlane-server/copyright': '-rw-r--r-- root/root',
      './usr/share/lintian/overrides/orlane-server': '-rw-r--r-- root/root',
      './usr/share/man/man8/orlane-server.8.gz': '-rw-r--r-- root/root',
    });
    const sections = run('readelf', ['-S', '-W', path.join(root, 'usr/bin/orlane-server')]);
    assert.doesNotMatch(sections, /\.symtab|\.debug_/, 'the program is not stripped');
  });

  test('marks the settings as a conffile and has executable maintainer scripts', () => {
    const control = temporaryDir('orlane-package-control.');
    run('dpkg-deb', ['-e', deb, control]);
    assert.equal(readFileSync(path.join(control, 'conffiles'), 'utf8'), '/etc/orlane-server/orlane-server.env\n');
    for (const script of ['postinst', 'prerm', 'postrm']) {
      const file = path.join(control, script);
      assert.equal(statSync(file).mode & 0o777, 0o755, script);
      run('sh', ['-n', file]);
    }
  });

  test('maintainer scripts create the user, never enable the service themselves, and purge it all', () => {
    const control = temporaryDir('orlane-package-scripts.');
    run('dpkg-deb', ['-e', deb, control]);
    // Every system tool the scripts call is a stub that records its call; getent and
    // deb-systemd-helper answer as the case says. Like the real helper, was-enabled holds for a
    // unit that it has no state of yet.
    const stubs = temporaryDir('orlane-package-stubs.');
    const log = path.join(stubs, 'calls');
    const tools = ['adduser', 'deluser', 'delgroup', 'getent', 'dpkg-statoverride', 'chown', 'chmod', 'rm',
      'systemctl', 'deb-systemd-helper', 'deb-systemd-invoke'];
    for (const tool of tools) {
      writeFileSync(path.join(stubs, tool), `#!/bin/sh
echo "${tool} $*" >>"${log}"
case "${tool} $1 $2" in
  "getent "*) [ "$STUB_USER_EXISTS" = 1 ] ;;
  "dpkg-statoverride "*) exit 1 ;;
  "deb-systemd-helper debian-installed"*) [ "$STUB_INSTALLED" = 1 ] ;;
  "deb-systemd-helper --quiet was-enabled") [ "$STUB_ENABLED" = 1 ] || [ "$STUB_INSTALLED" != 1 ] ;;
esac
`, { mode: 0o755 });
    }
    const calls = (script, args, env) => {
      writeFileSync(log, '');
      run('sh', ['-e', path.join(control, script), ...args], { env: { ...process.env, ...env, PATH: `${stubs}:/usr/bin:/bin` } });
      return readFileSync(log, 'utf8').trim().split('\n').filter((line) => line !== '');
    };

    const install = calls('postinst', ['configure', ''], {});
    assert.ok(install.some((c) => /^adduser --system --group .*orlane-server$/.test(c)), install.join('\n'));
    assert.ok(install.includes('chown root:orlane-server /etc/orlane-server'), install.join('\n'));
    assert.ok(install.includes('chmod 0750 /etc/orlane-server'), install.join('\n'));
    assert.ok(install.includes('deb-systemd-helper update-state orlane-server.service'), install.join('\n'));
    assert.deepEqual(install.filter((c) => / (enable|start|restart|try-restart) /.test(`${c} `)), []);

    const upgrade = calls('postinst', ['configure', '0.0.1'], { STUB_USER_EXISTS: '1', STUB_INSTALLED: '1', STUB_ENABLED: '1' });
    assert.ok(!upgrade.some((c) => c.startsWith('adduser')), upgrade.join('\n'));
    assert.ok(upgrade.includes('deb-systemd-helper enable orlane-server.service'), 'an enabled service stays enabled');
    const disabled = calls('postinst', ['configure', '0.0.1'], { STUB_USER_EXISTS: '1', STUB_INSTALLED: '1' });
    assert.ok(!disabled.some((c) => / enable /.test(`${c} `)), disabled.join('\n'));

    const purge = calls('postrm', ['purge'], { STUB_USER_EXISTS: '1' });
    for (const expected of ['deb-systemd-helper purge orlane-server.service', 'rm -rf /etc/orlane-server /var/lib/orlane-server',
      'deluser --system --quiet orlane-server']) {
      assert.ok(purge.includes(expected), `${expected} missing from\n${purge.join('\n')}`);
    }
    const remove = calls('postrm', ['remove'], { STUB_USER_EXISTS: '1' });
    assert.ok(!remove.some((c) => c.startsWith('rm ') || c.startsWith('deluser')), 'a removal keeps settings and user');
  });

  test('names every setting of the README in its example settings, with no secret filled in', () => {
    const readme = readFileSync(path.join(sourceDir, 'README.md'), 'utf8');
    const table = readme.slice(readme.indexOf('## Configuration'), readme.indexOf('### ', readme.indexOf('## Configuration')));
    const settings = table.split('\n').filter((line) => line.startsWith('| `'))
      .flatMap((line) => [...line.split('|')[1].matchAll(/`([A-Z][A-Z0-9_]+)`/g)].map((m) => m[1]));
    assert.ok(settings.length > 30, `read ${settings.length} settings from the README`);
    const env = readFileSync(path.join(root, 'etc/orlane-server/orlane-server.env'), 'utf8');
    const named = new Set([...env.matchAll(/^#?([A-Z][A-Z0-9_]+)=/gm)].map((m) => m[1]));
    assert.deepEqual(settings.filter((name) => !named.has(name)), []);
    const active = Object.fromEntries(env.split('\n').filter((line) => line && !line.startsWith('#')).map((line) => {
      assert.match(line, /^[A-Z][A-Z0-9_]+=/, 'systemd reads KEY=value lines only');
      return [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)];
    }));
    for (const secret of ['OIDC_SERVER_CLIENT_SECRET', 'REGISTRATION_KEY']) {
      assert.match(active[secret], /^(<[^>]+>)?$/, `${secret} is a placeholder or empty`);
    }
    assert.match(active.DATABASE_URL, /<password>/);
  });
});

describe('the extracted program', () => {
  test('serves the page and refuses an API call without a token', { timeout: 120000 }, async () => {
    const cluster = databaseCluster();
    const name = `orlane_package_${randomBytes(6).toString('hex')}`;
    psql(cluster, `create database ${name}`);
    let server;
    try {
      const idpDir = temporaryDir('orlane-package-idp.');
      const clientSecret = randomBytes(16).toString('hex');
      const idp = start('node', [path.join(sourceDir, 'tools/idp/server.mjs')], {
        IDP_PORT: '0', IDP_DIR: idpDir, IDP_SERVER_CLIENT_SECRET: clientSecret,
      });
      const push = start('node', [path.join(sourceDir, 'tools/push-fake/server.mjs')], {
        PUSH_FAKE_DIR: temporaryDir('orlane-package-push.'),
      });
      const json = (line) => (line.startsWith('{') ? JSON.parse(line) : undefined);
      const [idpReady, pushReady] = await Promise.all([
        waitForLine(idp, json, 'the identity provider'), waitForLine(push, json, 'the push fake'),
      ]);
      const port = await freePort();
      // An empty working directory, as the service's state directory is: no .env of ours is read.
      server = start(path.join(root, 'usr/bin/orlane-server'), [], {
        DATABASE_URL: cluster.replace(/\/[^/?]*(\?|$)/, `/${name}$1`),
        LISTEN_ADDRESS: `127.0.0.1:${port}`,
        OIDC_DOMAIN: idpReady.domain,
        OIDC_SERVER_CLIENT_ID: 'orlane-server',
        OIDC_SERVER_CLIENT_SECRET: clientSecret,
        OIDC_FRONTEND_CLIENT_ID: 'orlane-web',
        SSL_CERT_FILE: idpReady.caFile,
        GOOGLE_APPLICATION_CREDENTIALS: pushReady.credentials,
        FCM_SEND_URL: pushReady.url,
        REGISTRATION_KEY: randomBytes(16).toString('hex'),
        QUILLET_REPOSITORY_URL: 'https://repository.invalid',
        PUBLIC_URL: `http://127.0.0.1:${port}`,
        NTFY_SERVER: '',
        ENV: '',
      }, { cwd: temporaryDir('orlane-package-state.') });
      const serving = waitForLine(server, (line) => (line.includes('msg="Serving at ') ? line : undefined), 'orlane-server');
      await waitForServer(server, () => portOpen(port), 'did not listen');
      await serving;
      const startLog = server.log.join('\n');
      assert.doesNotMatch(startLog, /level=(WARN|ERROR)/, startLog);

      const page = await fetch(`http://127.0.0.1:${port}/`);
      assert.equal(page.status, 200);
      assert.match(page.headers.get('content-type'), /text\/html/);
      assert.match(await page.text(), /<html/i);
      const refused = await fetch(`http://127.0.0.1:${port}/api/management/server`);
      assert.equal(refused.status, 401);
    } finally {
      if (server && server.exitCode === null && server.signalCode === null) {
        server.kill('SIGTERM');
        await once(server, 'exit');
      }
      psql(cluster, `drop database if exists ${name} with (force)`);
    }
  });
});

describe('the unit and the package as Debian sees them', () => {
  test('the unit runs the program as its user, in its state folder, with the packaged settings', () => {
    const unit = readFileSync(path.join(root, 'lib/systemd/system/orlane-server.service'), 'utf8');
    const values = (key) => [...unit.matchAll(new RegExp(`^${key}=(.*)$`, 'gm'))].map((m) => m[1]);
    assert.deepEqual(values('ExecStart'), ['/usr/bin/orlane-server']);
    assert.deepEqual(values('User'), ['orlane-server']);
    assert.deepEqual(values('EnvironmentFile'), ['/etc/orlane-server/orlane-server.env']);
    // The server reads .env of its working directory: it must be the service's own folder.
    assert.deepEqual(values('StateDirectory'), ['orlane-server']);
    assert.deepEqual(values('WorkingDirectory'), ['/var/lib/orlane-server']);
    assert.deepEqual(values('CapabilityBoundingSet'), ['']);
  });

  test('systemd-analyze verify finds nothing in the unit', (t) => {
    const analyze = spawnSync('systemd-analyze', ['--version'], { encoding: 'utf8' });
    if (analyze.error) {
      t.skip(`systemd-analyze cannot be run here: ${analyze.error.message}`);
      return;
    }
    // The unit as installed, but starting the extracted program: verify checks that it exists.
    const unitDir = temporaryDir('orlane-package-unit.');
    const unit = path.join(unitDir, 'orlane-server.service');
    const installed = readFileSync(path.join(root, 'lib/systemd/system/orlane-server.service'), 'utf8');
    assert.match(installed, /^ExecStart=\/usr\/bin\/orlane-server$/m);
    writeFileSync(unit, installed.replace(/^ExecStart=\/usr\/bin\//m, `ExecStart=${root}/usr/bin/`));
    const verified = spawnSync('systemd-analyze', ['verify', '--man=no', unit], { encoding: 'utf8' });
    const output = `${verified.stdout}${verified.stderr}`.trim();
    // Without a running systemd or its bus some versions cannot load units at all: that says
    // nothing about the unit.
    if (verified.status !== 0 && /Failed to (initialize manager|connect to bus|setup working directory)|Operation not permitted/.test(output)) {
      t.skip(`systemd-analyze verify cannot run in this environment: ${output}`);
      return;
    }
    t.diagnostic(`systemd-analyze verify: ${output || '(no findings)'}`);
    assert.equal(verified.status, 0, output);
    assert.equal(output, '', 'systemd-analyze verify reported findings');
  });

  test('lintian reports no error', (t) => {
    const linted = spawnSync('lintian', ['--tag-display-limit', '0', '--display-info', deb], { encoding: 'utf8' });
    assert.ok(!linted.error, `lintian cannot be run (scripts/setup installs it with ORLANE_FOR_TESTS=1): ${linted.error}`);
    const output = `${linted.stdout}${linted.stderr}`.trim();
    t.diagnostic(`lintian:\n${output || '(no tags)'}`);
    assert.doesNotMatch(output, /^E: /m, output);
  });
});
