// Number formatting shared by the views. Every formatter takes SI units and returns the text
// shown on the page; "µ" is U+00B5 and the unit always follows one space.

/** Radians per degree. */
export const degree = Math.PI / 180;

/**
 * x with k decimals, rounded half away from zero on the exact value of x (toFixed's rule).
 * A result that rounds to zero is written without a minus sign.
 */
export function fixed(x, k) {
  const text = x.toFixed(k);
  return /^-0(\.0*)?$/.test(text) ? text.slice(1) : text;
}

/** x rounded to a whole number, halves away from zero, never "-0". */
export function roundHalfAway(x) {
  const r = Math.sign(x) * Math.round(Math.abs(x));
  return r === 0 ? 0 : r;
}

/** The shortest text of x after rounding to `digits` significant digits ("1.6", "50", "1000"). */
function significant(x, digits) {
  const r = Number(x.toPrecision(digits));
  return String(r === 0 ? 0 : r);
}

/** A length: mm from 1 mm up, µm from 1 µm up, nm below; `digits` decimals in mm, one fewer in µm. */
export function formatLength(x, digits = 3) {
  const a = Math.abs(x);
  if (a >= 0.001) return `${fixed(x * 1000, digits)} mm`;
  if (a >= 1e-6) return `${fixed(x * 1e6, Math.max(0, digits - 1))} µm`;
  return `${fixed(x * 1e9, 0)} nm`;
}

/** A beam current in µA, nA or pA with three significant digits. */
export function formatCurrent(x) {
  const a = Math.abs(x);
  if (a >= 1e-6) return `${significant(x * 1e6, 3)} µA`;
  if (a >= 1e-9) return `${significant(x * 1e9, 3)} nA`;
  return `${significant(x * 1e12, 3)} pA`;
}

/** A voltage in kV: one decimal below 1 kV, none from 1 kV up. */
export function formatVoltage(v) {
  return `${fixed(v / 1000, v < 1000 ? 1 : 0)} kV`;
}

/** A dwell time: whole ns below 1 µs, else µs with at most one decimal. */
export function formatDwell(s) {
  if (s < 1e-6) return `${fixed(s * 1e9, 0)} ns`;
  return `${Number(fixed(s * 1e6, 1))} µs`;
}

/** Ten to the power k, as the literal "1ek" reads (exactly the double nearest to it). */
export function powerOfTen(k) {
  return Number(`1e${k}`);
}

/** The length of a scale bar for at most x: the largest of 5t, 2t, t (t a power of ten) not above x. */
export function scaleBarLength(x) {
  if (!(x > 0) || !Number.isFinite(x)) return 0;
  const t = powerOfTen(Math.floor(Math.log10(x)));
  for (const m of [5, 2, 1]) {
    if (m * t <= x) return m * t;
  }
  return t;
}

/** The scan time of one frame: minutes from 60 s up, seconds from 1 s up, else milliseconds. */
export function formatScanTime(t) {
  if (t >= 60) return `${fixed(t / 60, 1)} min`;
  if (t >= 1) return `${fixed(t, 1)} s`;
  return `${fixed(t * 1000, 0)} ms`;
}
