// Enrolment page: the commands that install the quillet agent on a new machine and enrol it here.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { get } from '/static/js/app/http.js';
import { copyText } from '/static/js/ui/clipboard.js';

const versions = [
  { value: 'noble', label: 'Ubuntu 24.04 Noble Numbat' },
  { value: 'resolute', label: 'Ubuntu 26.04 Resolute Raccoon' },
];

// A word as the shell reads it: quoted when it holds anything but plain characters.
const shellWord = (word) => (/^[\w.@%+=:,/-]+$/.test(word) ? word : `'${word.replaceAll("'", "'\\''")}'`);

Alpine.data('enrollmentData', () => ({
  hoster: 'Local',
  origin: location.origin,
  registrationKey: '',
  version: 'noble',
  versions,
  // The package repository of the agent (QUILLET_REPOSITORY_URL); empty when it is not set.
  repositoryUrl: (window.orlaneSettings?.repositoryUrl ?? '').trim(),
  // The server's public address (PUBLIC_URL) when the operator set one, else null.
  publicUrl: null,
  // The code block whose text was copied last, while its note shows.
  copied: '',
  copiedTimer: null,

  async init() {
    const [registrationKey, enrollment] = await Promise.all([
      // The key lets machines into the fleet: an account that may only read is refused it.
      get('/api/settings/registrationkey').catch((error) => {
        if (error?.status !== 403) console.error('registration key', error);
      }),
      get('/api/management/enrollment').catch((error) => console.error('enrolment settings', error)),
    ]);
    this.registrationKey = registrationKey ?? '';
    this.publicUrl = enrollment?.publicUrl || null;
  },

  destroy() {
    clearTimeout(this.copiedTimer);
  },

  // The address agents enrol with: the public one when it is set, else the one this page came from.
  get serverAddress() {
    return this.publicUrl ?? this.origin;
  },

  async copy(block, text) {
    if (!(await copyText(text))) return;
    this.copied = block;
    clearTimeout(this.copiedTimer);
    this.copiedTimer = setTimeout(() => {
      this.copied = '';
    }, 2000);
  },

  get repositoryConfigured() {
    return this.repositoryUrl !== '';
  },

  get installScript() {
    // The address is the operator's setting: quoted, so that the shell takes it as it stands.
    const repository = `${this.repositoryUrl.replace(/\/+$/, '')}/api/packages/server/debian`;
    const sourceLine = `deb [signed-by=/etc/apt/keyrings/forgejo-server.asc] ${repository} ${this.version} main`;
    return [
      'sudo mkdir -p /etc/apt/keyrings',
      `sudo curl ${shellWord(`${repository}/repository.key`)} -o /etc/apt/keyrings/forgejo-server.asc`,
      `echo ${shellWord(sourceLine)} | sudo tee -a /etc/apt/sources.list.d/forgejo.list`,
      'sudo apt update',
      'sudo apt install -y quillet-agent',
    ].join('\n');
  },

  get enrollCommand() {
    return `sudo quillet-agent enroll --hoster ${shellWord(this.hoster)} --orlane-server ${shellWord(this.serverAddress)} --registration-key ${shellWord(this.registrationKey)}`;
  },
}));
