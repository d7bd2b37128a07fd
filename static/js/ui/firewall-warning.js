// The warning above a firewall question when the rules may cut a server off: the ports no rule lets
// in from anywhere, and the ports a deny or reject rule may block.
import { t } from '/static/js/app/application.js';
import { escapeHtml } from '/static/js/app/html.js';

// Markup of the warning (empty when both lists are empty). `itemHtml(port)` names a port,
// `messageHtml` closes the warning; both are escaped already.
export function unreachableWarning({ unallowed, denied, itemHtml, messageHtml }) {
  if (unallowed.length === 0 && denied.length === 0) return '';
  const list = (headerKey, ports, test) => (ports.length === 0 ? ''
    : `<p><strong>${escapeHtml(t(headerKey))}</strong></p>` +
      `<ul data-test="${test}">${ports.map((port) => `<li>${itemHtml(port)}</li>`).join('')}</ul>`);
  return `<div class="notification is-danger is-light mb-4" data-test="unreachable-warning">` +
    list('firewall-overview-unreachable-header', unallowed, 'unallowed-ports') +
    list('firewall-unreachable-denied-header', denied, 'denied-ports') +
    `<p>${messageHtml}</p></div>`;
}
