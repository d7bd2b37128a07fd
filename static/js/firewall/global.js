// Global firewall rules, copied to every server that follows them.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { t } from '/static/js/app/application.js';
import { get, put } from '/static/js/app/http.js';
import { confirm } from '/static/js/ui/dialogs.js';
import { ruleEditing } from '/static/js/ui/firewall-rules.js';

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

  async applyChanges() {
    const approved = await confirm({
      title: t('firewall-apply-changes'),
      message: this.changesMarkup('firewall-global-apply-content'),
      approveLabel: t('firewall-apply-changes'),
      declineLabel: t('close'),
      warning: true,
    });
    if (!approved) return;
    const applied = await this.runRequest('apply-rules', () => put('/api/management/global-firewall', this.changeRequest()),
      'firewall-global-apply-done', 'firewall-global-apply-failed');
    if (!applied) return;
    this.revert();
    await this.reload();
  },
}));
