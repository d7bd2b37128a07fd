// Fleet-wide updates: every server with its package counts, and the update of all idle servers.
import Alpine from '/static/lib/alpinejs/alpine.esm.js';
import { put } from '/static/js/app/http.js';
import { alert, confirm } from '/static/js/ui/dialogs.js';
import { longList } from '/static/js/ui/long-list.js';
import { getServers } from '/static/js/ui/servers.js';

// Package work of a server: 0 none, 1 installing, 2 updating, 3 removing packages.
const statusKeys = {
  0: 'packages-updates-status-standby',
  1: 'packages-updates-status-installing-updates',
  2: 'packages-updates-status-installing-updates',
  3: 'packages-updates-status-installing-updates',
};

Alpine.data('updatesData', () => ({
  ...longList(),
  servers: [],
  pollTimer: null,
  destroyed: false,

  async init() {
    await this.load();
  },

  destroy() {
    this.destroyed = true;
    clearTimeout(this.pollTimer);
  },

  async load() {
    try {
      this.servers = await getServers(true);
    } catch (error) {
      console.error('server list', error);
    }
  },

  statusKey(status) {
    return statusKeys[status] ?? statusKeys[0];
  },

  get anyStandby() {
    return this.servers.some((server) => server.status === 0);
  },

  async updateAll() {
    const approved = await confirm({
      title: 'Install updates',
      message: 'Are you sure you want to install the updates on all standby servers?',
      approveLabel: 'Install updates',
      declineLabel: "Don't update",
      warning: true,
    });
    if (!approved) return;
    try {
      await put('/api/management/server/all/package/update');
      await this.pollUntilIdle();
    } catch (error) {
      console.error('update all', error);
      await alert({
        title: 'Failed to update',
        message: 'Triggering the updates failed for some servers, please check the logs',
        closeLabel: 'Close',
        negative: true,
      });
    }
    await this.load();
  },

  async pollUntilIdle() {
    for (;;) {
      await this.load();
      if (this.destroyed || this.servers.every((server) => server.status === 0)) return;
      await new Promise((resolve) => {
        this.pollTimer = setTimeout(resolve, 500);
      });
    }
  },
}));
