// Package overview of one server: installed and available packages, marks for install, update
// and removal, and the transaction that applies them.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { t } from '/static/js/app/application.js';
import { get, put } from '/static/js/app/http.js';
import { alert } from '/static/js/ui/dialogs.js';
import { serverSideList } from '/static/js/ui/server-side-list.js';

const toggle = (list, name) => (list.includes(name) ? list.filter((n) => n !== name) : [...list, name]);

Alpine.data('packagesOverviewData', () => ({
  ...serverSideList(),
  markedForInstall: [],
  markedForUpdate: [],
  markedForDelete: [],
  packageType: 'installed',
  installedPackages: [],
  availablePackages: [],
  installedFilter: '',
  availableKeyword: '',
  performTransactionOpen: false,
  performingTransaction: false,
  reloadTimer: null,
  searchTimer: null,

  async init() {
    this.$watch('performingTransaction', (running) => (running ? this.startReloading() : this.stopReloading()));
    const markUpdates = new URLSearchParams(location.search).get('selected') === 'updates';
    await this.loadServerList();
    const server = this.serverToShowFirst();
    if (!server) return;
    await this.selectServer(server);
    if (markUpdates) this.markAllUpdates();
  },

  destroy() {
    this.stopReloading();
    clearTimeout(this.searchTimer);
  },

  get filteredInstalled() {
    return this.installedPackages.filter((p) => p.name.includes(this.installedFilter));
  },

  get canChange() {
    return !this.performingTransaction && !!this.selectedServer?.isOnline;
  },

  async selectServer(server) {
    this.rememberServer(server);
    this.markedForInstall = [];
    this.markedForUpdate = [];
    this.markedForDelete = [];
    // Any package work on the server (installing, updating, removing) counts as a running transaction.
    this.performingTransaction = server.status !== 0;
    await Promise.all([this.loadInstalled(), this.loadAvailable()]);
  },

  async loadInstalled() {
    try {
      this.installedPackages = (await get(this.serverPath('/package/installed'))) ?? [];
    } catch (error) {
      console.error('installed packages', error);
    }
  },

  async loadAvailable() {
    const query = this.availableKeyword ? `?keyword=${encodeURIComponent(this.availableKeyword)}` : '';
    try {
      this.availablePackages = (await get(this.serverPath(`/package/available${query}`))) ?? [];
    } catch (error) {
      console.error('available packages', error);
    }
  },

  searchAvailable() {
    clearTimeout(this.searchTimer);
    this.searchTimer = setTimeout(() => this.loadAvailable(), 300);
  },

  startReloading() {
    this.stopReloading();
    this.reloadTimer = setInterval(() => this.reloadWhileRunning(), 30000);
  },

  stopReloading() {
    clearInterval(this.reloadTimer);
    this.reloadTimer = null;
  },

  async reloadWhileRunning() {
    await this.loadInstalled();
    await this.loadServerList();
    const server = this.servers.find((s) => s.machineId === this.selectedServer?.machineId);
    if (server) {
      this.selectedServer = server;
      this.performingTransaction = server.status !== 0;
    }
  },

  markAllUpdates() {
    this.markedForUpdate = this.installedPackages.filter((p) => p.hasUpdate).map((p) => p.name);
  },

  toggleRemoval(name) {
    this.markedForDelete = toggle(this.markedForDelete, name);
  },

  toggleInstall(name) {
    this.markedForInstall = toggle(this.markedForInstall, name);
  },

  async applyTransaction() {
    try {
      await put(this.serverPath('/package/transaction'), {
        update: true,
        install: this.markedForInstall,
        uninstall: this.markedForDelete,
      });
      this.performTransactionOpen = false;
      this.markedForInstall = [];
      this.markedForUpdate = [];
      this.markedForDelete = [];
      this.performingTransaction = true;
      await alert({
        title: t('packages-overview-transaction-started-title'),
        message: t('packages-overview-transaction-started-message'),
        closeLabel: t('close'),
        positive: true,
      });
    } catch (error) {
      console.error('package transaction', error);
      await alert({
        title: t('packages-overview-transaction-failed-title'),
        message: t('packages-overview-transaction-failed-message'),
        closeLabel: t('close'),
        negative: true,
      });
    }
  },
}));
