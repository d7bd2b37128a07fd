// The alerts of one server as the details list them: each with the limit it crossed.

// The fixed thresholds of the monitoring (percent): memory and swap raise only critical alerts,
// partitions and the processor's one-day average also warnings.
export const alertLimits = Object.freeze({
  cpu: { warning: 75, critical: 90 },
  ram: { critical: 90 },
  swap: { critical: 90 },
  disk: { warning: 75, critical: 90 },
});

// A drive's alert crossed the drive's own limit (thousandths of a degree in the details).
function driveLimit(alert, blockDevices) {
  const device = (blockDevices ?? []).find((d) => d.name === alert.identifier);
  const limit = alert.severity === 'critical' ? device?.criticalTemperature : device?.warningTemperature;
  return limit == null ? null : limit / 1000;
}

// The limit `alert` crossed, in the unit of its value; null when it is not known (a drive that
// is no longer listed, a word the monitoring does not raise).
export function alertLimit(alert, blockDevices) {
  if (alert.measurement === 'block_device') return driveLimit(alert, blockDevices);
  return alertLimits[alert.measurement]?.[alert.severity] ?? null;
}

export const alertUnit = (alert) => (alert.measurement === 'block_device' ? ' °C' : ' %');

// A value or limit with one decimal and its unit; "–" for none (an infinite ratio arrives as null).
export function formatAlertFigure(figure, unit) {
  return Number.isFinite(figure) ? `${figure.toFixed(1)}${unit}` : '–';
}
