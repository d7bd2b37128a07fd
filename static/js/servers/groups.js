// Groups page: named selections of servers by tags (all of, any of, none of) with their live
// member counts; created, changed and deleted here, each with its weekly maintenance window
// (days, start and end time, time zone), set and removed in a dialog.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { localizeHtml, t } from '/static/js/app/application.js';
import { NotFoundError, get, httpDelete, post, put } from '/static/js/app/http.js';
import { confirm } from '/static/js/ui/dialogs.js';
import { parseTagFilter, tagText } from '/static/js/ui/tag-filter.js';

const lists = ['allOf', 'anyOf', 'noneOf'];
const emptyForm = () => ({ name: '', allOf: '', anyOf: '', noneOf: '' });
const weekdays = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];
// Offered in the time zone field; the server takes any zone it has.
const commonZones = ['UTC', 'Europe/Berlin', 'Europe/London', 'Europe/Paris', 'Europe/Vienna', 'Europe/Zurich',
  'America/New_York', 'America/Chicago', 'America/Los_Angeles', 'Asia/Tokyo', 'Asia/Singapore', 'Australia/Sydney'];
const clock = (minute) => `${String(Math.floor(minute / 60)).padStart(2, '0')}:${String(minute % 60).padStart(2, '0')}`;
const minuteOf = (text) => {
  const [hours, minutes] = text.split(':').map(Number);
  return hours * 60 + minutes;
};
const browserZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';

Alpine.data('serverGroupsData', () => ({
  groups: [],
  lists,
  form: emptyForm(),
  editing: null,
  error: '',
  weekdays,
  commonZones,
  // Each group's window by its id: null for none, undefined while unknown.
  windows: {},
  windowGroup: null,
  windowForm: { days: [], start: '', end: '', timeZone: '' },
  windowError: '',

  async init() {
    await this.load();
  },

  async load() {
    try {
      this.groups = (await get('/api/management/groups')) ?? [];
    } catch (error) {
      console.error('groups', error);
      this.groups = [];
    }
    await Promise.all(this.groups.map((group) => this.loadWindow(group.id)));
  },

  async loadWindow(id) {
    try {
      this.windows[id] = (await get(`/api/management/groups/${id}/window`)) ?? null;
    } catch (error) {
      if (!(error instanceof NotFoundError)) console.error('window', error);
      this.windows[id] = null;
    }
  },

  describeWindow(window) {
    if (window === undefined) return '';
    if (!window) return t('groups-window-none');
    const days = window.days.map((day) => t(`groups-window-day-${day}`)).join(', ');
    const span = `${clock(window.startMinute)}–${clock(window.endMinute)}`;
    const nextDay = window.endMinute < window.startMinute ? ` ${t('groups-window-next-day')}` : '';
    return `${days} ${span}${nextDay} · ${window.timeZone}`;
  },

  get crossesMidnight() {
    const { start, end } = this.windowForm;
    return Boolean(start && end) && minuteOf(end) < minuteOf(start);
  },

  openWindow(group) {
    const window = this.windows[group.id];
    this.windowGroup = group;
    this.windowError = '';
    this.windowForm = window
      ? { days: [...window.days], start: clock(window.startMinute), end: clock(window.endMinute), timeZone: window.timeZone }
      : { days: [], start: '22:00', end: '04:00', timeZone: browserZone() };
  },

  closeWindow() {
    this.windowGroup = null;
  },

  async saveWindow() {
    const { days, start, end, timeZone } = this.windowForm;
    if (days.length === 0) {
      this.windowError = t('groups-window-no-day');
      return;
    }
    if (!start || !end) {
      this.windowError = t('groups-window-no-time');
      return;
    }
    const body = { days: weekdays.filter((day) => days.includes(day)), startMinute: minuteOf(start), endMinute: minuteOf(end), timeZone: timeZone.trim() };
    try {
      const id = this.windowGroup.id;
      this.windows[id] = await put(`/api/management/groups/${id}/window`, body);
      this.closeWindow();
    } catch (error) {
      console.error('save window', error);
      this.windowError = error.message;
    }
  },

  async removeWindow() {
    try {
      const id = this.windowGroup.id;
      await httpDelete(`/api/management/groups/${id}/window`);
      this.windows[id] = null;
      this.closeWindow();
    } catch (error) {
      console.error('remove window', error);
      this.windowError = error.message;
    }
  },

  describe(group) {
    return lists
      .filter((list) => group[list].length > 0)
      .map((list) => `${t(`groups-${list}`)}: ${group[list].map(tagText).join(', ')}`)
      .join(' · ') || t('groups-every-server');
  },

  reset() {
    this.form = emptyForm();
    this.editing = null;
    this.error = '';
  },

  edit(group) {
    this.editing = group.id;
    this.error = '';
    this.form = { name: group.name, ...Object.fromEntries(lists.map((list) => [list, group[list].map(tagText).join(', ')])) };
  },

  async save() {
    const body = { name: this.form.name.trim() };
    for (const list of lists) {
      const { tags, error } = parseTagFilter(this.form[list]);
      if (error) {
        this.error = error;
        return;
      }
      body[list] = tags;
    }
    try {
      if (this.editing) await put(`/api/management/groups/${this.editing}`, body);
      else await post('/api/management/groups', body);
      this.reset();
      await this.load();
    } catch (error) {
      console.error('save group', error);
      this.error = error.message;
    }
  },

  async remove(group) {
    const approved = await confirm({
      title: t('groups-delete-title'),
      message: localizeHtml('groups-delete-message', { name: group.name }),
      approveLabel: t('groups-delete'),
      declineLabel: t('close'),
      negative: true,
    });
    if (!approved) return;
    try {
      await httpDelete(`/api/management/groups/${group.id}`);
      if (this.editing === group.id) this.reset();
      await this.load();
    } catch (error) {
      console.error('delete group', error);
      this.error = error.message;
    }
  },
}));
