// The server list that every page starts from.
import { get } from '/static/js/app/http.js';

// Every server, frozen: the pages replace the list as a whole and never change an entry, and a
// frozen list stays out of the framework's change tracking, which for a fleet of thousands of
// servers costs seconds on every render. With `tags` ([{key, value}]) only the servers that carry
// every one of them.
export async function getServers(withStats = false, tags = []) {
  const query = new URLSearchParams();
  if (withStats) query.append('with-stats', '');
  for (const tag of tags) query.append('tag', `${tag.key}=${tag.value}`);
  const text = query.toString().replace(/^with-stats=(&|$)/, 'with-stats$1');
  const servers = (await get(text ? `/api/management/server?${text}` : '/api/management/server')) ?? [];
  for (const server of servers) Object.freeze(server);
  return Object.freeze(servers);
}
