// Groups page: named selections of servers by tags (all of, any of, none of) with their live
// member counts; created, changed and deleted here.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { localizeHtml, t } from '/static/js/app/application.js';
import { get, httpDelete, post, put } from '/static/js/app/http.js';
import { confirm } from '/static/js/ui/dialogs.js';
import { parseTagFilter, tagText } from '/static/js/ui/tag-filter.js';

const lists = ['allOf', 'anyOf', 'noneOf'];
const emptyForm = () => ({ name: '', allOf: '', anyOf: '', noneOf: '' });

Alpine.data('serverGroupsData', () => ({
  groups: [],
  lists,
  form: emptyForm(),
  editing: null,
  error: '',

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
