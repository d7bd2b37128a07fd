// Rollouts page: updates of every package over a group's servers in waves, started here, and
// the selected rollout followed live. A rollout may hold thousands of servers, so the page asks
// for a page of them at a time (`?servers=<offset>,<limit>`, optionally of one state) and learns
// the totals from the rollout's counts. While the page is visible, the selected rollout is read
// every two seconds until it has ended, and the list every ten seconds while one of its
// rollouts is active (every thirty otherwise, to find rollouts started elsewhere); a hidden page
// reads nothing and catches up when it is shown again.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { t } from '/static/js/app/application.js';
import { get, post, put } from '/static/js/app/http.js';

const pollInterval = 2000;
const listInterval = 10000;
const idleListInterval = 30000;
const pageSize = 100;
const active = ['waiting', 'running', 'paused'];
const serverStates = ['waiting', 'running', 'done', 'failed', 'skipped'];
const emptyForm = () => ({ groupId: '', firstWaveKind: 'count', firstWave: 1, waveSize: 10, waveWaitSeconds: 300, maxFailures: 0 });
const isActive = (rollout) => active.includes(rollout.state);
// The list's entry of a rollout: its summary without servers.
const summaryOf = ({ servers, ...summary }) => summary;

Alpine.data('rolloutsData', () => ({
  groups: [],
  rollouts: [],
  selected: null,
  serverStates,
  // The page of the selected rollout's servers: its first position and the state shown ('' for all).
  offset: 0,
  serverState: '',
  form: emptyForm(),
  error: '',
  pollTimer: null,
  listDue: 0,
  generation: 0,
  // Counts the operator's changes: a poll answer older than the latest change is dropped.
  changes: 0,
  // Counts the reads of the selected rollout: only the answer to the latest is shown.
  reads: 0,
  whenShown: null,

  async init() {
    this.whenShown = () => {
      if (!document.hidden) this.poll(this.generation);
    };
    document.addEventListener('visibilitychange', this.whenShown);
    try {
      this.groups = (await get('/api/management/groups')) ?? [];
    } catch (error) {
      console.error('groups', error);
    }
    if (this.groups.length > 0) this.form.groupId = String(this.groups[0].id);
    await this.loadList();
    if (this.rollouts.length > 0) await this.select(this.rollouts[0].id);
    this.schedule(this.generation);
  },

  destroy() {
    this.generation += 1;
    clearTimeout(this.pollTimer);
    document.removeEventListener('visibilitychange', this.whenShown);
  },

  schedule(generation) {
    clearTimeout(this.pollTimer);
    if (generation === this.generation && !document.hidden) this.pollTimer = setTimeout(() => this.poll(generation), pollInterval);
  },

  // One round of the live view; a hidden page schedules none (visibilitychange starts the next).
  async poll(generation) {
    clearTimeout(this.pollTimer);
    if (generation !== this.generation || document.hidden) return;
    if (Date.now() >= this.listDue) await this.loadList();
    if (this.selected && isActive(this.selected)) await this.loadSelected();
    this.schedule(generation);
  },

  async loadList() {
    const changes = this.changes;
    const generation = this.generation;
    try {
      const rollouts = (await get('/api/management/rollouts')) ?? [];
      if (generation !== this.generation || changes !== this.changes) return;
      this.rollouts = rollouts;
    } catch (error) {
      console.error('rollouts', error);
    }
    this.listDue = Date.now() + (this.rollouts.some(isActive) ? listInterval : idleListInterval);
  },

  // Reads the selected rollout with the page of its servers shown.
  async loadSelected(id = this.selected?.id) {
    if (!id) return;
    const changes = this.changes;
    const generation = this.generation;
    this.reads += 1;
    const read = this.reads;
    const state = this.serverState ? `&state=${this.serverState}` : '';
    try {
      const rollout = await get(`/api/management/rollouts/${id}?servers=${this.offset},${pageSize}${state}`);
      if (generation !== this.generation || changes !== this.changes || read !== this.reads || !rollout) return;
      this.show(rollout);
      // Fewer servers than the page starts at (the state shown has fewer now): the last page.
      if (this.offset > 0 && this.offset >= this.matching()) {
        this.offset = Math.max(0, Math.floor((this.matching() - 1) / pageSize) * pageSize);
        await this.loadSelected(id);
      }
    } catch (error) {
      console.error('rollout', error);
    }
  },

  // Shows a rollout as selected and brings its entry in the list up to date.
  show(rollout) {
    this.selected = rollout;
    const at = this.rollouts.findIndex((r) => r.id === rollout.id);
    if (at >= 0) this.rollouts[at] = summaryOf(rollout);
  },

  async select(id) {
    if (this.selected?.id !== id) {
      this.offset = 0;
      this.serverState = '';
    }
    await this.loadSelected(id);
  },

  async showServers(state) {
    this.serverState = state;
    this.offset = 0;
    await this.loadSelected();
  },

  async turnPage(step) {
    this.offset = Math.max(0, this.offset + step * pageSize);
    await this.loadSelected();
  },

  // The buttons below the list: the new page is shown from its top.
  async turnPageFromEnd(step) {
    await this.turnPage(step);
    this.$refs.servers?.scrollIntoView({ block: 'start' });
  },

  // How many of the selected rollout's servers the state shown has.
  matching() {
    const counts = this.selected?.counts;
    if (!counts) return 0;
    return this.serverState ? counts[this.serverState] : serverStates.reduce((sum, s) => sum + counts[s], 0);
  },

  pageText() {
    const total = this.matching();
    if (total === 0) return t('rollouts-servers-none');
    return t('rollouts-servers-page', { first: this.offset + 1, last: Math.min(this.offset + pageSize, total), total });
  },

  hasPreviousPage() {
    return this.offset > 0;
  },

  hasNextPage() {
    return this.offset + pageSize < this.matching();
  },

  filterText(state) {
    const counts = this.selected?.counts;
    if (!state) return t('rollouts-servers-all', { count: serverStates.reduce((sum, s) => sum + (counts?.[s] ?? 0), 0) });
    return `${t(`rollouts-server-${state}`)} (${counts?.[state] ?? 0})`;
  },

  isActive(rollout) {
    return isActive(rollout);
  },

  stateText(state) {
    return t(`rollouts-state-${state}`);
  },

  countsText(rollout) {
    const c = rollout.counts;
    return t('rollouts-counts', { done: c.done, failed: c.failed, skipped: c.skipped, total: c.waiting + c.running + c.done + c.failed + c.skipped });
  },

  waves() {
    if (!this.selected) return [];
    const byWave = new Map();
    for (const server of this.selected.servers) {
      if (!byWave.has(server.wave)) byWave.set(server.wave, []);
      byWave.get(server.wave).push(server);
    }
    return [...byWave.entries()].map(([wave, servers]) => ({ wave, servers }));
  },

  time(value) {
    return value ? new Date(value).toLocaleString() : '';
  },

  async start() {
    this.error = '';
    this.changes += 1;
    const first = Number(this.form.firstWave);
    const body = {
      groupId: Number(this.form.groupId),
      waveSize: Number(this.form.waveSize),
      waveWaitSeconds: Number(this.form.waveWaitSeconds),
      maxFailures: Number(this.form.maxFailures),
      ...(this.form.firstWaveKind === 'percent' ? { firstWavePercent: first } : { firstWaveCount: first }),
    };
    try {
      const rollout = await post('/api/management/rollouts', body);
      this.changes += 1;
      // The answer holds every server: the first page of them is shown.
      this.offset = 0;
      this.serverState = '';
      this.rollouts = [summaryOf(rollout), ...this.rollouts];
      this.show({ ...rollout, servers: rollout.servers.slice(0, pageSize) });
      this.poll(this.generation);
    } catch (error) {
      console.error('start rollout', error);
      this.error = error.message;
    }
  },

  async command(name) {
    if (!this.selected) return;
    this.error = '';
    this.changes += 1;
    try {
      const changed = await put(`/api/management/rollouts/${this.selected.id}/${name}`);
      this.changes += 1;
      // The answer holds every server: the page shown is read again.
      this.show({ ...changed, servers: this.selected.servers });
      await this.loadSelected();
    } catch (error) {
      console.error(`${name} rollout`, error);
      this.error = error.message;
    }
  },
}));
