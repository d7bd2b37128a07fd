// Package overview of one server: installed and available packages, marks for install, update
// and removal, and the transaction that applies them.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { localizeHtml, t } from '/static/js/app/application.js';
import { get, put } from '/static/js/app/http.js';
import { alert } from '/static/js/ui/dialogs.js';
import { serverSideList } from '/static/js/ui/server-side-list.js';

// How often the page reads the server's state while package work runs on it, and after how many
// failed reads in a row it gives up.
const followInterval = 2500;
const followFailuresAllowed = 5;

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
  // Set once the selected server's current state was read.
  stateKnown: false,
  // The server whose package work ended while the page followed it (for the note that says so).
  finishedOn: null,
  followTimer: null,
  following: 0,
  // Set when the page gave up following after failed reads of the server's state.
  followFailed: false,
  // The handler that resumes following once the page is shown again (while it is hidden).
  resumeWhenShown: null,
  searchTimer: null,

  async init() {
    this.$watch('performingTransaction', (running) => (running ? this.follow() : this.stopFollowing()));
    const markUpdates = new URLSearchParams(location.search).get('selected') === 'updates';
    await this.loadServerList();
    const server = this.serverToShowFirst();
    if (!server) return;
    await this.selectServer(server);
    if (markUpdates) this.markAllUpdates();
  },

  destroy() {
    this.stopFollowing();
    clearTimeout(this.searchTimer);
  },

  // The installed packages whose name holds the filter text, in any case.
  get filteredInstalled() {
    const filter = this.installedFilter.toLocaleLowerCase();
    return this.installedPackages.filter((p) => p.name.toLocaleLowerCase().includes(filter));
  },

  get canChange() {
    return this.stateKnown && !this.performingTransaction && !!this.selectedServer?.isOnline;
  },

  async selectServer(server) {
    this.rememberServer(server);
    this.markedForInstall = [];
    this.markedForUpdate = [];
    this.markedForDelete = [];
    this.finishedOn = null;
    this.followFailed = false;
    // The list was read when the page opened: nothing can be applied until the server's current
    // state is known (package work may have started since, from this page too). A failed read
    // leaves the state the list gave.
    this.stateKnown = false;
    this.stopFollowing();
    this.performingTransaction = false;
    const [state] = await Promise.all([this.readServerState(), this.loadInstalled(), this.loadAvailable()]);
    if (this.selectedServer?.machineId !== server.machineId) return;
    if (state) this.selectedServer = { ...this.selectedServer, status: state.status, isOnline: state.isOnline };
    // Any package work on the server (installing, updating, removing) counts as a running transaction.
    this.performingTransaction = this.selectedServer.status !== 0;
    if (this.performingTransaction) this.follow();
    this.stateKnown = true;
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

  // Follows the selected server's package work while it runs: every few seconds its state is read,
  // while the page is shown. The work counts as ended once the server reads idle twice in a row
  // (between the steps of a transaction, and while the package list is refreshed after the last
  // one, it reads idle for a moment); then the installed packages are read once more. After a few
  // failed reads in a row the page gives up and says so.
  follow() {
    this.stopFollowing();
    this.followFailed = false;
    const following = this.following;
    let idleReads = 0;
    let failedReads = 0;
    const schedule = () => {
      this.followTimer = setTimeout(() => {
        if (!document.hidden) {
          read();
          return;
        }
        this.resumeWhenShown = () => {
          if (document.hidden) return;
          this.stopWaitingToBeShown();
          read();
        };
        document.addEventListener('visibilitychange', this.resumeWhenShown);
      }, followInterval);
    };
    const read = async () => {
      const state = await this.readServerState();
      if (following !== this.following) return;
      failedReads = state ? 0 : failedReads + 1;
      if (failedReads >= followFailuresAllowed) {
        this.followFailed = true;
        return;
      }
      if (state) {
        idleReads = state.status === 0 ? idleReads + 1 : 0;
        this.selectedServer = { ...this.selectedServer, status: state.status, isOnline: state.isOnline };
      }
      if (idleReads < 2) {
        schedule();
        return;
      }
      await this.loadInstalled();
      if (following !== this.following) return;
      this.finishedOn = this.selectedServer.machineId;
      this.performingTransaction = false;
    };
    schedule();
  },

  stopFollowing() {
    this.following += 1;
    clearTimeout(this.followTimer);
    this.stopWaitingToBeShown();
  },

  stopWaitingToBeShown() {
    if (this.resumeWhenShown) document.removeEventListener('visibilitychange', this.resumeWhenShown);
    this.resumeWhenShown = null;
  },

  async readServerState() {
    try {
      return await get(this.serverPath());
    } catch (error) {
      console.error('server state', error);
      return null;
    }
  },

  get logsPath() {
    return `/packages/logs?server=${encodeURIComponent(this.selectedServer?.machineId ?? '')}`;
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
      this.finishedOn = null;
      this.performingTransaction = true;
      await alert({
        title: t('packages-overview-transaction-started-title'),
        message: localizeHtml('packages-overview-transaction-started-message', { logs: this.logsPath }),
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
