// Editing of a firewall rule list: rules marked for removal, new rules and the input row; the
// confirmation table of the pending changes; the rules' values as the operator reads them.
import { escapeHtml } from '/static/js/app/html.js';
import { t } from '/static/js/app/application.js';

const capitalised = (text) => {
  const lower = String(text ?? '').toLowerCase();
  return lower.charAt(0).toUpperCase() + lower.slice(1);
};

const actionWords = new Set(['allow', 'deny', 'reject', 'limit']);
const directionWords = new Set(['in', 'out', 'fwd']);

// A rule's action in the page's language ("allow in" reads "Allow in", "Erlauben eingehend");
// an action of other words shows as stored, with a capital first letter.
export function displayAction(action) {
  const [verb, direction, ...rest] = String(action ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!actionWords.has(verb) || rest.length > 0 || (direction && !directionWords.has(direction))) return capitalised(action);
  return direction ? `${t(`firewall-action-${verb}`)} ${t(`firewall-direction-${direction}`)}` : t(`firewall-action-${verb}`);
}

// A source or destination in the page's language: "Anywhere" (also "Anywhere (v6)" and
// "Anywhere on eth0") is translated, addresses and ports stay as they are.
export function displayAddress(value) {
  return String(value ?? '')
    .replace(/^anywhere\b/i, () => t('firewall-anywhere'))
    .replace(/ on (?=\S+$)/, () => ` ${t('firewall-on-interface')} `);
}

const protocolWords = new Set(['any', 'tcp', 'udp']);

// A protocol in the page's language; one the page does not know shows as stored.
export function displayProtocol(protocol) {
  const lower = String(protocol ?? '').toLowerCase();
  return protocolWords.has(lower) ? t(`firewall-protocol-${lower}`) : String(protocol ?? '');
}

export function ruleEditing() {
  return {
    newRules: [],
    removedRules: [],
    newFrom: '',
    newAction: 'allow',
    newTo: '',
    newProtocol: 'tcp',
    // Per target (requestTarget()): the request under way ('apply-rules', or a switch's name) and
    // how the last one ended, { outcome: 'success' | 'failure', key } for the note below the toolbar.
    runningByTarget: {},
    notesByTarget: {},
    // Outcomes of requests that ended while another target was shown: { id, target, label, outcome, key }.
    otherOutcomes: [],
    otherOutcomeSerial: 0,
    displayAction,
    displayAddress,
    displayProtocol,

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
        `<tr><td><span class="icon-line ${icon}"></span></td><td>${escapeHtml(displayAddress(rule.from))}</td>` +
        `<td>${escapeHtml(displayAction(rule.action))}</td><td>${escapeHtml(displayAddress(rule.to))}</td>` +
        `<td>${escapeHtml(displayProtocol(rule.protocol))}</td></tr>`;
      return `<p>${escapeHtml(t(questionKey))}</p><div class="table-container"><table class="table is-fullwidth" data-test="changes-table"><thead><tr><th></th>` +
        `<th>${escapeHtml(t('firewall-from'))}</th><th>${escapeHtml(t('firewall-action'))}</th><th>${escapeHtml(t('firewall-to'))}</th>` +
        `<th>${escapeHtml(t('firewall-protocol'))}</th></tr></thead><tbody>` +
        this.removedRules.map((rule) => row('icon-bin', rule)).join('') +
        this.newRules.map((rule) => row('icon-plus', rule)).join('') +
        '</tbody></table></div>';
    },

    changeRequest() {
      return { addRules: this.newRules, removeRules: this.removedRules.map((rule) => rule.id) };
    },

    // The server (or other target) the page's requests go to, and its name in a note about it shown
    // elsewhere. A page with one target keeps these.
    requestTarget() {
      return null;
    },

    requestLabel() {
      return '';
    },

    // The request under way for the target shown (null when none runs).
    running() {
      return this.runningByTarget[String(this.requestTarget())] ?? null;
    },

    // How the last request for the target shown ended (null when noted nothing, or dismissed).
    note() {
      return this.notesByTarget[String(this.requestTarget())] ?? null;
    },

    dismissNote() {
      this.notesByTarget = { ...this.notesByTarget, [String(this.requestTarget())]: null };
    },

    dismissOtherOutcome(id) {
      this.otherOutcomes = this.otherOutcomes.filter((o) => o.id !== id);
    },

    // Once a target is shown again, its own note tells how its request ended.
    forgetOtherOutcomesOf(target) {
      this.otherOutcomes = this.otherOutcomes.filter((o) => o.target !== String(target));
    },

    // Runs `request` as the request `name` for the target shown (its button shows that it runs, the
    // others of that target wait) and notes how it ended with the text `successKey` or `failureKey`.
    // Resolves to 'success', 'failure', or 'outdated' when the page turned to another target
    // meanwhile: the outcome is then noted for its target and shown as a note naming it.
    async runRequest(name, request, successKey, failureKey) {
      const target = String(this.requestTarget());
      const label = this.requestLabel();
      this.runningByTarget = { ...this.runningByTarget, [target]: name };
      this.notesByTarget = { ...this.notesByTarget, [target]: null };
      let outcome;
      try {
        await request();
        outcome = 'success';
      } catch (error) {
        console.error(name, error);
        outcome = 'failure';
      } finally {
        this.runningByTarget = { ...this.runningByTarget, [target]: null };
      }
      const note = { outcome, key: outcome === 'success' ? successKey : failureKey };
      this.notesByTarget = { ...this.notesByTarget, [target]: note };
      if (String(this.requestTarget()) === target) return outcome;
      this.otherOutcomeSerial += 1;
      this.otherOutcomes = [...this.otherOutcomes, { id: this.otherOutcomeSerial, target, label, ...note }];
      return 'outdated';
    },
  };
}
