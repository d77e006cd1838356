// The one call wrapper: every method is a native command in lower camel case, taking the
// command's arguments positionally and sending them under their camelCase keys.
import type { ChannelMessage, Transport } from './bridge';
import type {
  ActivityEntry,
  Connection,
  ConnectionInput,
  CopyResult,
  Credential,
  CredentialInput,
  CredentialSecret,
  DataChanged,
  ExportFormat,
  ExposureReport,
  IdentityInfo,
  ImportPreview,
  ImportRequest,
  ImportResult,
  ImportSource,
  Invite,
  KeyStatus,
  KnownHost,
  NetSettings,
  NetStatus,
  PairingCode,
  PairResult,
  PeerInfo,
  PortForward,
  Role,
  SessionEvent,
  Settings,
  SftpListing,
  SmartView,
  SmartViewInput,
  SyncSummary,
  Tag,
  TagInput,
  TeamMember,
  TeamSummary,
  TermSize,
  TransferEvent,
  TransferRequest,
  UpdateChannel,
  UpdateInfo,
  UpdateProgress,
  UpdateStatus,
} from './types';

/** Every command of the native command table, in table order. */
export const COMMANDS = [
  'get_settings',
  'save_settings',
  'check_for_update',
  'update_status',
  'configure_updates',
  'install_update',
  'accept_eula',
  'get_eula_acceptance',
  'open_logs_folder',
  'log_message',
  'list_connections',
  'create_connection',
  'update_connection',
  'delete_connections',
  'restore_connections',
  'set_favorites',
  'set_os_override',
  'copy_connections',
  'list_tags',
  'create_tag',
  'update_tag',
  'delete_tag',
  'merge_tags',
  'rename_tag_key',
  'bulk_tag_connections',
  'list_smart_views',
  'create_smart_view',
  'update_smart_view',
  'delete_smart_view',
  'unlock',
  'key_status',
  'setup_identity',
  'set_master_password',
  'remove_master_password',
  'get_profile',
  'update_profile',
  'list_credentials',
  'create_credential',
  'update_credential',
  'delete_credential',
  'reveal_credential',
  'load_private_key_file',
  'ssh_open',
  'ssh_write',
  'ssh_resize',
  'ssh_reply',
  'ssh_close',
  'ssh_ack',
  'system_ssh_command',
  'open_in_system_terminal',
  'list_known_hosts',
  'delete_known_host',
  'add_cert_authority',
  'ssh_forward_add',
  'ssh_forward_start',
  'ssh_forward_stop',
  'ssh_forward_remove',
  'sftp_list',
  'sftp_mkdir',
  'sftp_rename',
  'sftp_remove',
  'sftp_transfer',
  'sftp_cancel',
  'list_teams',
  'create_team',
  'update_team',
  'leave_team',
  'remove_team_from_device',
  'rotate_team_key',
  'team_exposure',
  'dismiss_exposure',
  'list_team_members',
  'remove_member',
  'set_member_role',
  'create_invite',
  'list_invites',
  'revoke_invite',
  'join_team',
  'list_activity',
  'list_peers',
  'add_peer',
  'remove_peer',
  'contact_peer',
  'net_status',
  'net_configure',
  'sync_now',
  'show_pairing_code',
  'cancel_pairing',
  'pair_device',
  'default_ssh_config_path',
  'preview_import',
  'apply_import',
  'render_export',
  'write_export',
] as const;

export type CommandName = (typeof COMMANDS)[number];

export function camelName(command: string): string {
  return command.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
}

export interface SessionHandlers {
  /** Terminal output: bytes, or whole UTF-8 text standing for `size` bytes. */
  onOutput(data: Uint8Array | string, size: number): void;
  onEvent(event: SessionEvent): void;
}

/** A call that keeps a channel open after it answered (sessions, transfers). */
export interface ChannelCall<T> {
  result: Promise<T>;
  /** Stops delivering further channel messages. */
  close(): void;
}

export type LogLevel = 'info' | 'warn' | 'error';

export function createApi(transport: Transport) {
  const call = <T>(cmd: CommandName, args: Record<string, unknown> = {}) => transport.invoke(cmd, args) as Promise<T>;

  return {
    // ---- core: settings, updates, agreement, log ----
    getSettings: () => call<Settings>('get_settings'),
    saveSettings: (settings: Settings) => call<Settings>('save_settings', { settings }),
    checkForUpdate: () => call<UpdateInfo | null>('check_for_update'),
    updateStatus: () => call<UpdateStatus>('update_status'),
    configureUpdates: (enabled: boolean, channel: UpdateChannel) => call<UpdateStatus>('configure_updates', { enabled, channel }),
    installUpdate(onProgress: (p: UpdateProgress) => void): Promise<unknown> {
      const ch = transport.channel((m) => onProgress(m as UpdateProgress));
      return call<unknown>('install_update', { channel: ch.ref }).finally(() => ch.close());
    },
    acceptEula: (version: string) => call<null>('accept_eula', { version }),
    getEulaAcceptance: () => call<string | null>('get_eula_acceptance'),
    openLogsFolder: () => call<null>('open_logs_folder'),
    logMessage: (level: LogLevel, message: string) => call<null>('log_message', { level, message }),
    /** log_message that never fails: logging must not raise errors of its own. */
    log(level: LogLevel, message: string): void {
      call<null>('log_message', { level, message }).catch(() => {});
    },

    // ---- connections, tags, smart views ----
    /** With `ids`: only those connections (the live ones), whatever their workspace. */
    listConnections: (teamId: string | null = null, ids: string[] | null = null) =>
      call<Connection[]>('list_connections', ids ? { teamId, ids } : { teamId }),
    createConnection: (input: ConnectionInput) => call<Connection>('create_connection', { input }),
    updateConnection: (id: string, input: ConnectionInput) => call<Connection>('update_connection', { id, input }),
    deleteConnections: (ids: string[]) => call<null>('delete_connections', { ids }),
    restoreConnections: (ids: string[]) => call<null>('restore_connections', { ids }),
    setFavorites: (ids: string[], favorite: boolean) => call<null>('set_favorites', { ids, favorite }),
    setOsOverride: (ids: string[], os: string | null) => call<null>('set_os_override', { ids, os }),
    copyConnections: (ids: string[], teamId: string) => call<CopyResult>('copy_connections', { ids, teamId }),
    listTags: (teamId: string | null = null) => call<Tag[]>('list_tags', { teamId }),
    createTag: (input: TagInput) => call<Tag>('create_tag', { input }),
    updateTag: (id: string, input: TagInput) => call<Tag>('update_tag', { id, input }),
    deleteTag: (id: string) => call<null>('delete_tag', { id }),
    mergeTags: (sourceIds: string[], targetId: string) => call<null>('merge_tags', { sourceIds, targetId }),
    renameTagKey: (oldKey: string, newKey: string, teamId: string | null = null) =>
      call<null>('rename_tag_key', teamId === null ? { oldKey, newKey } : { teamId, oldKey, newKey }),
    bulkTagConnections: (connectionIds: string[], add: string[], remove: string[]) =>
      call<null>('bulk_tag_connections', { connectionIds, add, remove }),
    listSmartViews: () => call<SmartView[]>('list_smart_views'),
    createSmartView: (input: SmartViewInput) => call<SmartView>('create_smart_view', { input }),
    updateSmartView: (id: string, input: SmartViewInput) => call<SmartView>('update_smart_view', { id, input }),
    deleteSmartView: (id: string) => call<null>('delete_smart_view', { id }),

    // ---- identity and credentials ----
    unlock: (password: string) => call<KeyStatus>('unlock', { password }),
    keyStatus: () => call<KeyStatus>('key_status'),
    setupIdentity: (password: string | null) => call<KeyStatus>('setup_identity', { password }),
    setMasterPassword: (password: string, current: string | null) => call<IdentityInfo>('set_master_password', { current, password }),
    removeMasterPassword: (current: string) => call<IdentityInfo>('remove_master_password', { current }),
    getProfile: () => call<IdentityInfo>('get_profile'),
    updateProfile: (displayName: string) => call<IdentityInfo>('update_profile', { displayName }),
    listCredentials: (teamId: string | null = null) => call<Credential[]>('list_credentials', { teamId }),
    createCredential: (input: CredentialInput) => call<Credential>('create_credential', { input }),
    updateCredential: (id: string, input: CredentialInput) => call<Credential>('update_credential', { id, input }),
    deleteCredential: (id: string) => call<null>('delete_credential', { id }),
    revealCredential: (id: string) => call<CredentialSecret>('reveal_credential', { id }),
    loadPrivateKeyFile: (path: string) => call<string>('load_private_key_file', { path }),

    // ---- SSH sessions and host trust ----
    /** Opens a session; raw bytes go to onOutput, session events to onEvent. */
    sshOpen(connectionId: string, size: TermSize, handlers: SessionHandlers): ChannelCall<string> {
      const ch = transport.channel((m: ChannelMessage, bytes?: number) => {
        if (m instanceof Uint8Array) handlers.onOutput(m, m.length);
        else if (typeof m === 'string') handlers.onOutput(m, bytes ?? new TextEncoder().encode(m).length);
        else handlers.onEvent(m as SessionEvent);
      });
      const result = call<string>('ssh_open', { connectionId, size, channel: ch.ref });
      result.catch(() => ch.close());
      return { result, close: ch.close };
    },
    sshWrite: (sessionId: string, data: string) => call<null>('ssh_write', { sessionId, data }),
    sshResize: (sessionId: string, size: TermSize) => call<null>('ssh_resize', { sessionId, size }),
    sshReply: (sessionId: string, value: string | null, save: boolean | null = null) => call<null>('ssh_reply', { sessionId, value, save }),
    sshClose: (sessionId: string) => call<null>('ssh_close', { sessionId }),
    /** The session's terminal output parsed so far, in bytes (see terminal/acks.ts). */
    sshAck: (sessionId: string, parsed: number) => call<null>('ssh_ack', { sessionId, parsed }),
    systemSshCommand: (connectionId: string) => call<string>('system_ssh_command', { connectionId }),
    openInSystemTerminal: (connectionId: string) => call<null>('open_in_system_terminal', { connectionId }),
    listKnownHosts: (teamId: string | null = null) => call<KnownHost[]>('list_known_hosts', { teamId }),
    deleteKnownHost: (id: string) => call<null>('delete_known_host', { id }),
    addCertAuthority: (patterns: string, publicKey: string, teamId: string | null = null) =>
      call<KnownHost>('add_cert_authority', teamId === null ? { patterns, publicKey } : { teamId, patterns, publicKey }),

    // ---- port forwards and SFTP ----
    sshForwardAdd: (sessionId: string, forward: PortForward) => call<string>('ssh_forward_add', { sessionId, forward }),
    sshForwardStart: (sessionId: string, forwardId: string) => call<null>('ssh_forward_start', { sessionId, forwardId }),
    sshForwardStop: (sessionId: string, forwardId: string) => call<null>('ssh_forward_stop', { sessionId, forwardId }),
    sshForwardRemove: (sessionId: string, forwardId: string) => call<null>('ssh_forward_remove', { sessionId, forwardId }),
    sftpList: (sessionId: string, path: string) => call<SftpListing>('sftp_list', { sessionId, path }),
    sftpMkdir: (sessionId: string, path: string) => call<null>('sftp_mkdir', { sessionId, path }),
    sftpRename: (sessionId: string, from: string, to: string) => call<null>('sftp_rename', { sessionId, from, to }),
    sftpRemove: (sessionId: string, path: string) => call<null>('sftp_remove', { sessionId, path }),
    sftpTransfer(sessionId: string, request: TransferRequest, onEvent: (event: TransferEvent) => void): ChannelCall<string> {
      const ch = transport.channel((m) => onEvent(m as TransferEvent));
      const result = call<string>('sftp_transfer', {
        sessionId,
        direction: request.direction,
        remotePath: request.remotePath,
        localPath: request.localPath,
        overwrite: request.overwrite,
        channel: ch.ref,
      });
      result.catch(() => ch.close());
      return { result, close: ch.close };
    },
    sftpCancel: (transferId: string) => call<null>('sftp_cancel', { transferId }),

    // ---- teams, members, activity ----
    listTeams: () => call<TeamSummary[]>('list_teams'),
    createTeam: (name: string, description: string) => call<TeamSummary>('create_team', { name, description }),
    updateTeam: (teamId: string, name: string, description: string) => call<TeamSummary>('update_team', { teamId, name, description }),
    leaveTeam: (teamId: string) => call<null>('leave_team', { teamId }),
    removeTeamFromDevice: (teamId: string) => call<null>('remove_team_from_device', { teamId }),
    rotateTeamKey: (teamId: string) => call<null>('rotate_team_key', { teamId }),
    teamExposure: (teamId: string) => call<ExposureReport>('team_exposure', { teamId }),
    dismissExposure: (teamId: string) => call<null>('dismiss_exposure', { teamId }),
    listTeamMembers: (teamId: string) => call<TeamMember[]>('list_team_members', { teamId }),
    removeMember: (teamId: string, userId: string) => call<ExposureReport>('remove_member', { teamId, userId }),
    setMemberRole: (teamId: string, userId: string, role: Role) => call<null>('set_member_role', { teamId, userId, role }),
    createInvite: (teamId: string, role: Role, hours: number) =>
      call<{ invite: Invite; token: string }>('create_invite', { teamId, role, hours }),
    listInvites: (teamId: string) => call<Invite[]>('list_invites', { teamId }),
    revokeInvite: (id: string) => call<null>('revoke_invite', { id }),
    joinTeam: (token: string) => call<TeamSummary>('join_team', { token }),
    listActivity: (recordId: string | null = null, limit: number | null = null) =>
      call<ActivityEntry[]>('list_activity', { recordId, limit }),

    // ---- peer network and pairing ----
    listPeers: () => call<PeerInfo[]>('list_peers'),
    addPeer: (address: string) => call<PeerInfo>('add_peer', { address }),
    removePeer: (nodeId: string) => call<null>('remove_peer', { nodeId }),
    contactPeer: (nodeId: string) => call<PeerInfo>('contact_peer', { nodeId }),
    netStatus: () => call<NetStatus>('net_status'),
    netConfigure: (settings: NetSettings) => call<NetStatus>('net_configure', { settings }),
    syncNow: () => call<SyncSummary>('sync_now'),
    showPairingCode: () => call<PairingCode>('show_pairing_code'),
    cancelPairing: () => call<null>('cancel_pairing'),
    pairDevice: (nodeId: string, code: string, keepData: boolean, password: string | null) =>
      call<PairResult>('pair_device', { nodeId, code, keepData, password }),

    // ---- import and export ----
    defaultSshConfigPath: () => call<string | null>('default_ssh_config_path'),
    /** `name` (the file's base name) is sent for the record; the native side does not read it. */
    previewImport: (source: ImportSource, path: string | null, content: string | null = null, name: string | null = null) =>
      call<ImportPreview>('preview_import', name === null ? { source, path, content } : { source, path, content, name }),
    applyImport: (request: ImportRequest) => call<ImportResult>('apply_import', { request }),
    renderExport: (format: ExportFormat, ids: string[] | null = null) => call<string>('render_export', { format, ids }),
    writeExport: (format: ExportFormat, path: string, ids: string[] | null = null) =>
      call<number>('write_export', ids === null ? { format, path } : { format, ids, path }),

    // ---- broadcast events ----
    /** The payload names the lists a change touched, when it knows them. */
    onDataChanged: (cb: (change: DataChanged | null) => void) =>
      Promise.resolve(transport.listen('data-changed', (payload) => cb((payload ?? null) as DataChanged | null))),
    onNetworkChanged: (cb: () => void) => Promise.resolve(transport.listen('network-changed', cb)),
    onUpdateAvailable: (cb: () => void) => Promise.resolve(transport.listen('update-available', cb)),
  };
}

export type Api = ReturnType<typeof createApi>;
