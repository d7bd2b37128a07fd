// Whether a server's firewall rules keep a TCP port reachable: the agent's port and SSH must stay
// open, or switching the firewall on (or changing its rules) cuts the server off.
//
// A rule lets a port in from anywhere when its action allows incoming traffic (allow or limit,
// which allows below a rate; "allow out" does not), its protocol is tcp or any, its source is
// "Anywhere" (a rule for one address or network keeps the server out of reach of the others), it
// holds on every interface (no "on eth0") and for IPv4 (not only "(v6)"), and its destination
// covers the port on the address the server is managed at (its communication host): the
// destination names no address ("Anywhere", a port alone), or that address itself, or an IPv4
// network that holds it; a rule for another address ("to 172.17.0.2 port 19120", a container's)
// lets nothing in on the managed one. Its ports: none named covers every port; a port given alone,
// as a range ("19000:19200") or as a list ("22,80,443") covers the ports it names, and a "/udp"
// suffix covers no TCP port.
//
// ufw applies the first rule that matches and the order of the rules on the server is not known
// here, so a deny or reject rule whose destination covers a port may block it, whatever its source
// and whatever address it names.

const allowingActions = new Set(['allow', 'limit']);
const blockingActions = new Set(['deny', 'reject']);
const tcpProtocols = new Set(['tcp', 'any', '']);
// ufw's application profiles that stand for one well-known port.
const profiles = new Map([['openssh', '22/tcp'], ['ssh', '22/tcp']]);
const portSpec = /^\d+(?::\d+)?(?:,\d+(?::\d+)?)*(?:\/(?:tcp|udp))?$/;
// An IPv4 address or network, or an IPv6 one (which holds a colon: "cafe" is a profile's name).
const address = /^(?:\d{1,3}(?:\.\d{1,3}){3}|[0-9a-f]*:[0-9a-f:.]*)(?:\/\d+)?$/;

const wordsOf = (value) => String(value ?? '').toLowerCase().split(/\s+/).filter(Boolean);

// A destination's address (null for "Anywhere" or none named) and the ports it covers, as a test:
// every port (no port named), the ports of a specification ("22/tcp" from "10.0.0.1 port 22/tcp"
// or "22/tcp (v6)"), or no known port (an application profile other than those above).
function destinationOf(to) {
  const words = wordsOf(String(to ?? '').replace(/\(v6\)/gi, ' '));
  const interfaceAt = words.indexOf('on');
  const destination = interfaceAt >= 0 ? words.slice(0, interfaceAt) : words;
  const portAt = destination.indexOf('port');
  const named = portAt >= 0 ? destination.slice(0, portAt) : destination;
  const first = named[0] ?? 'anywhere';
  const addressOf = (word) => (word === 'anywhere' || word === 'any' ? null : word);
  if (portAt >= 0) return { address: addressOf(first), ports: specPorts(destination[portAt + 1] ?? '') };
  const last = destination.at(-1) ?? 'anywhere';
  if (portSpec.test(last)) {
    // "22/tcp", or an address before the port as ufw's status shows it ("10.0.0.1 22/tcp").
    return { address: destination.length > 1 ? addressOf(first) : null, ports: specPorts(last) };
  }
  if (profiles.has(destination.join(' '))) return { address: null, ports: specPorts(profiles.get(destination.join(' '))) };
  if (last === 'anywhere' || last === 'any') return { address: null, ports: () => true };
  if (address.test(last)) return { address: last, ports: () => true };
  return { address: null, ports: () => false };
}

// The IPv4 address as a number, or null.
function ipv4(text) {
  const parts = String(text).split('.');
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) return null;
  return parts.reduce((n, p) => n * 256 + Number(p), 0);
}

// True when the destination address `named` (an address or network) is the host `host`.
function namesHost(named, host) {
  const wanted = String(host ?? '').trim().toLowerCase().replace(/^\[(.*)\]$/, '$1');
  if (!wanted) return false;
  if (named === wanted) return true;
  const [network, bits] = named.split('/');
  if (bits === undefined) return false;
  const base = ipv4(network);
  const own = ipv4(wanted);
  const length = Number(bits);
  if (base === null || own === null || !Number.isInteger(length) || length < 0 || length > 32) return false;
  const size = 2 ** (32 - length);
  return Math.floor(base / size) === Math.floor(own / size);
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

// The destination of `rule` when it is an incoming rule of one of `actions` for TCP, else null.
function incomingTcpDestination(rule, actions) {
  const [action, direction = 'in'] = wordsOf(rule.action);
  if (!actions.has(action) || direction !== 'in') return null;
  if (!tcpProtocols.has(String(rule.protocol ?? '').toLowerCase())) return null;
  return destinationOf(rule.to);
}

// True when a rule's source is anywhere, for IPv4, on every interface.
function fromAnywhere(rule) {
  const source = wordsOf(rule.from);
  const sourceOk = source.length === 0 || (source.length === 1 && (source[0] === 'anywhere' || source[0] === 'any'));
  const limited = (value) => /\(v6\)/i.test(String(value ?? '')) || wordsOf(value).includes('on');
  return sourceOk && !limited(rule.to) && !limited(rule.from);
}

// True when `rule` ({ to, from, action, protocol }) lets TCP `port` in from anywhere on the
// server's communication host `host`.
export function allowsTcpPort(rule, port, host) {
  if (!fromAnywhere(rule)) return false;
  const destination = incomingTcpDestination(rule, allowingActions);
  if (!destination || !destination.ports(port)) return false;
  return destination.address === null || namesHost(destination.address, host);
}

// True when `rule` denies or rejects TCP `port` for some source.
export function blocksTcpPort(rule, port) {
  const destination = incomingTcpDestination(rule, blockingActions);
  return !!destination && destination.ports(port);
}

// The ports of `ports` that none of `rules` lets in from anywhere on `host`, in the order given.
export function unallowedTcpPorts(rules, ports, host) {
  return ports.filter((port) => !rules.some((rule) => allowsTcpPort(rule, port, host)));
}

// The ports of `ports` that a deny or reject rule of `rules` may block, in the order given.
export function deniedTcpPorts(rules, ports) {
  return ports.filter((port) => rules.some((rule) => blocksTcpPort(rule, port)));
}
