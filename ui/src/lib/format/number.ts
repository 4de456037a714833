// Fixed-point text of a number, rounded at the last shown digit with ties
// away from zero. The rounding works on the number's shortest decimal text,
// so 1.005 (stored as 1.00499999…) still reads as the 1.01 a person expects,
// which `toFixed` gets wrong.
export function fixed(value: number, digits: number): string {
  if (!Number.isFinite(value)) return String(value);
  const negative = value < 0;
  let text = String(Math.abs(value));
  if (text.includes('e')) text = Math.abs(value).toFixed(Math.min(100, digits + 21));
  const [whole, fraction = ''] = text.split('.');
  let kept = whole + fraction.slice(0, digits).padEnd(digits, '0');
  if (fraction.length > digits && fraction[digits] >= '5') kept = incrementDecimal(kept);
  const intPart = kept.slice(0, kept.length - digits) || '0';
  const result = digits > 0 ? `${intPart}.${kept.slice(kept.length - digits)}` : intPart;
  const zero = /^[0.]*$/.test(result);
  return negative && !zero ? `-${result}` : result;
}

function incrementDecimal(digits: string): string {
  const out = digits.split('');
  let i = out.length - 1;
  while (i >= 0) {
    if (out[i] === '9') {
      out[i] = '0';
      i -= 1;
    } else {
      out[i] = String(Number(out[i]) + 1);
      return out.join('');
    }
  }
  return `1${out.join('')}`;
}

/** The shortest decimal that reads back as the same number, never with an
 *  exponent: 1e21 is "1000000000000000000000", 1e-7 is "0.0000001". The
 *  form the backend writes numbers in for people, so texts made on either
 *  side read the same. */
export function plainDecimal(value: number): string {
  if (!Number.isFinite(value)) return String(value);
  const text = String(value);
  const m = /^(-?)(\d)(?:\.(\d+))?e([+-]\d+)$/.exec(text);
  if (!m) return text;
  const [, sign, lead, rest = '', exponent] = m;
  const digits = lead + rest;
  const e = Number(exponent);
  if (e < 0) return `${sign}0.${'0'.repeat(-e - 1)}${digits}`;
  if (e + 1 >= digits.length) return sign + digits + '0'.repeat(e + 1 - digits.length);
  return `${sign}${digits.slice(0, e + 1)}.${digits.slice(e + 1)}`;
}
