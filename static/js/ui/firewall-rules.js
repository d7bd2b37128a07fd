// Editing of a firewall rule list: rules marked for removal, new rules and the input row; the
// confirmation table of the pending changes.
import { escapeHtml } from '/static/js/app/html.js';
import { t } from '/static/js/app/application.js';

export const capitalised = (text) => {
  const lower = String(text ?? '').toLowerCase();
  return lower.charAt(0).toUpperCase() + lower.slice(1);
};

export function ruleEditing() {
  return {
    newRules: [],
    removedRules: [],
    newFrom: '',
    newAction: 'allow',
    newTo: '',
    newProtocol: 'tcp',
    capitalised,

    hasChanges() {
      return this.newRules.length > 0 || this.removedRules.length > 0;
    },

    isMarked(rule) {
      return this.removedRules.some((r) => r.id === rule.id);
    },

    toggleRemoval(rule) {
      this.removedRules = this.isMarked(rule) ? this.removedRules.filter((r) => r.id !== rule.id) : [...this.removedRules, rule];
    },

    addRule() {
      if (!this.newFrom && !this.newTo) return;
      this.newRules = [
        ...this.newRules,
        { from: this.newFrom || 'Anywhere', action: this.newAction, to: this.newTo || 'Anywhere', protocol: this.newProtocol },
      ];
      this.newFrom = '';
      this.newTo = '';
      this.newAction = 'allow';
    },

    dropNewRule(index) {
      this.newRules = this.newRules.filter((_, i) => i !== index);
    },

    revert() {
      this.newRules = [];
      this.removedRules = [];
    },

    // The question and a table of the rules to remove (bin) and to add (plus), all values escaped.
    changesMarkup(questionKey) {
      const row = (icon, rule) =>
        `<tr><td><span class="icon-line ${icon}"></span></td><td>${escapeHtml(rule.from)}</td><td>${escapeHtml(capitalised(rule.action))}</td>` +
        `<td>${escapeHtml(rule.to)}</td><td>${escapeHtml(rule.protocol)}</td></tr>`;
      return `<p>${escapeHtml(t(questionKey))}</p><table class="table is-fullwidth" data-test="changes-table"><thead><tr><th></th>` +
        `<th>${escapeHtml(t('firewall-from'))}</th><th>${escapeHtml(t('firewall-action'))}</th><th>${escapeHtml(t('firewall-to'))}</th>` +
        `<th>${escapeHtml(t('firewall-protocol'))}</th></tr></thead><tbody>` +
        this.removedRules.map((rule) => row('icon-bin', rule)).join('') +
        this.newRules.map((rule) => row('icon-plus', rule)).join('') +
        '</tbody></table>';
    },

    changeRequest() {
      return { addRules: this.newRules, removeRules: this.removedRules.map((rule) => rule.id) };
    },
  };
}
