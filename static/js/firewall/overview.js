// Firewall rules of one server: the switches for the firewall and the global rules, and rule edits.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { localizeHtml, t } from '/static/js/app/application.js';
import { get, httpDelete, put } from '/static/js/app/http.js';
import { alert, confirm } from '/static/js/ui/dialogs.js';
import { ruleEditing } from '/static/js/ui/firewall-rules.js';
import { serverSideList } from '/static/js/ui/server-side-list.js';

// The four switches: confirmation keys, style, request and failure keys.
const switches = {
  'enable-firewall': { style: 'warning', request: (page) => put(page.serverPath('/firewall')), failed: 'enable' },
  'disable-firewall': { style: 'negative', request: (page) => httpDelete(page.serverPath('/firewall')), failed: 'disable' },
  'enable-sync': { style: 'warning', request: (page) => put(page.serverPath('/firewall/sync')), failed: 'enable-sync' },
  'disable-sync': { style: 'negative', request: (page) => httpDelete(page.serverPath('/firewall/sync')), failed: 'disable-sync' },
};

Alpine.data('firewallOverviewData', () => ({
  ...serverSideList(),
  ...ruleEditing(),
  details: null,
  firewallRules: [],

  async init() {
    await this.loadServerList();
    const server = this.serverToShowFirst();
    if (server) await this.selectServer(server);
  },

  async selectServer(server) {
    this.rememberServer(server);
    this.revert();
    await this.reload();
  },

  async reload() {
    try {
      const [details, rules] = await Promise.all([get(this.serverPath()), get(this.serverPath('/firewall'))]);
      this.details = details;
      this.firewallRules = rules ?? [];
    } catch (error) {
      console.error('firewall rules', error);
    }
  },

  async switchFirewall(name) {
    const { style, request, failed } = switches[name];
    const values = { hostname: this.details.hostname };
    const approved = await confirm({
      title: t(`firewall-overview-${name}-title`),
      message: localizeHtml(`firewall-overview-${name}-message`, values),
      approveLabel: t(`firewall-overview-${name}-approve`),
      declineLabel: t(`firewall-overview-${name}-decline`),
      warning: style === 'warning',
      negative: style === 'negative',
    });
    if (!approved) return;
    try {
      await request(this);
    } catch (error) {
      console.error(name, error);
      await alert({
        title: t(`firewall-overview-${failed}-failed-title`),
        message: localizeHtml(`firewall-overview-${failed}-failed-message`, values),
        closeLabel: t('close'),
        negative: true,
      });
    }
    await this.reload();
  },

  async applyChanges() {
    const approved = await confirm({
      title: t('firewall-apply-changes'),
      message: this.changesMarkup('firewall-overview-apply-content'),
      approveLabel: t('firewall-apply-changes'),
      declineLabel: t('close'),
      warning: true,
    });
    if (!approved) return;
    try {
      await put(this.serverPath('/firewall/rules'), this.changeRequest());
      this.revert();
    } catch (error) {
      console.error('firewall rules', error);
      await alert({
        title: t('firewall-overview-apply-failed-title'),
        message: localizeHtml('firewall-overview-apply-failed-message'),
        closeLabel: t('close'),
        negative: true,
      });
    }
    await this.reload();
  },
}));
