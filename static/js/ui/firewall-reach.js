// Whether a server's firewall rules let a TCP port through: the agent's port and SSH must stay
// open, or switching the firewall on cuts the server off.
//
// A rule lets a port through when its action allows incoming traffic (allow or limit, which allows
// below a rate; "allow out" does not), its protocol is tcp or any, and its destination covers the
// port: a destination without a port ("Anywhere", an address or network) covers every port; a
// port given alone, as a range ("19000:19200") or as a list ("22,80,443") covers the ports it
// names, and a "/udp" suffix covers no TCP port. The source does not matter: a rule from one address counts too. The order of the
// rules (a deny before an allow) is not weighed.

const allowingActions = new Set(['allow', 'limit']);
const tcpProtocols = new Set(['tcp', 'any', '']);
// ufw's application profiles that stand for one well-known port.
const profiles = new Map([['openssh', '22/tcp'], ['ssh', '22/tcp']]);
const portSpec = /^\d+(?::\d+)?(?:,\d+(?::\d+)?)*(?:\/(?:tcp|udp))?$/;
// An IPv4 or IPv6 address or network.
const address = /^[0-9a-f:.]+(?:\/\d+)?$/;

// What a destination lets through: every port (no port named: "Anywhere", an address, a network),
// the ports of a specification ("22/tcp" from "10.0.0.1 port 22/tcp" or "22/tcp (v6)"), or no
// known port (an application profile other than those above).
function destinationPorts(to) {
  const words = String(to ?? '').toLowerCase().replace(/\(v6\)/g, ' ').split(/\s+/).filter(Boolean);
  const interfaceAt = words.indexOf('on');
  const destination = interfaceAt >= 0 ? words.slice(0, interfaceAt) : words;
  const portAt = destination.indexOf('port');
  if (portAt >= 0) return specPorts(destination[portAt + 1] ?? '');
  const last = destination.at(-1) ?? 'anywhere';
  if (portSpec.test(last)) return specPorts(last);
  if (profiles.has(destination.join(' '))) return specPorts(profiles.get(destination.join(' ')));
  const everyPort = last === 'anywhere' || last === 'any' || address.test(last);
  return () => everyPort;
}

// The TCP ports a specification covers, as a test.
function specPorts(spec) {
  if (!portSpec.test(spec)) return () => false;
  const [ports, protocol] = spec.split('/');
  if (protocol === 'udp') return () => false;
  const ranges = ports.split(',').map((item) => {
    const [low, high = low] = item.split(':').map(Number);
    return [low, high];
  });
  return (port) => ranges.some(([low, high]) => low <= port && port <= high);
}

// True when `rule` ({ to, from, action, protocol }) lets TCP `port` through.
export function allowsTcpPort(rule, port) {
  const [action, direction = 'in'] = String(rule.action ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!allowingActions.has(action) || direction !== 'in') return false;
  if (!tcpProtocols.has(String(rule.protocol ?? '').toLowerCase())) return false;
  return destinationPorts(rule.to)(port);
}

// The ports of `ports` that none of `rules` lets through, in the order given.
export function blockedTcpPorts(rules, ports) {
  return ports.filter((port) => !rules.some((rule) => allowsTcpPort(rule, port)));
}
