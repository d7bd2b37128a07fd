// Modal dialogs. Title and message are markup (some messages carry tables): callers escape every
// outside value in them (escapeHtml, localizeHtml). Button labels are text.
import { escapeHtml } from '/static/js/app/html.js';

function openDialog({ title, message, buttons }) {
  return new Promise((resolve) => {
    const dialog = document.createElement('div');
    dialog.className = 'modal is-active orlane-dialog';
    dialog.setAttribute('role', 'dialog');
    dialog.innerHTML = `
      <div class="modal-background"></div>
      <div class="modal-card">
        <header class="modal-card-head"><p class="modal-card-title"></p></header>
        <section class="modal-card-body content"></section>
        <footer class="modal-card-foot buttons is-right"></footer>
      </div>`;
    dialog.querySelector('.modal-card-title').innerHTML = title ?? escapeHtml(location.href);
    dialog.querySelector('.modal-card-body').innerHTML = message ?? '';
    const footer = dialog.querySelector('.modal-card-foot');
    for (const { label, className, value } of buttons) {
      const button = document.createElement('button');
      button.className = `button ${className}`;
      button.textContent = label;
      button.addEventListener('click', () => {
        dialog.remove();
        resolve(value);
      });
      footer.append(button);
    }
    // Following a link of the message leaves the dialog as its first button does.
    dialog.querySelector('.modal-card-body').addEventListener('click', (event) => {
      if (!event.target.closest?.('a[href]')) return;
      dialog.remove();
      resolve(buttons[0]?.value);
    });
    document.body.append(dialog);
    footer.lastElementChild?.focus();
  });
}

// Resolves to true on approve and false on decline.
export function confirm({ title, message, declineLabel = 'Cancel', approveLabel = 'OK', negative = false, warning = false }) {
  const style = negative ? 'is-danger' : warning ? 'is-warning' : 'is-link';
  return openDialog({
    title,
    message,
    buttons: [
      { label: declineLabel, className: 'dialog-decline', value: false },
      { label: approveLabel, className: `dialog-approve ${style}`, value: true },
    ],
  });
}

// Resolves when closed.
export function alert({ title, message, closeLabel = 'Close', negative = false, positive = false }) {
  const style = negative ? 'is-danger' : positive ? 'is-success' : 'is-link';
  return openDialog({ title, message, buttons: [{ label: closeLabel, className: `dialog-close ${style}`, value: undefined }] }).then(
    () => undefined,
  );
}
