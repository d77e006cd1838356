-- Users and wrapped workspace keys, the signed change log and its transactional outbox, per-field
-- clocks, and the triggers that capture every change of a synced column in the writer's own
-- transaction. Rows that existed before the change log are backfilled as insert entries.

CREATE TABLE users (
    user_id        TEXT    NOT NULL PRIMARY KEY,
    display_name   TEXT    NOT NULL,
    ed25519_pubkey BLOB    NOT NULL,
    x25519_pubkey  BLOB    NOT NULL,
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL
);

CREATE TABLE team_keys (
    team_id           TEXT    NOT NULL REFERENCES teams (team_id),
    key_version       INTEGER NOT NULL,
    recipient_user_id TEXT    NOT NULL REFERENCES users (user_id),
    wrapped_key       BLOB    NOT NULL,
    created_by        TEXT    NOT NULL,
    created_at        INTEGER NOT NULL,
    PRIMARY KEY (team_id, key_version, recipient_user_id)
);

CREATE TABLE operations_log (
    op_id            TEXT    NOT NULL PRIMARY KEY,
    team_id          TEXT    NOT NULL,
    target_table     TEXT    NOT NULL,
    record_id        TEXT    NOT NULL,
    action           TEXT    NOT NULL CHECK (action IN ('INSERT', 'UPDATE', 'DELETE')),
    payload_json     TEXT    NOT NULL,
    hlc              TEXT    NOT NULL,
    author_user_id   TEXT    NOT NULL,
    author_device_id TEXT    NOT NULL,
    signature        BLOB    NOT NULL,
    received_at      INTEGER NOT NULL
);
CREATE INDEX idx_oplog_team_hlc ON operations_log (team_id, hlc);
CREATE INDEX idx_oplog_record ON operations_log (target_table, record_id);

CREATE TABLE oplog_outbox (
    seq          INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    target_table TEXT    NOT NULL,
    record_id    TEXT    NOT NULL,
    team_id      TEXT    NOT NULL,
    old_row      TEXT,
    new_row      TEXT    NOT NULL
);

ALTER TABLE teams ADD COLUMN field_clocks TEXT NOT NULL DEFAULT '{}';
ALTER TABLE credentials ADD COLUMN field_clocks TEXT NOT NULL DEFAULT '{}';
ALTER TABLE tags ADD COLUMN field_clocks TEXT NOT NULL DEFAULT '{}';
ALTER TABLE connection_tags ADD COLUMN field_clocks TEXT NOT NULL DEFAULT '{}';
ALTER TABLE known_hosts ADD COLUMN field_clocks TEXT NOT NULL DEFAULT '{}';

-- Secrets sealed with the former device-local key wait here until the first unlock seals them
-- again with the workspace's vault key. Moved before the triggers exist, so nothing is recorded.
ALTER TABLE credentials ADD COLUMN legacy_secret BLOB;
UPDATE credentials SET legacy_secret = encrypted_secret, encrypted_secret = NULL WHERE encrypted_secret IS NOT NULL;

CREATE TRIGGER oplog_teams_insert AFTER INSERT ON teams
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('teams', NEW.team_id, NEW.team_id, NULL,
            json_object('name', NEW.name, 'description', NEW.description, 'is_personal', NEW.is_personal,
                        'key_version', NEW.key_version, 'created_by', NEW.created_by,
                        'created_at', NEW.created_at, 'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_teams_update
AFTER UPDATE OF name, description, is_personal, key_version, created_by, created_at, is_deleted ON teams
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('teams', NEW.team_id, NEW.team_id,
            json_object('name', OLD.name, 'description', OLD.description, 'is_personal', OLD.is_personal,
                        'key_version', OLD.key_version, 'created_by', OLD.created_by,
                        'created_at', OLD.created_at, 'is_deleted', OLD.is_deleted),
            json_object('name', NEW.name, 'description', NEW.description, 'is_personal', NEW.is_personal,
                        'key_version', NEW.key_version, 'created_by', NEW.created_by,
                        'created_at', NEW.created_at, 'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_credentials_insert AFTER INSERT ON credentials
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('credentials', NEW.id, NEW.team_id, NULL,
            json_object('name', NEW.name, 'cred_type', NEW.cred_type, 'username', NEW.username,
                        'encrypted_secret',
                        CASE WHEN NEW.encrypted_secret IS NULL THEN NULL ELSE hex(NEW.encrypted_secret) END,
                        'public_key', NEW.public_key, 'fingerprint', NEW.fingerprint,
                        'has_passphrase', NEW.has_passphrase, 'created_at', NEW.created_at,
                        'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_credentials_update
AFTER UPDATE OF name, cred_type, username, encrypted_secret, public_key, fingerprint, has_passphrase, created_at,
                is_deleted ON credentials
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('credentials', NEW.id, NEW.team_id,
            json_object('name', OLD.name, 'cred_type', OLD.cred_type, 'username', OLD.username,
                        'encrypted_secret',
                        CASE WHEN OLD.encrypted_secret IS NULL THEN NULL ELSE hex(OLD.encrypted_secret) END,
                        'public_key', OLD.public_key, 'fingerprint', OLD.fingerprint,
                        'has_passphrase', OLD.has_passphrase, 'created_at', OLD.created_at,
                        'is_deleted', OLD.is_deleted),
            json_object('name', NEW.name, 'cred_type', NEW.cred_type, 'username', NEW.username,
                        'encrypted_secret',
                        CASE WHEN NEW.encrypted_secret IS NULL THEN NULL ELSE hex(NEW.encrypted_secret) END,
                        'public_key', NEW.public_key, 'fingerprint', NEW.fingerprint,
                        'has_passphrase', NEW.has_passphrase, 'created_at', NEW.created_at,
                        'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_connections_insert AFTER INSERT ON connections
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('connections', NEW.id, NEW.team_id, NULL,
            json_object('name', NEW.name, 'host', NEW.host, 'port', NEW.port, 'username', NEW.username,
                        'credential_id', NEW.credential_id, 'jump_host_id', NEW.jump_host_id,
                        'notes', NEW.notes, 'port_forwards', NEW.port_forwards,
                        'created_at', NEW.created_at, 'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_connections_update
AFTER UPDATE OF name, host, port, username, credential_id, jump_host_id, notes, port_forwards, created_at,
                is_deleted ON connections
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('connections', NEW.id, NEW.team_id,
            json_object('name', OLD.name, 'host', OLD.host, 'port', OLD.port, 'username', OLD.username,
                        'credential_id', OLD.credential_id, 'jump_host_id', OLD.jump_host_id,
                        'notes', OLD.notes, 'port_forwards', OLD.port_forwards,
                        'created_at', OLD.created_at, 'is_deleted', OLD.is_deleted),
            json_object('name', NEW.name, 'host', NEW.host, 'port', NEW.port, 'username', NEW.username,
                        'credential_id', NEW.credential_id, 'jump_host_id', NEW.jump_host_id,
                        'notes', NEW.notes, 'port_forwards', NEW.port_forwards,
                        'created_at', NEW.created_at, 'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_tags_insert AFTER INSERT ON tags
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('tags', NEW.id, NEW.team_id, NULL,
            json_object('key', NEW.key, 'value', NEW.value, 'color', NEW.color,
                        'created_at', NEW.created_at, 'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_tags_update
AFTER UPDATE OF key, value, color, created_at, is_deleted ON tags
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('tags', NEW.id, NEW.team_id,
            json_object('key', OLD.key, 'value', OLD.value, 'color', OLD.color,
                        'created_at', OLD.created_at, 'is_deleted', OLD.is_deleted),
            json_object('key', NEW.key, 'value', NEW.value, 'color', NEW.color,
                        'created_at', NEW.created_at, 'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_connection_tags_insert AFTER INSERT ON connection_tags
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('connection_tags', NEW.connection_id || ':' || NEW.tag_id, NEW.team_id, NULL,
            json_object('connection_id', NEW.connection_id, 'tag_id', NEW.tag_id,
                        'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_connection_tags_update
AFTER UPDATE OF connection_id, tag_id, is_deleted ON connection_tags
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('connection_tags', NEW.connection_id || ':' || NEW.tag_id, NEW.team_id,
            json_object('connection_id', OLD.connection_id, 'tag_id', OLD.tag_id,
                        'is_deleted', OLD.is_deleted),
            json_object('connection_id', NEW.connection_id, 'tag_id', NEW.tag_id,
                        'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_known_hosts_insert AFTER INSERT ON known_hosts
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('known_hosts', NEW.id, NEW.team_id, NULL,
            json_object('host', NEW.host, 'port', NEW.port, 'key_type', NEW.key_type,
                        'public_key', NEW.public_key, 'fingerprint', NEW.fingerprint,
                        'is_cert_authority', NEW.is_cert_authority, 'created_at', NEW.created_at,
                        'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_known_hosts_update
AFTER UPDATE OF host, port, key_type, public_key, fingerprint, is_cert_authority, created_at, is_deleted
ON known_hosts
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('known_hosts', NEW.id, NEW.team_id,
            json_object('host', OLD.host, 'port', OLD.port, 'key_type', OLD.key_type,
                        'public_key', OLD.public_key, 'fingerprint', OLD.fingerprint,
                        'is_cert_authority', OLD.is_cert_authority, 'created_at', OLD.created_at,
                        'is_deleted', OLD.is_deleted),
            json_object('host', NEW.host, 'port', NEW.port, 'key_type', NEW.key_type,
                        'public_key', NEW.public_key, 'fingerprint', NEW.fingerprint,
                        'is_cert_authority', NEW.is_cert_authority, 'created_at', NEW.created_at,
                        'is_deleted', NEW.is_deleted));
END;

-- Backfill: every row that predates the change log, live or soft-deleted, as one insert entry of
-- the same form the insert triggers write; parents first so that the log replays in a valid order.
-- rowid breaks ties between rows created in the same millisecond.
INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'teams', team_id, team_id, NULL,
       json_object('name', name, 'description', description, 'is_personal', is_personal,
                   'key_version', key_version, 'created_by', created_by,
                   'created_at', created_at, 'is_deleted', is_deleted)
FROM teams ORDER BY created_at, rowid;

INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'credentials', id, team_id, NULL,
       json_object('name', name, 'cred_type', cred_type, 'username', username,
                   'encrypted_secret', CASE WHEN encrypted_secret IS NULL THEN NULL ELSE hex(encrypted_secret) END,
                   'public_key', public_key, 'fingerprint', fingerprint,
                   'has_passphrase', has_passphrase, 'created_at', created_at,
                   'is_deleted', is_deleted)
FROM credentials ORDER BY created_at, rowid;

INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'tags', id, team_id, NULL,
       json_object('key', key, 'value', value, 'color', color,
                   'created_at', created_at, 'is_deleted', is_deleted)
FROM tags ORDER BY created_at, rowid;

INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'connections', id, team_id, NULL,
       json_object('name', name, 'host', host, 'port', port, 'username', username,
                   'credential_id', credential_id, 'jump_host_id', jump_host_id,
                   'notes', notes, 'port_forwards', port_forwards,
                   'created_at', created_at, 'is_deleted', is_deleted)
FROM connections ORDER BY created_at, rowid;

INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'connection_tags', connection_id || ':' || tag_id, team_id, NULL,
       json_object('connection_id', connection_id, 'tag_id', tag_id, 'is_deleted', is_deleted)
FROM connection_tags ORDER BY updated_at, rowid;

INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'known_hosts', id, team_id, NULL,
       json_object('host', host, 'port', port, 'key_type', key_type,
                   'public_key', public_key, 'fingerprint', fingerprint,
                   'is_cert_authority', is_cert_authority, 'created_at', created_at,
                   'is_deleted', is_deleted)
FROM known_hosts ORDER BY created_at, rowid;
