import { activityText } from '../lib/activity';
import { relativeTime } from '../lib/text';
import type { ActivityEntry } from '../types';
import { Icon } from './icons';

/** One change-log entry. Without labels (a connection's own history) the record label is left out. */
export function ActivityLine({ entry, showLabel, deviceId }: { entry: ActivityEntry; showLabel: boolean; deviceId: string | null }) {
  const { kind, verb, details } = activityText(entry);
  const afterDot = entry.label.includes(' · ') ? entry.label.slice(entry.label.lastIndexOf(' · ') + 3) : entry.label;
  const isLink = entry.targetTable === 'connection_tags';
  const shown = details.filter((d) => d.value !== null);
  return (
    <div class="activity-line">
      <span
        class={entry.verified ? 'success-text' : 'danger-text'}
        title={entry.verified ? "Signature verified against the author's public key" : "Signature doesn't match the author's public key"}
      >
        <Icon name={entry.verified ? 'check' : 'alert'} size={14} />
      </span>
      <div class="activity-main">
        <div>
          <strong>{verb}</strong>
          {showLabel && !isLink ? (
            <span>
              {' '}
              · {kind} {entry.label}
            </span>
          ) : (
            <span> {afterDot}</span>
          )}
        </div>
        {shown.length > 0 && <div class="muted small">{shown.map((d) => `${d.label}: ${d.value}`).join('  ')}</div>}
        <div class="faint small">
          {entry.authorName ?? 'Unknown author'}
          {deviceId && (entry.authorDeviceId === deviceId ? ' on this device' : ' on another device')}
          {!entry.verified && ' · not verified'}
        </div>
      </div>
      <span class="faint small" title={new Date(entry.time).toLocaleString()}>
        {relativeTime(entry.time)}
      </span>
    </div>
  );
}
