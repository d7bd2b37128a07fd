// Firewall rules of one server: the switches for the firewall and the global rules, and rule edits.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { localizeHtml, t } from '/static/js/app/application.js';
import { get, httpDelete, put } from '/static/js/app/http.js';
import { escapeHtml } from '/static/js/app/html.js';
import { alert, confirm } from '/static/js/ui/dialogs.js';
import { blockedTcpPorts } from '/static/js/ui/firewall-reach.js';
import { ruleEditing } from '/static/js/ui/firewall-rules.js';
import { serverSideList } from '/static/js/ui/server-side-list.js';

const sshPort = 22;
const defaultAgentPort = 19120;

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
    this.note = null;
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

  // The warning for switching the firewall on while no rule lets the agent's port or SSH through
  // (markup, empty when both are let through).
  unreachableWarning() {
    const agentPort = this.details.communicationPort || defaultAgentPort;
    const blocked = blockedTcpPorts(this.firewallRules, [agentPort, sshPort]);
    if (blocked.length === 0) return '';
    const item = (port) => (port === sshPort
      ? localizeHtml('firewall-overview-unreachable-ssh', { port })
      : localizeHtml('firewall-overview-unreachable-agent', { port }));
    return `<div class="notification is-danger is-light mb-4" data-test="unreachable-warning">` +
      `<p><strong>${escapeHtml(t('firewall-overview-unreachable-header'))}</strong></p>` +
      `<ul>${blocked.map((port) => `<li>${item(port)}</li>`).join('')}</ul>` +
      `<p>${localizeHtml('firewall-overview-unreachable-message', { hostname: this.details.hostname })}</p></div>`;
  },

  async switchFirewall(name) {
    const { style, request, failed } = switches[name];
    const values = { hostname: this.details.hostname };
    const warning = name === 'enable-firewall' ? this.unreachableWarning() : '';
    const approved = await confirm({
      title: t(`firewall-overview-${name}-title`),
      message: warning + localizeHtml(`firewall-overview-${name}-message`, values),
      approveLabel: t(warning ? 'firewall-overview-enable-firewall-anyway' : `firewall-overview-${name}-approve`),
      declineLabel: t(`firewall-overview-${name}-decline`),
      warning: style === 'warning' && !warning,
      negative: style === 'negative' || !!warning,
    });
    if (!approved) return;
    const switched = await this.runRequest(name, () => request(this), `firewall-overview-${name}-done`, `firewall-overview-${failed}-failed-title`);
    if (!switched) {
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
    const applied = await this.runRequest('apply-rules', () => put(this.serverPath('/firewall/rules'), this.changeRequest()),
      'firewall-overview-apply-done', 'firewall-overview-apply-failed-title');
    if (applied) {
      this.revert();
    } else {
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
