-- Team members and invites; wrapped keys without foreign keys (a wrapped key may arrive in the
-- same batch as the records it refers to, in any order); validity of change-log operations.

CREATE TABLE team_members (
    team_id        TEXT    NOT NULL,
    user_id        TEXT    NOT NULL,
    display_name   TEXT    NOT NULL,
    role           TEXT    NOT NULL CHECK (role IN ('ADMIN', 'EDITOR', 'READER')),
    ed25519_pubkey BLOB    NOT NULL,
    x25519_pubkey  BLOB    NOT NULL,
    added_by       TEXT,
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL,
    is_deleted     INTEGER NOT NULL DEFAULT 0,
    field_clocks   TEXT    NOT NULL DEFAULT '{}',
    PRIMARY KEY (team_id, user_id)
);
CREATE INDEX idx_team_members_user ON team_members (user_id);

-- The copy runs before the triggers exist, so it records nothing.
CREATE TABLE team_keys_new (
    team_id           TEXT    NOT NULL,
    key_version       INTEGER NOT NULL,
    recipient_user_id TEXT    NOT NULL,
    wrapped_key       BLOB    NOT NULL,
    created_by        TEXT    NOT NULL,
    created_at        INTEGER NOT NULL,
    updated_at        INTEGER NOT NULL DEFAULT 0,
    field_clocks      TEXT    NOT NULL DEFAULT '{}',
    PRIMARY KEY (team_id, key_version, recipient_user_id)
);
INSERT INTO team_keys_new (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at, updated_at)
SELECT team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at, created_at FROM team_keys;
DROP TABLE team_keys;
ALTER TABLE team_keys_new RENAME TO team_keys;
CREATE INDEX idx_team_keys_recipient ON team_keys (recipient_user_id);

-- Every operation stored so far counts.
ALTER TABLE operations_log ADD COLUMN valid INTEGER NOT NULL DEFAULT 1;
CREATE INDEX idx_oplog_team_valid ON operations_log (team_id, valid);

CREATE TABLE team_invites (
    id           TEXT    NOT NULL PRIMARY KEY,
    team_id      TEXT    NOT NULL,
    role         TEXT    NOT NULL CHECK (role IN ('ADMIN', 'EDITOR', 'READER')),
    secret_hash  BLOB    NOT NULL,
    created_at   INTEGER NOT NULL,
    expires_at   INTEGER NOT NULL,
    revoked      INTEGER NOT NULL DEFAULT 0,
    used_by      TEXT,
    used_by_name TEXT,
    used_at      INTEGER
);
CREATE INDEX idx_team_invites_team ON team_invites (team_id);

CREATE TRIGGER oplog_team_members_insert AFTER INSERT ON team_members
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('team_members', NEW.user_id, NEW.team_id, NULL,
            json_object('display_name', NEW.display_name, 'role', NEW.role,
                        'ed25519_pubkey', hex(NEW.ed25519_pubkey), 'x25519_pubkey', hex(NEW.x25519_pubkey),
                        'added_by', NEW.added_by, 'created_at', NEW.created_at,
                        'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_team_members_update
AFTER UPDATE OF display_name, role, ed25519_pubkey, x25519_pubkey, added_by, created_at, is_deleted
ON team_members
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('team_members', NEW.user_id, NEW.team_id,
            json_object('display_name', OLD.display_name, 'role', OLD.role,
                        'ed25519_pubkey', hex(OLD.ed25519_pubkey), 'x25519_pubkey', hex(OLD.x25519_pubkey),
                        'added_by', OLD.added_by, 'created_at', OLD.created_at,
                        'is_deleted', OLD.is_deleted),
            json_object('display_name', NEW.display_name, 'role', NEW.role,
                        'ed25519_pubkey', hex(NEW.ed25519_pubkey), 'x25519_pubkey', hex(NEW.x25519_pubkey),
                        'added_by', NEW.added_by, 'created_at', NEW.created_at,
                        'is_deleted', NEW.is_deleted));
END;

CREATE TRIGGER oplog_team_keys_insert AFTER INSERT ON team_keys
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('team_keys', NEW.key_version || ':' || NEW.recipient_user_id, NEW.team_id, NULL,
            json_object('key_version', NEW.key_version, 'recipient_user_id', NEW.recipient_user_id,
                        'wrapped_key', hex(NEW.wrapped_key), 'created_by', NEW.created_by,
                        'created_at', NEW.created_at));
END;

CREATE TRIGGER oplog_team_keys_update
AFTER UPDATE OF key_version, recipient_user_id, wrapped_key, created_by, created_at ON team_keys
FOR EACH ROW
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('team_keys', NEW.key_version || ':' || NEW.recipient_user_id, NEW.team_id,
            json_object('key_version', OLD.key_version, 'recipient_user_id', OLD.recipient_user_id,
                        'wrapped_key', hex(OLD.wrapped_key), 'created_by', OLD.created_by,
                        'created_at', OLD.created_at),
            json_object('key_version', NEW.key_version, 'recipient_user_id', NEW.recipient_user_id,
                        'wrapped_key', hex(NEW.wrapped_key), 'created_by', NEW.created_by,
                        'created_at', NEW.created_at));
END;
