// Human text of one change-log entry.
import type { ActivityEntry } from '../types';

const FIELD_LABELS: Record<string, string> = {
  name: 'name',
  host: 'host',
  port: 'port',
  username: 'user',
  credential_id: 'credential',
  jump_host_id: 'jump host',
  notes: 'notes',
  port_forwards: 'port forwards',
  key: 'key',
  value: 'value',
  color: 'color',
  cred_type: 'type',
  encrypted_secret: 'secret',
  public_key: 'public key',
  fingerprint: 'fingerprint',
  has_passphrase: 'passphrase',
  description: 'description',
  key_version: 'workspace key',
  created_by: 'owner',
  key_type: 'key type',
  is_cert_authority: 'certificate authority',
};
const SHOWN = new Set(['name', 'host', 'port', 'username', 'key', 'value', 'color', 'cred_type', 'description']);
const HIDDEN = new Set(['created_at', 'is_deleted', 'is_personal', 'connection_id', 'tag_id']);
const KINDS: Record<string, string> = {
  connections: 'Connection',
  connection_tags: 'Tag',
  tags: 'Tag',
  credentials: 'Credential',
  known_hosts: 'Known host',
  teams: 'Workspace',
};

export interface ActivityDetail {
  label: string;
  value: string | null;
}

export interface ActivityText {
  kind: string;
  verb: string;
  details: ActivityDetail[];
}

export const fieldLabel = (column: string) => FIELD_LABELS[column] ?? column.replaceAll('_', ' ');
export const recordKind = (table: string) => KINDS[table] ?? table;

function valueText(v: unknown): string {
  if (v === null || v === undefined || v === '') return 'none';
  const s = typeof v === 'string' ? v : JSON.stringify(v);
  return s.length > 40 ? `${s.slice(0, 39)}…` : s;
}

export function activityText(entry: Pick<ActivityEntry, 'targetTable' | 'action' | 'changes'>): ActivityText {
  const kind = recordKind(entry.targetTable);
  const changes = entry.changes ?? {};
  const deletedFlag = changes['is_deleted'];
  if (entry.targetTable === 'connection_tags') {
    return { kind, verb: isOne(deletedFlag) ? 'Untagged' : 'Tagged', details: [] };
  }
  const details: ActivityDetail[] = Object.entries(changes)
    .filter(([col]) => !HIDDEN.has(col))
    .map(([col, v]) => ({ label: fieldLabel(col), value: SHOWN.has(col) ? valueText(v) : null }));
  let verb: string;
  if (entry.action === 'INSERT') verb = 'Created';
  else if (entry.action === 'DELETE') verb = 'Deleted';
  else if (isZero(deletedFlag) && details.length === 0) verb = 'Restored';
  else verb = details.length ? `Changed ${details.map((d) => d.label).join(', ')}` : 'Updated';
  return { kind, verb, details };
}

const isOne = (v: unknown) => v === 1 || v === true || v === '1';
const isZero = (v: unknown) => v === 0 || v === false || v === '0';
