// Global firewall rules, copied to every server that follows them.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { localizeHtml, t } from '/static/js/app/application.js';
import { get, put } from '/static/js/app/http.js';
import { confirm } from '/static/js/ui/dialogs.js';
import { deniedTcpPorts } from '/static/js/ui/firewall-reach.js';
import { ruleEditing } from '/static/js/ui/firewall-rules.js';
import { unreachableWarning } from '/static/js/ui/firewall-warning.js';

const sshPort = 22;
const agentPort = 19120;

Alpine.data('firewallGlobalData', () => ({
  ...ruleEditing(),
  globalRules: [],

  async init() {
    await this.reload();
  },

  async reload() {
    try {
      this.globalRules = (await get('/api/management/global-firewall')) ?? [];
    } catch (error) {
      console.error('global rules', error);
    }
  },

  // The warning when the global rules after the pending changes deny or reject the agent's usual
  // port or SSH (markup, empty when they do not). Each server's own rules are not known here.
  deniedWarning() {
    const rules = [...this.globalRules.filter((rule) => !this.isMarked(rule)), ...this.newRules];
    return unreachableWarning({
      unallowed: [],
      denied: deniedTcpPorts(rules, [agentPort, sshPort]),
      itemHtml: (port) => localizeHtml(port === sshPort ? 'firewall-overview-unreachable-ssh' : 'firewall-global-unreachable-agent', { port }),
      messageHtml: localizeHtml('firewall-global-unreachable-message'),
    });
  },

  async applyChanges() {
    const warning = this.deniedWarning();
    const approved = await confirm({
      title: t('firewall-apply-changes'),
      message: warning + this.changesMarkup('firewall-global-apply-content'),
      approveLabel: t(warning ? 'firewall-apply-changes-anyway' : 'firewall-apply-changes'),
      declineLabel: t('close'),
      warning: !warning,
      negative: !!warning,
    });
    if (!approved) return;
    const outcome = await this.runRequest('apply-rules', () => put('/api/management/global-firewall', this.changeRequest()),
      'firewall-global-apply-done', 'firewall-global-apply-failed');
    if (outcome !== 'success') return;
    this.revert();
    await this.reload();
  },
}));
