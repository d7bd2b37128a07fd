// Servers overview: the fleet with its costs, one server's details in four tabs, and its actions.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { localizeHtml, t } from '/static/js/app/application.js';
import { get, httpDelete, post, put } from '/static/js/app/http.js';
import { alert, confirm } from '/static/js/ui/dialogs.js';
import { listPageSize, longList } from '/static/js/ui/long-list.js';
import { getServers } from '/static/js/ui/servers.js';
import { tagFilter, tagText } from '/static/js/ui/tag-filter.js';
import { alertLimit, alertUnit, formatAlertFigure } from '/static/js/servers/alerts.js';
import '/static/js/ui/line-diagram.js';

const GiB = 1024 ** 3;

export function serverCosts(server) {
  if (!(server.billingPeriod > 0 && server.cost > 0)) return { monthly: 0, yearly: 0 };
  const yearly = (12 / server.billingPeriod) * server.cost;
  return { monthly: yearly / 12, yearly };
}

export const formatEuro = (amount) => `${amount.toFixed(2)} €`;

export function formatSize(bytes) {
  if (bytes < GiB) return `${(bytes / 1024 ** 2).toFixed(2)} MB`;
  if (bytes < 1024 ** 4) return `${(bytes / GiB).toFixed(2)} GB`;
  return `${(bytes / 1024 ** 4).toFixed(2)} TB`;
}

const twoDigits = (n) => String(n).padStart(2, '0');

// `dayUnit` is the language's abbreviation of days ("d", in German "T"); hours, minutes and
// seconds keep their international symbols.
export function formatUptime(seconds, dayUnit = 'd') {
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = Math.floor(seconds % 60);
  return `${days > 0 ? `${days}${dayUnit} ` : ''}${hours > 0 ? `${hours}h ` : ''}${twoDigits(minutes)}min ${twoDigits(rest)}s`;
}

export function formatPowerOnTime(hours) {
  const days = Math.floor(hours / 24);
  return `${t('servers-overview-up-for')}${days > 0 ? `${days}${t('servers-overview-unit-days')} ` : ''}${hours % 24}h`;
}

export const formatClockSpeed = (megahertz) => `${(megahertz / 1000).toFixed(2)} GHz`;

const timeLabel = (timestamp) => new Date(timestamp).toLocaleString();

// The alert list shows this many of the newest alerts until the operator asks for more (a busy
// week can hold thousands), and at most the second figure then.
export const alertsShownFirst = 50;
export const alertsShownAtMost = 500;

// The four alert routes of the charts and the key of their answers.
const alertRoutes = [['cpu', '/cpu/alerts'], ['memory', '/memory/alerts'], ['disk', '/disk/alerts'], ['blockDevice', '/block-device/alerts']];

// The system information refresh's default interval: the usual spacing of a chart's points.
const refreshInterval = 15 * 60 * 1000;

// How far (milliseconds) an alert may lie from a point and still belong to it: one refresh
// interval, or the series' usual (median) spacing when its points lie further apart.
function alertReach(pointTimes) {
  const gaps = pointTimes.slice(1).map((time, i) => Math.abs(time - pointTimes[i])).sort((a, b) => a - b);
  return Math.max(refreshInterval, gaps[Math.floor(gaps.length / 2)] ?? 0);
}

// The index of the point whose time lies nearest to `time` (milliseconds), -1 without points,
// for a time that is not a number, or when even the nearest point is further than `reach`.
function nearestPoint(pointTimes, time, reach) {
  let nearest = -1;
  for (let i = 0; i < pointTimes.length; i += 1) {
    if (nearest < 0 || Math.abs(pointTimes[i] - time) < Math.abs(pointTimes[nearest] - time)) nearest = i;
  }
  return nearest >= 0 && Math.abs(pointTimes[nearest] - time) <= reach ? nearest : -1;
}

// Vertical dashed lines at the alerts, each at the chart's point nearest to the alert's time: an
// alert is stamped a moment after the measurement that raised it, not at the same instant. An
// alert outside the chart's time span (beyond the reach above) or with an unreadable time has no
// point of its own and is left out rather than pinned to the first or last point.
function alertLines(alerts, points) {
  const pointTimes = points.map((point) => Date.parse(point.timestamp));
  const reach = alertReach(pointTimes);
  const data = (alerts ?? [])
    .map((alert) => ({ alert, at: nearestPoint(pointTimes, Date.parse(alert.timestamp), reach) }))
    .filter(({ at }) => at >= 0)
    .map(({ alert, at }) => {
      const colour = alert.severity === 'critical' ? '#f25f5c' : '#eaca4b';
      return {
        xAxis: at,
        lineStyle: { color: colour, type: 'dashed', width: 2 },
        label: {
          formatter: `${t(`servers-overview-alerts-severity-${alert.severity === 'critical' ? 'critical' : 'warning'}`)} ${Number(alert.value).toFixed(1)}`,
          color: '#fff',
          // Lines in the right half carry their label to their left, so that it stays in the chart.
          align: at > (pointTimes.length - 1) / 2 ? 'right' : 'left',
          backgroundColor: colour,
          fontFamily: 'Urbanist, sans-serif',
          fontSize: 16,
          borderRadius: 4,
          padding: 4,
        },
      };
    });
  return data.length ? { symbol: ['none', 'none'], data } : undefined;
}

function setRange(chart, min, max) {
  if (max < chart.yMin) {
    chart.yMin = min;
    chart.yMax = max;
  } else {
    chart.yMax = max;
    chart.yMin = min;
  }
}

async function loadGlobalRules() {
  try {
    return (await get('/api/management/global-firewall')) ?? [];
  } catch (error) {
    console.error('global rules', error);
    return [];
  }
}

// What the server search looks through: hoster, host name and server name, lowercased.
const searchText = (server) => [server.hoster, server.hostname, server.serverName].map((v) => (v ?? '').toLocaleLowerCase());

// The servers of `servers` that match `term`; the servers' lowercased texts are made once per list
// and the result is kept per search term, as the page asks for it several times per change.
function serverSearch() {
  let searched = null;
  let texts = [];
  let term = null;
  let found = [];
  return (servers, searchTerm) => {
    if (servers !== searched) {
      searched = servers;
      texts = servers.map(searchText);
      term = null;
    }
    if (searchTerm !== term) {
      term = searchTerm;
      const lowered = searchTerm.toLocaleLowerCase();
      found = servers.filter((server, i) => texts[i].some((text) => text.includes(lowered)));
    }
    return found;
  };
}

Alpine.data('serversOverviewData', () => ({
  ...longList(),
  ...tagFilter(),
  // Tags: every server's (machine id -> {key: value}), the selected server's as a list, the
  // servers ticked for a bulk change, and the forms' fields.
  fleetTags: {},
  serverTags: [],
  newTag: { key: '', value: '' },
  tagError: '',
  bulkSelection: [],
  bulkTagsOpen: false,
  bulkTags: { setKey: '', setValue: '', removeKey: '' },
  bulkError: '',
  tagText,
  searchServers: serverSearch(),
  loading: true,
  servers: [],
  selectedServer: null,
  relayClients: [],
  selectedRelayClientConfig: '',
  searchTerm: '',
  selectedTab: 0,
  hasBlockDeviceData: false,
  hasCpuTemperatureData: false,
  globalRules: [],
  editBillingDetailsOpen: false,
  editBillingDetails: { serverName: '', cost: 0, billingPeriod: 0 },
  // The rows of the selected server's alert list; whether its alerts are 'loading', 'loaded' or
  // 'failed' (some alert route did not answer); whether the operator asked for every row.
  recentAlerts: [],
  alertsTotal: 0,
  alertsState: 'loading',
  allAlertsShown: false,
  selection: 0,
  // Counts the openings of the list, so that a whole list that arrives after a newer opening began
  // is dropped.
  opening: 0,
  // The whole list could not be read (what is shown is its first page, or nothing).
  listError: false,

  formatEuro,
  formatSize,
  formatPowerOnTime,
  formatClockSpeed,
  serverCosts,

  async init() {
    this.$watch('searchTerm', () => this.showFirstPage());
    await this.open();
  },

  destroy() {
    // Chart fills still under way stop at their next step.
    this.selection += 1;
  },

  async open() {
    const opening = ++this.opening;
    this.loading = true;
    this.listError = false;
    this.globalRules = await loadGlobalRules();
    const tags = this.checkedTagFilter() ?? [];
    const whole = getServers(false, tags).catch((error) => {
      console.error('server list', error);
      return null;
    });
    // The whole list of a large fleet takes seconds to arrive and be read: without a tag filter
    // its first page is asked for beside it and shown first, unless the whole list is there first.
    let complete = false;
    whole.then(() => {
      complete = true;
    });
    const first = tags.length === 0 ? await getServers(false, [], listPageSize).catch(() => null) : null;
    const shown = first !== null && !complete ? first : await whole;
    if (opening !== this.opening) return;
    this.servers = shown ?? [];
    await this.loadFleetTags();
    this.selectedServer = null;
    if (this.servers.length > 0) await this.selectServer(this.servers[0]);
    this.loading = false;
    const servers = await whole;
    // A later opening, or a change saved meanwhile (which opens the list anew), owns the list.
    if (opening !== this.opening) return;
    if (servers === null) {
      // The first page stays; the page says that the rest is missing.
      this.listError = true;
      return;
    }
    this.servers = servers;
    this.bulkSelection = this.bulkSelection.filter((id) => this.servers.some((s) => s.machineId === id));
  },

  get filteredServers() {
    return this.searchServers(this.servers, this.searchTerm);
  },

  get totalCosts() {
    return this.filteredServers.reduce(
      (sum, server) => {
        const costs = serverCosts(server);
        return { monthly: sum.monthly + costs.monthly, yearly: sum.yearly + costs.yearly };
      },
      { monthly: 0, yearly: 0 },
    );
  },

  get uptimeText() {
    return t('servers-overview-up-for') + formatUptime(this.selectedServer?.uptime ?? 0, t('servers-overview-unit-days'));
  },

  // Lists `alerts` (the newest of the last 7 days, newest first, as the server answered them).
  // A row's key stays the same across loads, so that a longer answer adds rows instead of
  // rebuilding all of them; an alert that arrives twice is listed once.
  showAlerts(alerts) {
    const blockDevices = this.selectedServer?.blockDevices;
    const keys = new Set();
    this.recentAlerts = (alerts ?? []).flatMap((alert) => {
      const key = `${alert.measurement}|${alert.identifier ?? ''}|${alert.severity}|${alert.timestamp}`;
      if (keys.has(key)) return [];
      keys.add(key);
      const unit = alertUnit(alert);
      const severity = alert.severity === 'critical' ? 'critical' : 'warning';
      return [{
        key,
        time: timeLabel(alert.timestamp),
        kind: t(`servers-overview-alerts-measurement-${String(alert.measurement).replace('_', '-')}`, { identifier: alert.identifier ?? '' }),
        severity,
        severityText: t(`servers-overview-alerts-severity-${severity}`),
        value: formatAlertFigure(alert.value, unit),
        limit: formatAlertFigure(alertLimit(alert, blockDevices), unit),
      }];
    });
  },

  get shownAlerts() {
    return this.recentAlerts;
  },

  // Alerts of the week that the list does not hold; "Show all" reads up to alertsShownAtMost.
  get hiddenAlertCount() {
    return Math.max(0, this.alertsTotal - this.recentAlerts.length);
  },

  get showAllAlertsText() {
    return t('servers-overview-alerts-show-all', { count: this.alertsTotal });
  },

  get moreAlertsText() {
    return t('servers-overview-alerts-newest-of', { shown: this.recentAlerts.length, count: this.alertsTotal });
  },

  // Reads the newest `limit` alerts of the selected server and lists them; a failed read leaves
  // the list as it was and says so.
  async loadAlerts(selection, limit = alertsShownFirst) {
    try {
      const recent = await get(this.serverPath(`/alerts/recent?limit=${limit}`));
      if (selection !== this.selection) return;
      this.alertsTotal = recent?.total ?? 0;
      this.showAlerts(recent?.alerts);
      this.alertsState = 'loaded';
    } catch (error) {
      console.error('alerts', error);
      if (selection === this.selection) this.alertsState = 'failed';
    }
  },

  async showAllAlerts() {
    this.allAlertsShown = true;
    await this.loadAlerts(this.selection, alertsShownAtMost);
  },

  // The alert answers of the charts' lines, each route on its own: a route that fails leaves the
  // others' lines drawn. Resolves to the answers that arrived.
  async loadChartAlerts() {
    const outcomes = await Promise.allSettled(alertRoutes.map(([, path]) => this.analytics(path)));
    const answers = {};
    outcomes.forEach((outcome, i) => {
      if (outcome.status === 'fulfilled') answers[alertRoutes[i][0]] = outcome.value;
      else console.error('alerts', outcome.reason);
    });
    return answers;
  },

  get firstCpu() {
    return this.selectedServer?.cpus?.[0] ?? null;
  },

  isSelected(server) {
    return this.selectedServer?.machineId === server.machineId;
  },

  serverPath(suffix = '') {
    return `/api/management/server/${encodeURIComponent(this.selectedServer.machineId)}${suffix}`;
  },

  pageLink(page, extra = '') {
    return `${page}?server=${encodeURIComponent(this.selectedServer?.machineId ?? '')}${extra}`;
  },

  async selectServer(server) {
    const selection = ++this.selection;
    let details;
    try {
      details = await get(`/api/management/server/${encodeURIComponent(server.machineId)}`);
    } catch (error) {
      console.error('server details', error);
      return;
    }
    if (!details || selection !== this.selection) return;
    if (details.machineId !== this.selectedServer?.machineId) {
      this.showAlerts([]);
      this.alertsTotal = 0;
      this.alertsState = 'loading';
      this.allAlertsShown = false;
    }
    this.selectedServer = details;
    this.serverTags = this.tagsOf(details);
    this.tagError = '';
    this.selectedRelayClientConfig = details.relayClient?.id ?? '';
    this.loadRelayClients(selection);
    this.loadAlerts(selection, this.allAlertsShown ? alertsShownAtMost : alertsShownFirst);
    const alerts = this.loadChartAlerts();
    await this.$nextTick();
    this.fillCharts(selection, alerts);
  },

  async applyTagFilter() {
    if (this.checkedTagFilter() === null) return;
    this.showFirstPage();
    await this.open();
  },

  async loadFleetTags() {
    try {
      this.fleetTags = (await get('/api/management/tags')) ?? {};
    } catch (error) {
      console.error('tags', error);
      this.fleetTags = {};
    }
  },

  tagsOf(server) {
    return Object.entries(this.fleetTags[server.machineId] ?? {}).map(([key, value]) => ({ key, value }));
  },

  async changeServerTags(change) {
    this.tagError = '';
    try {
      this.serverTags = (await put(this.serverPath('/tags'), change)) ?? [];
      this.newTag = { key: '', value: '' };
      await this.loadFleetTags();
    } catch (error) {
      console.error('tags', error);
      this.tagError = error.message;
    }
  },

  addTag() {
    return this.changeServerTags({ set: [{ key: this.newTag.key.trim(), value: this.newTag.value.trim() }] });
  },

  removeTag(key) {
    return this.changeServerTags({ remove: [key] });
  },

  isTicked(server) {
    return this.bulkSelection.includes(server.machineId);
  },

  toggleTick(server) {
    this.bulkSelection = this.isTicked(server)
      ? this.bulkSelection.filter((id) => id !== server.machineId)
      : [...this.bulkSelection, server.machineId];
  },

  tickAllShown() {
    const ids = this.filteredServers.map((server) => server.machineId);
    this.bulkSelection = ids.every((id) => this.bulkSelection.includes(id)) ? [] : ids;
  },

  openBulkTags() {
    this.bulkTags = { setKey: '', setValue: '', removeKey: '' };
    this.bulkError = '';
    this.bulkTagsOpen = true;
  },

  async saveBulkTags() {
    const { setKey, setValue, removeKey } = this.bulkTags;
    const change = { machineIds: this.bulkSelection, set: [], remove: [] };
    if (setKey.trim()) change.set.push({ key: setKey.trim(), value: setValue.trim() });
    if (removeKey.trim()) change.remove.push(removeKey.trim());
    try {
      await put('/api/management/tags', change);
      this.bulkTagsOpen = false;
      await this.loadFleetTags();
      if (this.selectedServer) this.serverTags = this.tagsOf(this.selectedServer);
    } catch (error) {
      console.error('bulk tags', error);
      this.bulkError = error.message;
    }
  },

  async reselect() {
    if (this.selectedServer) await this.selectServer(this.selectedServer);
  },

  async loadRelayClients(selection) {
    try {
      const clients = (await get('/api/relay/client')) ?? [];
      const available = (await get('/api/relay/client/available')) ?? [];
      if (selection !== this.selection) return;
      this.relayClients = clients.map((client) => ({ ...client, available: available.find((a) => a.id === client.id) }));
    } catch (error) {
      console.error('relay clients', error);
      this.relayClients = [];
    }
  },

  analytics(path) {
    return get(`/api/analytics/${encodeURIComponent(this.selectedServer.machineId)}${path}`);
  },

  // Fills the monitoring charts one after the other, with the lines of `alerts` (the promise of
  // the alert answers); a failed request stops the rest.
  async fillCharts(selection, alerts) {
    const still = () => selection === this.selection;
    try {
      const cpu = (await this.analytics('/cpu')) ?? [];
      const alertAnswers = await alerts;
      const cpuAlerts = alertAnswers.cpu ?? [];
      if (!still()) return;
      const cpuLabels = cpu.map((p) => timeLabel(p.timestamp));
      const coreIds = [...new Set(cpu.flatMap((p) => Object.keys(p.individualCores ?? {})))];
      const usage = this.$refs.cpuUsage;
      usage.xCategories = cpuLabels;
      usage.series = [
        { name: t('servers-overview-diagrams-average'), data: cpu.map((p) => p.avgAllCores), markLine: alertLines(cpuAlerts, cpu) },
        ...coreIds.map((id) => ({ name: id, data: cpu.map((p) => p.individualCores?.[id] ?? null) })),
      ];
      this.hasCpuTemperatureData = cpu.some((p) => p.temperature > 0);
      await this.$nextTick();
      const temperature = this.$refs.cpuTemperature;
      temperature.xCategories = cpuLabels;
      temperature.labelSuffix = ' °C';
      temperature.series = [{ name: t('servers-overview-diagrams-cpu'), data: cpu.map((p) => p.temperature) }];

      const memory = (await this.analytics('/memory')) ?? [];
      const memoryAlerts = alertAnswers.memory ?? {};
      if (!still()) return;
      const memoryLabels = memory.map((p) => timeLabel(p.timestamp));
      const memoryChart = this.$refs.memoryUsage;
      memoryChart.xCategories = memoryLabels;
      memoryChart.series = [
        { name: t('servers-overview-diagrams-ram'), data: memory.map((p) => p.ram), markLine: alertLines(memoryAlerts.ram, memory) },
        { name: t('servers-overview-diagrams-swap'), data: memory.map((p) => p.swap), markLine: alertLines(memoryAlerts.swap, memory) },
      ];

      const disk = (await this.analytics('/disk')) ?? [];
      const diskAlerts = alertAnswers.disk ?? {};
      if (!still()) return;
      const diskLabels = disk.map((p) => timeLabel(p.timestamp));
      const partitions = [...new Set(disk.flatMap((p) => Object.keys(p.individualDisks ?? {})))];
      const diskChart = this.$refs.diskUsage;
      diskChart.xCategories = diskLabels;
      diskChart.series = partitions.map((name) => ({
        name,
        data: disk.map((p) => p.individualDisks?.[name] ?? null),
        markLine: alertLines(diskAlerts[name], disk),
      }));

      const devices = (await this.analytics('/block-device')) ?? [];
      const deviceAlerts = alertAnswers.blockDevice ?? {};
      if (!still()) return;
      this.hasBlockDeviceData = devices.length > 0;
      if (!this.hasBlockDeviceData) return;
      await this.$nextTick();
      const deviceLabels = devices.map((p) => timeLabel(p.timestamp));
      const names = [...new Set(devices.flatMap((p) => Object.keys(p.individualDevices ?? {})))];
      const values = devices.flatMap((p) => Object.values(p.individualDevices ?? {}).flatMap((d) => [d.current, d.warning, d.critical]));
      const deviceChart = this.$refs.blockDeviceTemperature;
      deviceChart.xCategories = deviceLabels;
      deviceChart.labelSuffix = ' °C';
      setRange(deviceChart, Math.min(0, ...values), Math.max(...values));
      deviceChart.series = names.map((name) => ({
        name,
        data: devices.map((p) => p.individualDevices?.[name]?.current ?? null),
        markLine: alertLines(deviceAlerts[name], devices),
      }));
    } catch (error) {
      console.error('monitoring charts', error);
      // Charts that got nothing show as empty charts rather than as loading for ever.
      for (const name of ['cpuUsage', 'memoryUsage', 'diskUsage']) {
        const chart = this.$refs[name];
        if (still() && chart && !chart.drawn) chart.series = [];
      }
    }
  },

  globalRulesFrom(address) {
    return this.globalRules.filter((rule) => rule.from === address);
  },

  async addToGlobalFirewall(address) {
    const rule = (protocol) => ({ from: address, to: 'Anywhere', action: 'allow', protocol });
    await this.changeGlobalRules({ addRules: [rule('tcp'), rule('udp')] });
  },

  async removeFromGlobalFirewall(address) {
    await this.changeGlobalRules({ removeRules: this.globalRulesFrom(address).map((rule) => rule.id) });
  },

  async changeGlobalRules(change) {
    try {
      await put('/api/management/global-firewall', change);
      await this.reselect();
      this.globalRules = await loadGlobalRules();
    } catch (error) {
      console.error('global firewall', error);
    }
  },

  async saveRelayClient() {
    const client = this.relayClients.find((c) => String(c.id) === String(this.selectedRelayClientConfig));
    if (!client?.available) return;
    try {
      await put(this.serverPath('/relay'), { relayClientId: client.id, relayServerId: client.relayServerId });
      await this.reselect();
    } catch (error) {
      console.error('relay client', error);
    }
  },

  openBillingDetails() {
    const { serverName, cost, billingPeriod } = this.selectedServer;
    this.editBillingDetails = { serverName, cost, billingPeriod };
    this.editBillingDetailsOpen = true;
  },

  async saveBillingDetails() {
    try {
      await put(this.serverPath(), {
        serverName: this.editBillingDetails.serverName,
        cost: Number(this.editBillingDetails.cost) || 0,
        billingPeriod: Math.trunc(Number(this.editBillingDetails.billingPeriod) || 0),
      });
      // Older list answers still on their way must not put the old values back.
      this.opening += 1;
      this.servers = await getServers();
      this.listError = false;
      await this.reselect();
      this.editBillingDetailsOpen = false;
    } catch (error) {
      console.error('billing details', error);
    }
  },

  async execute(command) {
    const values = { hostname: this.selectedServer.hostname };
    const approved = await confirm({
      title: t(`servers-overview-${command}-title`),
      message: localizeHtml(`servers-overview-${command}-message`, values),
      approveLabel: t(`servers-overview-${command}-${command}`),
      declineLabel: t('close'),
      negative: true,
    });
    if (!approved) return;
    try {
      await post(this.serverPath('/execute'), command);
      await alert({
        title: t(`servers-overview-${command}-sent-title`),
        message: localizeHtml(`servers-overview-${command}-sent-message`, values),
        closeLabel: t('close'),
        positive: true,
      });
    } catch (error) {
      console.error(command, error);
      await alert({
        title: t(`servers-overview-${command}-failed-title`),
        message: localizeHtml(`servers-overview-${command}-failed-message`, values),
        closeLabel: t('close'),
        negative: true,
      });
    }
  },

  async removeServer() {
    const values = { hostname: this.selectedServer.hostname };
    const approved = await confirm({
      title: t('servers-overview-remove-title'),
      message: localizeHtml('servers-overview-remove-message', values),
      approveLabel: t('servers-overview-remove-approve'),
      declineLabel: t('servers-overview-remove-decline'),
      negative: true,
    });
    if (!approved) return;
    try {
      await httpDelete(this.serverPath());
      await this.open();
    } catch (error) {
      console.error('remove server', error);
      await alert({
        title: t('servers-overview-remove-removed-title'),
        message: localizeHtml('servers-overview-remove-removed-message', values),
        closeLabel: t('close'),
        negative: true,
      });
    }
  },

  async switchAutoUpdates() {
    const state = this.selectedServer.autoUpdate ? 'disable' : 'enable';
    const values = { hostname: this.selectedServer.hostname };
    const approved = await confirm({
      title: t(`servers-overview-auto-update-${state}-title`),
      message: localizeHtml(`servers-overview-auto-update-${state}-message`, values),
      approveLabel: t(`servers-overview-auto-update-${state}-approve`),
      declineLabel: t(`servers-overview-auto-update-${state}-decline`),
      warning: true,
    });
    if (!approved) return;
    try {
      await (state === 'enable' ? put(this.serverPath('/auto-update')) : httpDelete(this.serverPath('/auto-update')));
      await this.reselect();
    } catch (error) {
      console.error('auto updates', error);
      await alert({
        title: t(`servers-overview-auto-update-${state}-failed-title`),
        message: localizeHtml(`servers-overview-auto-update-${state}-failed-message`, values),
        closeLabel: t('close'),
        negative: true,
      });
    }
  },
}));
