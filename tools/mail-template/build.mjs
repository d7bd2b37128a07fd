#!/usr/bin/env node
// Renders the mail template's design source (src/mailer/tmpl/updates.mjml) into the HTML
// template the server embeds (src/mailer/tmpl/updates). Run it after editing the source and
// commit both files:  node tools/mail-template/build.mjs
// With --check it writes nothing and fails when the committed HTML differs from a fresh render.

import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import mjml2html from 'mjml';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const source = path.join(root, 'src/mailer/tmpl/updates.mjml');
const target = path.join(root, 'src/mailer/tmpl/updates');

const { html, errors } = mjml2html(readFileSync(source, 'utf8'), { validationLevel: 'strict', minify: false });
if (errors.length) {
  for (const e of errors) console.error(`${source}:${e.line}: ${e.message}`);
  process.exit(1);
}
const rendered = html.endsWith('\n') ? html : html + '\n';

if (process.argv.includes('--check')) {
  const committed = readFileSync(target, 'utf8');
  if (committed !== rendered) {
    console.error(`${target} is out of date: run node tools/mail-template/build.mjs and commit the result`);
    process.exit(1);
  }
} else {
  writeFileSync(target, rendered);
}
