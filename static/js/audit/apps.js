// Paired apps page: the pavilo apps that hold a token, when they were paired and last seen, and
// their revocation (the token stops working at once).
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { get, httpDelete } from '/static/js/app/http.js';
import { getLanguage, localizeHtml, t } from '/static/js/app/application.js';
import { alert, confirm } from '/static/js/ui/dialogs.js';

Alpine.data('pairedAppsData', () => ({
  apps: [],
  loaded: false,
  failed: false,

  async init() {
    await this.load();
  },

  async load() {
    try {
      this.apps = (await get('/api/management/pavilo/apps')) ?? [];
      this.failed = false;
    } catch (error) {
      console.error('paired apps', error);
      this.failed = true;
    } finally {
      this.loaded = true;
    }
  },

  time(value) {
    return value ? new Date(value).toLocaleString(getLanguage() === 'de' ? 'de-DE' : 'en-GB') : t('audit-apps-never');
  },

  async revoke(app) {
    const values = { deviceName: app.deviceName };
    const approved = await confirm({
      title: t('audit-apps-revoke-title'),
      message: localizeHtml('audit-apps-revoke-message', values),
      approveLabel: t('audit-apps-revoke-approve'),
      declineLabel: t('audit-apps-revoke-decline'),
      negative: true,
    });
    if (!approved) return;
    try {
      await httpDelete(`/api/management/pavilo/apps/${encodeURIComponent(app.id)}`);
    } catch (error) {
      console.error('revoke app', error);
      await alert({ title: t('audit-apps-revoke-failed-title'), message: localizeHtml('audit-apps-revoke-failed-message', values), closeLabel: t('close'), negative: true });
    }
    await this.load();
  },
}));
