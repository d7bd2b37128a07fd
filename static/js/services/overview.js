// Units of one server, grouped by type, with the selected unit's journal followed live.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { t } from '/static/js/app/application.js';
import { get, put, stream } from '/static/js/app/http.js';
import { serverSideList } from '/static/js/ui/server-side-list.js';

// The journal view keeps the newest lines of a long-followed journal.
const journalLimit = 5000;

const priorityNames = ['Emergency', 'Alert', 'Critical', 'Error', 'Warning', 'Notice', 'Info', 'Debug'];

export function journalLine(entry) {
  const name = (priorityNames[entry.priority] ?? String(entry.priority)).padEnd(10, ' ');
  return `[${new Date(entry.timestamp).toLocaleString()} - ${name}] ${entry.message}`;
}

// The heading of a group of units: the unit type in the plural, in the page's language ("services",
// "Dienste"); a type without a text of its own reads as the type followed by "s".
const groupTypes = new Set(['automount', 'device', 'mount', 'path', 'scope', 'service', 'slice', 'socket', 'swap', 'target', 'timer']);

export function groupTitle(type) {
  return groupTypes.has(type) ? t(`services-overview-group-${type}`) : `${type}s`;
}

export function priorityClass(priority) {
  if (priority <= 3) return 'priority-negative';
  if (priority === 4) return 'priority-warning';
  if (priority <= 6) return 'priority-positive';
  return 'priority-info';
}

Alpine.data('servicesOverviewData', () => ({
  ...serverSideList(),
  units: [],
  selectedUnit: null,
  keyword: '',
  logs: [],
  serverOffline: false,
  journal: null,
  refreshTimer: null,

  journalLine,
  priorityClass,

  async init() {
    await this.loadServerList();
    const server = this.serverToShowFirst();
    if (server) await this.selectServer(server);
  },

  destroy() {
    this.journal?.abort();
    this.journal = null;
    clearTimeout(this.refreshTimer);
  },

  // The units whose name or description holds the keyword, in any case, grouped by type.
  get groups() {
    const keyword = this.keyword.toLocaleLowerCase();
    const matching = this.units.filter((u) =>
      u.name.toLocaleLowerCase().includes(keyword) || (u.description ?? '').toLocaleLowerCase().includes(keyword));
    const byType = new Map();
    for (const unit of matching) {
      if (!byType.has(unit.type)) byType.set(unit.type, []);
      byType.get(unit.type).push(unit);
    }
    return [...byType.entries()]
      .sort(([a], [b]) => a.localeCompare(b))
      .map(([type, units]) => ({ type, title: groupTitle(type), units }));
  },

  async selectServer(server) {
    this.journal?.abort();
    this.rememberServer(server);
    this.serverOffline = false;
    this.units = [];
    this.selectedUnit = null;
    this.logs = [];
    try {
      this.units = (await get(this.serverPath('/systemctl'))) ?? [];
    } catch (error) {
      console.error('units', error);
      this.serverOffline = true;
      return;
    }
    const firstGroup = this.groups[0];
    if (firstGroup) await this.selectUnit(firstGroup.units[0]);
  },

  unitPath(unit, suffix) {
    return this.serverPath(`/systemctl/${encodeURIComponent(unit.name)}${suffix}`);
  },

  async selectUnit(unit) {
    this.journal?.abort();
    const journal = new AbortController();
    this.journal = journal;
    this.selectedUnit = unit;
    this.logs = [];
    try {
      const logs = (await get(this.unitPath(unit, '/logs'))) ?? [];
      if (journal.signal.aborted) return;
      this.logs = logs;
    } catch (error) {
      console.error('journal', error);
    }
    if (journal.signal.aborted) return;
    this.follow(unit, journal);
    await this.$nextTick();
    this.scrollJournal('auto');
  },

  async follow(unit, journal) {
    try {
      const path = `/api/streaming/server/${encodeURIComponent(this.selectedServer.machineId)}/systemctl/${encodeURIComponent(unit.name)}/logs`;
      for await (const event of stream(path, journal.signal)) {
        if (!event.data) continue;
        this.logs.push(JSON.parse(event.data));
        if (this.logs.length > journalLimit) this.logs.splice(0, this.logs.length - journalLimit);
        await this.$nextTick();
        this.scrollJournal('smooth');
      }
    } catch (error) {
      if (!journal.signal.aborted) console.error('live journal', error);
    }
  },

  scrollJournal(behavior) {
    const view = this.$refs.journal;
    view?.scrollTo({ top: view.scrollHeight, behavior });
  },

  async act(action) {
    const unit = this.selectedUnit;
    try {
      await put(this.unitPath(unit, `/${action}`));
    } catch (error) {
      console.error(`unit ${action}`, error);
    }
    await this.refreshUnits();
    clearTimeout(this.refreshTimer);
    this.refreshTimer = setTimeout(() => this.refreshUnits(), 10000);
  },

  async refreshUnits() {
    try {
      this.units = (await get(this.serverPath('/systemctl'))) ?? this.units;
      this.selectedUnit = this.units.find((u) => u.name === this.selectedUnit?.name) ?? this.selectedUnit;
    } catch (error) {
      console.error('units', error);
    }
  },
}));
