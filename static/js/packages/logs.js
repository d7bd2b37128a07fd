// Transaction log of one server, newest first, reloaded every half second while shown.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { get } from '/static/js/app/http.js';
import { serverSideList } from '/static/js/ui/server-side-list.js';

Alpine.data('logsData', () => ({
  ...serverSideList(),
  logs: [],
  pollTimer: null,
  selection: 0,

  async init() {
    await this.loadServerList();
    const server = this.serverToShowFirst();
    if (server) await this.selectServer(server);
  },

  destroy() {
    this.selection += 1;
    clearTimeout(this.pollTimer);
  },

  timestamp(entry) {
    return new Date(entry.timestamp).toLocaleString();
  },

  async selectServer(server) {
    clearTimeout(this.pollTimer);
    const selection = ++this.selection;
    this.rememberServer(server);
    this.logs = [];
    const poll = async () => {
      try {
        const logs = (await get(this.serverPath('/log'))) ?? [];
        if (selection === this.selection) this.logs = logs;
      } catch (error) {
        console.error('transaction log', error);
      }
      if (selection === this.selection) this.pollTimer = setTimeout(poll, 500);
    };
    await poll();
  },
}));
