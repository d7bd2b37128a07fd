// Managed servers written straight into the database, with the inventory a refresh leaves behind.

const text = (value) => (value === null || value === undefined ? 'null' : `'${String(value).replaceAll("'", "''")}'`);

export function insertServer(stack, {
  machineId,
  hostname,
  host = `${machineId}.invalid`,
  port = 19120,
  token = `token-${machineId}`,
  hoster = 'Hetzner',
  serverName = '',
  cost = 0,
  billingPeriod = 0,
  online = true,
  uptime = 18187,
  ram = 8 * 1024 ** 3,
  firewallEnabled = false,
  syncFirewall = false,
}) {
  stack.sql(`
    insert into servers (machine_id, hoster, communication_host, communication_port, communication_token, hostname,
      ram, uptime, status, last_reported, firewall_enabled, sync_firewall, cost, billing_period, server_name,
      is_online, auto_update)
    values (${text(machineId)}, ${text(hoster)}, ${text(host)}, ${port}, ${text(token)}, ${text(hostname)},
      ${ram}, ${uptime}, 0, 0, ${firewallEnabled}, ${syncFirewall}, ${cost}, ${billingPeriod}, ${text(serverName)},
      ${online}, false);
    insert into operating_systems (version, name, server_id) values ('24.04', 'Ubuntu 24.04 LTS', ${text(machineId)});
    with cpu as (insert into cpus (vendor, model, architecture, core_count, server_id)
                 values ('AuthenticAMD', 'AMD EPYC 7502P', 'x86_64', 2, ${text(machineId)}) returning id)
    insert into cpu_cores (clock_speed, name, cpu_id) select speed, name, cpu.id from cpu,
      (values (2500.0, '0'), (3350.0, '1')) as cores(speed, name);
    insert into partitions (name, size, file_system, mount_point, server_id)
      values ('/dev/sda1', ${1024 ** 3}, 'ext4', '/', ${text(machineId)});
    with nic as (insert into interfaces (mac, name, server_id) values ('52:54:00:12:34:56', 'eth0', ${text(machineId)}) returning id)
    insert into addresses (address, is_v6, interface_id) select '203.0.113.7', false, nic.id from nic;
  `);
}

// A server row for every simulated agent, so the server can reach them.
export function insertAgents(stack, agents, extra = () => ({})) {
  for (const agent of agents) {
    insertServer(stack, {
      machineId: agent.machineId,
      hostname: agent.hostname,
      host: agent.host,
      port: agent.port,
      token: agent.token,
      ...extra(agent),
    });
  }
}
