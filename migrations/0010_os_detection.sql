-- What a session detected about a server's operating system, and the user's own choice.

ALTER TABLE connection_local_state ADD COLUMN os_id TEXT;
ALTER TABLE connection_local_state ADD COLUMN os_name TEXT;
ALTER TABLE connection_local_state ADD COLUMN os_detected_at INTEGER;
ALTER TABLE connection_local_state ADD COLUMN os_override TEXT;
