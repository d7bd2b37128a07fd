// The server list that every page starts from.
import { get } from '/static/js/app/http.js';

// Every server, frozen: the pages replace the list as a whole and never change an entry, and a
// frozen list stays out of the framework's change tracking, which for a fleet of thousands of
// servers costs seconds on every render.
export async function getServers(withStats = false) {
  const servers = (await get(withStats ? '/api/management/server?with-stats' : '/api/management/server')) ?? [];
  for (const server of servers) Object.freeze(server);
  return Object.freeze(servers);
}
