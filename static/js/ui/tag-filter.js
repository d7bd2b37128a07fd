// The tag filter of the server lists: "env=prod, role=web" keeps the servers that carry every tag
// named. The text is kept for the browser tab's session, so that the per-server pages and the
// server overview share one filter.
import { t } from '/static/js/app/application.js';

const storageKey = '/orlane/tag-filter';
const keyPattern = /^[A-Za-z0-9._-]{1,63}$/;

// The tags of a filter text, or the reason it is refused.
export function parseTagFilter(text) {
  const tags = [];
  for (const part of text.split(',').map((p) => p.trim()).filter((p) => p !== '')) {
    const at = part.indexOf('=');
    const key = at < 0 ? part : part.slice(0, at).trim();
    const value = at < 0 ? '' : part.slice(at + 1).trim();
    if (!keyPattern.test(key) || value === '') return { tags: [], error: t('tags-filter-invalid', { part }) };
    tags.push({ key, value });
  }
  return { tags, error: '' };
}

export const tagText = (tag) => `${tag.key}=${tag.value}`;

export function tagFilter() {
  return {
    tagFilterText: sessionStorage.getItem(storageKey) ?? '',
    tagFilterError: '',

    // The filter's tags once the text is checked; null when it is refused (the reason shows).
    checkedTagFilter() {
      const { tags, error } = parseTagFilter(this.tagFilterText);
      this.tagFilterError = error;
      if (error) return null;
      sessionStorage.setItem(storageKey, this.tagFilterText);
      return tags;
    },
  };
}
