// The API description (docs/openapi.yaml) against what it describes: Redocly's validator and
// rules, every $ref resolving, the router tree the server builds (tools/route-list, built from
// app::RegisterRoutes as start-up builds it), and the README's API section.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { parse } from 'yaml';

const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const binaryDir = process.env.ORLANE_BINARY_DIR ?? path.join(sourceDir, 'build');
const documentPath = path.join(sourceDir, 'docs/openapi.yaml');
const document = parse(readFileSync(documentPath, 'utf8'));
const methods = ['get', 'put', 'post', 'delete', 'patch', 'head', 'options', 'trace'];

// "GET /path" of every operation of the document, with the path item's x-route (prefix,
// catch-all or none).
function documentedOperations() {
  const operations = [];
  for (const [pathName, item] of Object.entries(document.paths)) {
    for (const method of methods) {
      if (item[method]) operations.push({ method: method.toUpperCase(), path: pathName, route: item['x-route'] });
    }
  }
  return operations;
}

const named = (operation) => `${operation.method} ${operation.path}`;

test('redocly lint finds nothing (OpenAPI 3.1 schema and the recommended rules)', () => {
  const lint = spawnSync(path.join(sourceDir, 'node_modules/.bin/redocly'),
    ['lint', '--config', path.join(sourceDir, 'docs/redocly.yaml'), documentPath], {
      encoding: 'utf8',
      env: { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true', NO_COLOR: '1' },
    });
  assert.equal(lint.status, 0, `${lint.stdout}\n${lint.stderr}`);
  assert.match(lint.stdout + lint.stderr, /Your API description is valid/);
});

test('every $ref of the document names something the document holds', () => {
  const refs = [];
  (function collect(value, at) {
    if (Array.isArray(value)) value.forEach((item, index) => collect(item, `${at}/${index}`));
    else if (value && typeof value === 'object') {
      for (const [key, item] of Object.entries(value)) {
        if (key === '$ref') refs.push({ ref: item, at });
        else collect(item, `${at}/${key}`);
      }
    }
  })(document, '#');
  assert.ok(refs.length > 50, `only ${refs.length} references found`);
  const unresolved = refs.filter(({ ref }) => {
    if (!ref.startsWith('#/')) return true;
    let target = document;
    for (const part of ref.slice(2).split('/')) {
      target = target?.[part.replaceAll('~1', '/').replaceAll('~0', '~')];
    }
    return target === undefined;
  });
  assert.deepEqual(unresolved, []);
});

test('the document describes every route the server registers and nothing else', () => {
  // Settings that add routes are on, so that the routes they add are listed too.
  const listing = spawnSync(path.join(binaryDir, 'bin/route-list'), [], {
    encoding: 'utf8',
    env: { ...process.env, METRICS_ENABLED: 'true' },
  });
  assert.equal(listing.status, 0, listing.stderr);
  const entries = listing.stdout.trim().split('\n').map((line) => {
    const [kind, method, routePath = ''] = line.split(' ');
    return { kind, method, path: routePath };
  });
  assert.ok(entries.length > 50, listing.stdout);

  const operations = documentedOperations();
  const missing = [];
  const matched = new Set();
  for (const entry of entries) {
    let found;
    if (entry.kind === 'route') {
      // A route of every method ("*") is documented with the methods it is meant for.
      found = operations.filter((op) => (entry.method === '*' || op.method === entry.method) && op.path === entry.path && !op.route);
    } else if (entry.kind === 'prefix') {
      // Documented as the prefix followed by one path parameter that stands for the rest.
      found = operations.filter((op) => op.route === 'prefix' && op.path.replace(/\{[^}/]+\}$/, '') === entry.path);
    } else if (entry.kind === 'predicate') {
      found = operations.filter((op) => op.route === 'catch-all');
    } else {
      assert.fail(`unknown entry ${JSON.stringify(entry)}`);
    }
    if (found.length === 0) missing.push(`${entry.kind} ${entry.method} ${entry.path}`);
    for (const op of found) matched.add(named(op));
  }
  const unregistered = operations.map(named).filter((name) => !matched.has(name));
  assert.deepEqual({ undocumented: missing, unregistered }, { undocumented: [], unregistered: [] });
});

test("the README's API section lists the routes the document describes", () => {
  const readme = readFileSync(path.join(sourceDir, 'README.md'), 'utf8');
  const start = readme.indexOf('\n## API\n');
  assert.ok(start >= 0, 'README has an "## API" section');
  const end = readme.indexOf('\n## ', start + 1);
  const section = readme.slice(start, end < 0 ? undefined : end);
  const listed = [...section.matchAll(/^\| (GET|PUT|POST|DELETE|PATCH|HEAD|OPTIONS) \| `([^`]+)` \|/gm)]
    .map(([, method, routePath]) => `${method} ${routePath}`);
  assert.equal(new Set(listed).size, listed.length, 'a route is listed twice');
  assert.deepEqual([...listed].sort(), documentedOperations().map(named).sort());
});
