// Whether a server's firewall rules keep a TCP port reachable: the agent's port and SSH must stay
// open, or switching the firewall on (or changing its rules) cuts the server off.
//
// A rule lets a port in from anywhere when its action allows incoming traffic (allow or limit,
// which allows below a rate; "allow out" does not), its protocol is tcp or any, its source is
// "Anywhere" (a rule for one address or network keeps the server out of reach of the others), it
// holds on every interface (no "on eth0") and for IPv4 (not only "(v6)"), and its destination
// covers the port: a destination without a port ("Anywhere", an address or network) covers every
// port; a port given alone, as a range ("19000:19200") or as a list ("22,80,443") covers the ports
// it names, and a "/udp" suffix covers no TCP port.
//
// ufw applies the first rule that matches and the order of the rules on the server is not known
// here, so a deny or reject rule whose destination covers a port may block it, whatever its source.

const allowingActions = new Set(['allow', 'limit']);
const blockingActions = new Set(['deny', 'reject']);
const tcpProtocols = new Set(['tcp', 'any', '']);
// ufw's application profiles that stand for one well-known port.
const profiles = new Map([['openssh', '22/tcp'], ['ssh', '22/tcp']]);
const portSpec = /^\d+(?::\d+)?(?:,\d+(?::\d+)?)*(?:\/(?:tcp|udp))?$/;
// An IPv4 address or network, or an IPv6 one (which holds a colon: "cafe" is a profile's name).
const address = /^(?:\d{1,3}(?:\.\d{1,3}){3}|[0-9a-f]*:[0-9a-f:.]*)(?:\/\d+)?$/;

const wordsOf = (value) => String(value ?? '').toLowerCase().split(/\s+/).filter(Boolean);

// What a destination covers: every port (no port named: "Anywhere", an address, a network), the
// ports of a specification ("22/tcp" from "10.0.0.1 port 22/tcp" or "22/tcp (v6)"), or no known
// port (an application profile other than those above).
function destinationPorts(to) {
  const words = wordsOf(String(to ?? '').replace(/\(v6\)/gi, ' '));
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

// True when `rule` is an incoming rule of one of `actions` for TCP whose destination covers `port`.
function matchesIncomingTcp(rule, actions, port) {
  const [action, direction = 'in'] = wordsOf(rule.action);
  if (!actions.has(action) || direction !== 'in') return false;
  if (!tcpProtocols.has(String(rule.protocol ?? '').toLowerCase())) return false;
  return destinationPorts(rule.to)(port);
}

// True when a rule's source is anywhere, for IPv4, on every interface.
function fromAnywhere(rule) {
  const source = wordsOf(rule.from);
  const sourceOk = source.length === 0 || (source.length === 1 && (source[0] === 'anywhere' || source[0] === 'any'));
  const limited = (value) => /\(v6\)/i.test(String(value ?? '')) || wordsOf(value).includes('on');
  return sourceOk && !limited(rule.to) && !limited(rule.from);
}

// True when `rule` ({ to, from, action, protocol }) lets TCP `port` in from anywhere.
export function allowsTcpPort(rule, port) {
  return fromAnywhere(rule) && matchesIncomingTcp(rule, allowingActions, port);
}

// True when `rule` denies or rejects TCP `port` for some source.
export function blocksTcpPort(rule, port) {
  return matchesIncomingTcp(rule, blockingActions, port);
}

// The ports of `ports` that none of `rules` lets in from anywhere, in the order given.
export function unallowedTcpPorts(rules, ports) {
  return ports.filter((port) => !rules.some((rule) => allowsTcpPort(rule, port)));
}

// The ports of `ports` that a deny or reject rule of `rules` may block, in the order given.
export function deniedTcpPorts(rules, ports) {
  return ports.filter((port) => rules.some((rule) => blocksTcpPort(rule, port)));
}
