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
