// The server list that every page starts from.
import { getIfChanged } from '/static/js/app/http.js';

// The last whole lists read, by address, with their entity tags: asked for again, the server
// answers 304 while nothing in the list changed, and the list kept here is given out again
// instead of downloading and reading the fleet once more. Two: the list with and the one without
// package statistics.
const kept = new Map();
const keptAtMost = 2;

function keep(url, etag, servers) {
  kept.delete(url);
  if (!etag) return;
  kept.set(url, { etag, servers });
  if (kept.size > keptAtMost) kept.delete(kept.keys().next().value);
}

// Every server, frozen: the pages replace the list as a whole and never change an entry, and a
// frozen list stays out of the framework's change tracking, which for a fleet of thousands of
// servers costs seconds on every render. With `tags` ([{key, value}]) only the servers that carry
// every one of them. With `limit` (and no tags) only the first `limit` servers by host name, the
// same ones the whole list begins with: a page of a large fleet shows them while the whole list
// is still on its way.
export async function getServers(withStats = false, tags = [], limit = 0) {
  const query = new URLSearchParams();
  if (withStats) query.append('with-stats', '');
  for (const tag of tags) query.append('tag', `${tag.key}=${tag.value}`);
  if (limit > 0) query.append('limit', String(limit));
  const text = query.toString().replace(/^with-stats=(&|$)/, 'with-stats$1');
  const url = text ? `/api/management/server?${text}` : '/api/management/server';
  const last = limit > 0 ? undefined : kept.get(url);
  const answer = await getIfChanged(url, last?.etag);
  if (answer === null) return Object.freeze([]);
  if (!answer.changed) return last.servers;
  const servers = answer.body ?? [];
  for (const server of servers) Object.freeze(server);
  Object.freeze(servers);
  if (limit === 0) keep(url, answer.etag, servers);
  return servers;
}
