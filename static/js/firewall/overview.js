// Firewall rules of one server: the switches for the firewall and the global rules, and rule edits.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { localizeHtml, t } from '/static/js/app/application.js';
import { get, httpDelete, put } from '/static/js/app/http.js';
import { alert, confirm } from '/static/js/ui/dialogs.js';
import { deniedTcpPorts, unallowedTcpPorts } from '/static/js/ui/firewall-reach.js';
import { ruleEditing } from '/static/js/ui/firewall-rules.js';
import { unreachableWarning } from '/static/js/ui/firewall-warning.js';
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
    this.forgetOtherOutcomesOf(server.machineId);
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

  // The rules of the server should the pending changes be applied.
  rulesAfterChanges() {
    return [...this.firewallRules.filter((rule) => !this.isMarked(rule)), ...this.newRules];
  },

  // The warning for `rules` when they may keep the agent's port or SSH from being reached (markup,
  // empty when both are let in from anywhere and no rule may block them), closed by `messageKey`.
  unreachableWarning(rules, messageKey) {
    const ports = [this.details.communicationPort || defaultAgentPort, sshPort];
    return unreachableWarning({
      unallowed: unallowedTcpPorts(rules, ports, this.details.communicationHost),
      denied: deniedTcpPorts(rules, ports),
      itemHtml: (port) => localizeHtml(port === sshPort ? 'firewall-overview-unreachable-ssh' : 'firewall-overview-unreachable-agent', { port }),
      messageHtml: localizeHtml(messageKey, { hostname: this.details.hostname }),
    });
  },

  // The target of the requests of this page: the server selected, named by its host name.
  requestTarget() {
    return this.selectedServer?.machineId;
  },

  requestLabel() {
    return this.selectedServer?.hostname ?? '';
  },

  // The warning before switching the firewall on, or before following the global rules while it is
  // on: the rules then are the server's own and the global ones that the sync adds (its deny rules
  // too). Empty for the other switches; null when the global rules could not be read (the
  // failure is noted, nothing is asked).
  async switchWarning(name) {
    if (name === 'enable-firewall') return this.unreachableWarning(this.firewallRules, 'firewall-overview-unreachable-message');
    if (name !== 'enable-sync' || !this.details.firewallEnabled) return '';
    let globalRules;
    try {
      globalRules = (await get('/api/management/global-firewall')) ?? [];
    } catch (error) {
      console.error('global rules', error);
      this.notesByTarget = { ...this.notesByTarget, [String(this.requestTarget())]: { outcome: 'failure', key: 'firewall-overview-enable-sync-failed-title' } };
      return null;
    }
    return this.unreachableWarning([...this.firewallRules, ...globalRules], 'firewall-overview-unreachable-after-sync');
  },

  async switchFirewall(name) {
    const { style, request, failed } = switches[name];
    const values = { hostname: this.details.hostname };
    const warning = await this.switchWarning(name);
    if (warning === null) return;
    const approved = await confirm({
      title: t(`firewall-overview-${name}-title`),
      message: warning + localizeHtml(`firewall-overview-${name}-message`, values),
      approveLabel: t(warning ? `firewall-overview-${name}-anyway` : `firewall-overview-${name}-approve`),
      declineLabel: t(`firewall-overview-${name}-decline`),
      warning: style === 'warning' && !warning,
      negative: style === 'negative' || !!warning,
    });
    if (!approved) return;
    const outcome = await this.runRequest(name, () => request(this), `firewall-overview-${name}-done`, `firewall-overview-${failed}-failed-title`);
    if (outcome === 'outdated') return;
    if (outcome === 'failure') {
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
    const warning = this.details.firewallEnabled
      ? this.unreachableWarning(this.rulesAfterChanges(), 'firewall-overview-unreachable-after-changes') : '';
    const approved = await confirm({
      title: t('firewall-apply-changes'),
      message: warning + this.changesMarkup('firewall-overview-apply-content'),
      approveLabel: t(warning ? 'firewall-apply-changes-anyway' : 'firewall-apply-changes'),
      declineLabel: t('close'),
      warning: !warning,
      negative: !!warning,
    });
    if (!approved) return;
    const outcome = await this.runRequest('apply-rules', () => put(this.serverPath('/firewall/rules'), this.changeRequest()),
      'firewall-overview-apply-done', 'firewall-overview-apply-failed-title');
    if (outcome === 'outdated') return;
    if (outcome === 'success') {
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
