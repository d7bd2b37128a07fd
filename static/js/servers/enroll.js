// Enrolment page: the commands that install the quillet agent on a new machine and enrol it here.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { get } from '/static/js/app/http.js';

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

  async init() {
    try {
      this.registrationKey = (await get('/api/settings/registrationkey')) ?? '';
    } catch (error) {
      console.error('registration key', error);
    }
  },

  get repositoryConfigured() {
    return this.repositoryUrl !== '';
  },

  get installScript() {
    const base = this.repositoryUrl.replace(/\/+$/, '');
    return [
      'sudo mkdir -p /etc/apt/keyrings',
      `sudo curl ${base}/api/packages/server/debian/repository.key -o /etc/apt/keyrings/forgejo-server.asc`,
      `echo "deb [signed-by=/etc/apt/keyrings/forgejo-server.asc] ${base}/api/packages/server/debian ${this.version} main" | sudo tee -a /etc/apt/sources.list.d/forgejo.list`,
      'sudo apt update',
      'sudo apt install -y quillet-agent',
    ].join('\n');
  },

  get enrollCommand() {
    return `sudo quillet-agent enroll --hoster ${shellWord(this.hoster)} --orlane-server ${this.origin} --registration-key ${shellWord(this.registrationKey)}`;
  },
}));
