// Audit log page: the changes operators and apps made, newest first, narrowed by server, actor,
// action and time, a page at a time ("load more" follows the server's cursor).
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { getLanguage } from '/static/js/app/application.js';
import { get } from '/static/js/app/http.js';

const pageSize = 50;

// The value of a datetime-local field as RFC 3339 (the browser's time zone), or '' when empty.
const instant = (local) => (local ? new Date(local).toISOString() : '');

Alpine.data('auditLogData', () => ({
  entries: [],
  next: null,
  loading: false,
  failed: false,
  servers: [],
  filter: { server: '', actor: '', action: '', from: '', to: '' },

  async init() {
    const servers = await get('/api/management/server').catch((error) => console.error('servers', error));
    this.servers = (servers ?? []).map((s) => ({ id: s.machineId, label: s.serverName || s.hostname || s.machineId }));
    await this.load();
  },

  query(before) {
    const query = new URLSearchParams({ limit: String(pageSize) });
    for (const name of ['server', 'actor', 'action']) {
      const value = this.filter[name].trim();
      if (value) query.set(name, value);
    }
    if (this.filter.from) query.set('from', instant(this.filter.from));
    if (this.filter.to) query.set('to', instant(this.filter.to));
    if (before) query.set('before', String(before));
    return query;
  },

  // The first page for the current filter, or with `more` the page after the last one shown.
  async load(more = false) {
    if (this.loading) return;
    this.loading = true;
    this.failed = false;
    try {
      const page = await get(`/api/management/audit?${this.query(more ? this.next : null)}`);
      if (!page) return;
      this.entries = more ? [...this.entries, ...page.entries] : page.entries;
      this.next = page.next;
    } catch (error) {
      console.error('audit log', error);
      this.failed = true;
    } finally {
      this.loading = false;
    }
  },

  reset() {
    this.filter = { server: '', actor: '', action: '', from: '', to: '' };
    this.load();
  },

  time(entry) {
    return new Date(entry.time).toLocaleString(getLanguage() === 'de' ? 'de-DE' : 'en-GB');
  },

  actor(entry) {
    return entry.actorName ? `${entry.actorName} (${entry.actorSubject})` : entry.actorSubject;
  },

  outcomeClass(entry) {
    return { ok: 'is-success', accepted: 'is-info', refused: 'is-warning', failed: 'is-danger' }[entry.outcome] ?? 'is-light';
  },
}));
