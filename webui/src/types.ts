// JSON shapes of the native side's answers and arguments (camelCase members, as sent).

export type Role = 'READER' | 'EDITOR' | 'ADMIN';
export type CredType = 'PASSWORD' | 'KEY' | 'AGENT';
export type ForwardKind = 'local' | 'remote' | 'dynamic';

/** The lists of application data that the page loads (and reloads after a change). */
export type DataList = 'teams' | 'connections' | 'tags' | 'smartViews' | 'credentials';

/**
 * The payload of the "data-changed" event: null, or the lists the change touched. Without
 * `lists` every list is read again.
 */
export interface DataChanged {
  lists?: DataList[];
}

export interface KeyStatus {
  state: 'unlocked' | 'locked' | 'needsSetup' | 'error';
  message?: string | null;
}

export interface Settings {
  osDetection: boolean;
  theme: string;
}

export interface PortForward {
  kind: ForwardKind;
  bindHost: string;
  bindPort: number;
  destHost: string;
  destPort: number;
}

export interface Connection {
  id: string;
  teamId: string;
  name: string;
  host: string;
  port: number;
  username: string | null;
  credentialId: string | null;
  jumpHostId: string | null;
  notes: string;
  portForwards: PortForward[];
  tagIds: string[];
  isFavorite: boolean;
  lastConnectedAt: number | null;
  connectCount: number;
  osId: string | null;
  osName: string | null;
  osOverride: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface ConnectionInput {
  teamId: string | null;
  name: string;
  host: string;
  port: number;
  username: string | null;
  credentialId: string | null;
  jumpHostId: string | null;
  notes: string;
  portForwards?: PortForward[] | null;
  tagIds?: string[] | null;
}

export interface CopyResult {
  connections: number;
  credentials: number;
  tags: number;
}

export interface Tag {
  id: string;
  teamId: string;
  key: string;
  value: string;
  color: string | null;
}

export interface TagInput {
  teamId?: string | null;
  key: string;
  value: string;
  color?: string | null;
}

export interface SmartView {
  id: string;
  name: string;
  query: string;
  position: number;
}

export interface SmartViewInput {
  name: string;
  query: string;
  position?: number | null;
}

export interface Credential {
  id: string;
  teamId: string;
  name: string;
  credType: CredType;
  username: string | null;
  publicKey: string | null;
  fingerprint: string | null;
  hasSecret: boolean;
  hasPassphrase: boolean;
  usageCount: number;
  createdAt: number;
  updatedAt: number;
}

export interface CredentialInput {
  teamId: string;
  name: string;
  credType: CredType;
  username: string | null;
  password?: string;
  privateKey?: string;
  passphrase?: string;
}

export interface CredentialSecret {
  password?: string;
  privateKey?: string;
  passphrase?: string;
}

export type KeyStorage = 'keychain' | 'password' | 'file';

export interface IdentityInfo {
  userId: string;
  deviceId: string;
  displayName: string;
  fingerprint: string;
  signingKey: string;
  encryptionKey: string;
  storage: KeyStorage;
}

export interface TermSize {
  cols: number;
  rows: number;
}

export interface ForwardStatus {
  id: string;
  forward: PortForward;
  saved: boolean;
  state: 'starting' | 'active' | 'stopped' | 'failed';
  error: string | null;
}

export type SessionEvent =
  | { type: 'status'; message: string }
  | { type: 'banner'; message: string }
  | {
      type: 'hostKey';
      host: string;
      port: number;
      keyType: string;
      fingerprint: string;
      knownFingerprints: string[];
      certificateMissing: boolean;
    }
  /** `server`: for a question the server wrote, its exchange's name (may be empty); else null. */
  | { type: 'prompt'; message: string; echo: boolean; saveLabel: string | null; server: string | null }
  | { type: 'connected' }
  | { type: 'forwards'; forwards: ForwardStatus[] }
  | { type: 'osDetected'; osId: string | null }
  | { type: 'closed'; error: string | null; exitStatus: number | null };

export interface KnownHost {
  id: string;
  teamId: string;
  host: string;
  port: number;
  keyType: string;
  fingerprint: string;
  isCertAuthority: boolean;
  createdAt: number;
}

export interface SftpEntry {
  name: string;
  path: string;
  kind: 'file' | 'dir' | 'symlink' | 'other';
  size: number;
  modified: number | null;
  permissions: number | null;
}

export interface SftpListing {
  path: string;
  entries: SftpEntry[];
  /** Entries the native side left out because their names are not file names ("a/b", ".."). */
  hiddenNames: number;
}

export type TransferDirection = 'upload' | 'download';

export type TransferEvent =
  | { type: 'progress'; transferred: number; total: number }
  | { type: 'done'; transferred: number }
  | { type: 'cancelled' }
  | { type: 'failed'; message: string };

export interface TransferRequest {
  direction: TransferDirection;
  remotePath: string;
  localPath: string;
  overwrite: boolean;
}

export interface TeamSummary {
  teamId: string;
  name: string;
  description: string;
  isPersonal: boolean;
  role: Role | null;
  members: number;
}

export interface TeamMember {
  userId: string;
  displayName: string;
  role: Role;
  fingerprint: string;
  isMe: boolean;
  addedByName: string | null;
  createdAt: number;
}

export interface Invite {
  id: string;
  teamId: string;
  role: Role;
  createdAt: number;
  expiresAt: number;
  revoked: boolean;
  usedByName: string | null;
  usedAt: number | null;
}

export interface CreatedInvite {
  invite: Invite;
  token: string;
}

export interface ExposureReport {
  removed: string[];
  since: number | null;
  credentials: { id: string; name: string; credType: CredType; rotated: boolean }[];
  dismissed: boolean;
}

export interface ActivityEntry {
  opId: string;
  teamId: string;
  targetTable: string;
  recordId: string;
  action: 'INSERT' | 'UPDATE' | 'DELETE';
  label: string;
  changes: Record<string, unknown>;
  time: number;
  authorName: string | null;
  authorUserId: string;
  authorDeviceId: string;
  verified: boolean;
}

export type NetState = 'off' | 'starting' | 'online' | 'error';

export interface NetSettings {
  enabled: boolean;
  discovery: boolean;
  relay: 'off' | 'public' | 'custom';
  relayUrl: string;
  port: number;
}

export interface NetStatus {
  state: NetState;
  error: string | null;
  warning: string | null;
  nodeId: string | null;
  port: number | null;
  addresses: string[];
  shareAddress: string | null;
  relayUrl: string | null;
  relayConnected: boolean;
  settings: NetSettings;
  pairing: { code: string; expiresAt: number; triesLeft: number } | null;
  lastPaired: { displayName: string; at: number } | null;
  syncing: boolean;
  workspaces: { teamId: string; name: string; lastSyncAt: number | null; devices: number }[];
}

export interface PeerInfo {
  nodeId: string;
  displayName: string | null;
  userId: string | null;
  deviceId: string | null;
  fingerprint: string | null;
  /** Null until the device's identity is known. */
  trust: 'sameUser' | 'knownUser' | 'unknown' | 'keyMismatch' | null;
  addresses: string[];
  isManual: boolean;
  nearby: boolean;
  discoveredAt: number | null;
  lastSeen: number | null;
  lastError: string | null;
  lastSyncAt: number | null;
  syncError: string | null;
}

export interface SyncSummary {
  peers: number;
  synced: number;
  pulled: number;
  pushed: number;
  errors: string[];
}

export interface PairingCode {
  code: string;
  expiresAt: number;
  triesLeft: number;
}

export interface PairResult {
  displayName: string;
  connections: number;
  credentials: number;
  secretsLost: number;
}

export type ImportSource = 'ssh_config' | 'mobaxterm' | 'json';
export type ExportFormat = 'json' | 'ssh_config';

export interface ImportCandidate {
  name: string;
  host: string;
  port: number;
  username: string | null;
  tags: string[];
  identityFile: string | null;
  proxyJump: string | null;
  duplicateOf: string | null;
  [member: string]: unknown;
}

export interface ImportPreview {
  source: ImportSource;
  path: string | null;
  candidates: ImportCandidate[];
  warnings: string[];
}

export interface ImportRequest {
  candidates: ImportCandidate[];
  extraTags: string[];
  importIdentityFiles: boolean;
  teamId?: string | null;
}

export interface ImportResult {
  created: number;
  credentialsCreated: number;
  warnings: string[];
}

export type UpdateChannel = 'stable' | 'beta';

export interface UpdateInfo {
  version: string;
  notes: string | null;
  date: string | null;
}

export interface UpdateStatus {
  enabled: boolean | null;
  channel: UpdateChannel;
  lastCheck: number | null;
  currentVersion: string;
  bundle: string | null;
  canInstall: boolean;
  available: UpdateInfo | null;
}

export type UpdateProgress = { kind: 'downloading'; downloaded: number; total: number | null } | { kind: 'installing' };
