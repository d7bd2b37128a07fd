// Rollouts page: updates of every package over a group's servers in waves, started here, and
// the selected rollout's servers, reloaded every two seconds while it is shown.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { t } from '/static/js/app/application.js';
import { get, post, put } from '/static/js/app/http.js';

const pollInterval = 2000;
const active = ['waiting', 'running', 'paused'];
const emptyForm = () => ({ groupId: '', firstWaveKind: 'count', firstWave: 1, waveSize: 10, waveWaitSeconds: 300, maxFailures: 0 });

Alpine.data('rolloutsData', () => ({
  groups: [],
  rollouts: [],
  selected: null,
  form: emptyForm(),
  error: '',
  pollTimer: null,
  generation: 0,
  // Counts the operator's changes: a poll answer older than the latest change is dropped.
  changes: 0,

  async init() {
    try {
      this.groups = (await get('/api/management/groups')) ?? [];
    } catch (error) {
      console.error('groups', error);
    }
    if (this.groups.length > 0) this.form.groupId = String(this.groups[0].id);
    await this.poll(this.generation);
    if (this.rollouts.length > 0) await this.select(this.rollouts[0].id);
  },

  destroy() {
    this.generation += 1;
    clearTimeout(this.pollTimer);
  },

  async poll(generation) {
    const changes = this.changes;
    try {
      const rollouts = (await get('/api/management/rollouts')) ?? [];
      if (generation !== this.generation) return;
      if (changes === this.changes) this.rollouts = rollouts;
      if (this.selected) {
        const selected = await get(`/api/management/rollouts/${this.selected.id}`);
        if (generation === this.generation && changes === this.changes && this.selected?.id === selected.id) this.selected = selected;
      }
    } catch (error) {
      console.error('rollouts', error);
    }
    if (generation === this.generation) this.pollTimer = setTimeout(() => this.poll(generation), pollInterval);
  },

  async select(id) {
    try {
      this.selected = await get(`/api/management/rollouts/${id}`);
    } catch (error) {
      console.error('rollout', error);
    }
  },

  isActive(rollout) {
    return active.includes(rollout.state);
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
      this.selected = rollout;
      this.rollouts = [rollout, ...this.rollouts];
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
      this.selected = changed;
      const at = this.rollouts.findIndex((r) => r.id === this.selected.id);
      if (at >= 0) this.rollouts[at] = { ...this.rollouts[at], state: this.selected.state };
    } catch (error) {
      console.error(`${name} rollout`, error);
      this.error = error.message;
    }
  },
}));
