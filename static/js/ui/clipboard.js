// Copying text to the clipboard, also on a page served over plain HTTP to another machine,
// where the browser offers no clipboard API.

// Puts `text` on the clipboard; true when that worked. Failures go to the console.
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (error) {
      console.error('clipboard', error);
    }
  }
  return copyBySelection(text);
}

// The older way: select the text in a field of its own and let the browser copy the selection.
function copyBySelection(text) {
  const field = document.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  field.style.position = 'fixed';
  field.style.opacity = '0';
  document.body.append(field);
  field.select();
  try {
    return document.execCommand('copy');
  } catch (error) {
    console.error('clipboard', error);
    return false;
  } finally {
    field.remove();
  }
}
