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

// `count` measurements, one every ten minutes up to now, and a critical processor alert raised by
// the newest one. The alert is stamped 0.2 s after its measurement, which lies 0.1 s before a full
// second: the two fall into different seconds, as they do when a refresh stores them.
export function insertMeasurements(stack, machineId, count = 12) {
  const id = text(machineId);
  stack.sql(`
    with points as (
      insert into data_point (id, timestamp, server_id, ram_used, ram_total, ram_available, swap_used, swap_total,
                              swap_available, cpu_temperature)
      select ${id} || '-' || n, date_trunc('second', now()) - interval '0.1 seconds' - n * interval '10 minutes', ${id},
             (3 + n % 4) * 1024::bigint ^ 3, 8 * 1024::bigint ^ 3, 0, n * 1024::bigint ^ 2, 2 * 1024::bigint ^ 3, 0, 40 + n
      from generate_series(0, ${count - 1}) as n returning id, timestamp)
    insert into cpu_data_point (usage, cpu_id, data_point_id, timestamp)
    select 20 + random() * 60, core, points.id, points.timestamp from points, (values ('0'), ('1')) as cores(core);
    insert into disk_data_point (available, total, used, partition, data_point_id, timestamp)
    select 60, 100, 40, '/dev/sda1', id, timestamp from data_point where server_id = ${id};
    insert into alerts (timestamp, measurement, value, server_id, severity, identifier)
    select timestamp + interval '0.2 seconds', 'cpu', 97.5, ${id}, 'critical', null from data_point where id = ${id} || '-0';
  `);
}

// Installed packages (one with an update) and packages that could be installed, counted into the
// server's package counters as the package replacement does.
export function insertPackages(stack, machineId) {
  const id = text(machineId);
  stack.sql(`
    insert into packages (name, installed_version, most_recent_version, has_update, is_auto_installed, is_installed,
                          summary, source, architecture, server_id)
    values ('openssl', '3.0.11', '3.0.13', true, false, true, 'Secure Sockets Layer toolkit', 'noble-updates', 'amd64', ${id}),
           ('bash', '5.2.21', '5.2.21', false, false, true, 'GNU Bourne Again SHell', 'noble', 'amd64', ${id}),
           ('htop', null, '3.3.0', false, false, false, 'interactive processes viewer', 'noble', 'amd64', ${id}),
           ('nginx', null, '1.24.0', false, false, false, 'small, powerful, scalable web/proxy server', 'noble', 'amd64', ${id});
    update package_stats set package_count = c.package_count, update_count = c.update_count,
      installed_count = c.installed_count, auto_installed_count = c.auto_installed_count, available_count = c.available_count
    from (select count(*) as package_count,
                 count(*) filter (where p.has_update) as update_count,
                 count(*) filter (where p.is_installed and not p.is_auto_installed) as installed_count,
                 count(*) filter (where p.is_auto_installed) as auto_installed_count,
                 count(*) filter (where not p.is_installed and not p.is_auto_installed and not p.has_update) as available_count
          from packages p where p.server_id = ${id}) as c
    where package_stats.server_id = ${id};
  `);
}
