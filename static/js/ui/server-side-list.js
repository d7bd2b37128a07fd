// The side list of the per-server pages: every server by host name; the one named by the
// address's "server" query comes first, else the first of the list. Selecting a server writes
// its machine id into the address (without a new history entry) so the page can be reloaded.
// A large fleet shows a page of entries at a time; the tag filter narrows the list.
import { longList } from '/static/js/ui/long-list.js';
import { getServers } from '/static/js/ui/servers.js';
import { tagFilter } from '/static/js/ui/tag-filter.js';

export function serverSideList() {
  return {
    ...longList(),
    ...tagFilter(),
    servers: [],
    selectedServer: null,

    async loadServerList() {
      const tags = this.checkedTagFilter() ?? [];
      try {
        this.servers = await getServers(false, tags);
      } catch (error) {
        console.error('server list', error);
        this.servers = [];
      }
    },

    serverToShowFirst() {
      const wanted = new URLSearchParams(location.search).get('server');
      return this.servers.find((server) => server.machineId === wanted) ?? this.servers[0] ?? null;
    },

    // Lists the servers of the filter anew and shows the first of them.
    async applyTagFilter() {
      if (this.checkedTagFilter() === null) return;
      await this.loadServerList();
      this.showFirstPage?.();
      const first = this.servers[0] ?? null;
      if (first) await this.selectServer(first);
      else this.selectedServer = null;
    },

    rememberServer(server) {
      history.replaceState(history.state, '', `${location.pathname}?server=${encodeURIComponent(server.machineId)}`);
      this.selectedServer = server;
    },

    isSelected(server) {
      return this.selectedServer?.machineId === server.machineId;
    },

    serverPath(suffix = '') {
      return `/api/management/server/${encodeURIComponent(this.selectedServer.machineId)}${suffix}`;
    },
  };
}
