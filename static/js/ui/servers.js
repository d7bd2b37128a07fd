// The server list that every page starts from.
import { get } from '/static/js/app/http.js';

export async function getServers(withStats = false) {
  return (await get(withStats ? '/api/management/server?with-stats' : '/api/management/server')) ?? [];
}
