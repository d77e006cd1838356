/** "1 connection", "2 connections". */
export function plural(n: number, singular: string, pluralForm = `${singular}s`): string {
  return `${n} ${n === 1 ? singular : pluralForm}`;
}

export function relativeTime(time: number | null | undefined, fallback = 'Never', now = Date.now()): string {
  if (!time) return fallback;
  const m = Math.round((now - time) / 60_000);
  if (m < 1) return 'Just now';
  if (m < 60) return `${m}m ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h}h ago`;
  const d = Math.round(h / 24);
  if (d < 30) return `${d}d ago`;
  return new Date(time).toLocaleDateString(undefined, { dateStyle: 'short' });
}

/** The agreement's version: the run after the first line that begins with "Version:". */
export function eulaVersion(text: string): string {
  const m = /^Version:\s*(\S+)/m.exec(text);
  return m ? m[1] : 'unknown';
}
