-- Saved port forwards per connection; host certificate authorities among the trusted keys.

ALTER TABLE connections ADD COLUMN port_forwards TEXT NOT NULL DEFAULT '[]';
ALTER TABLE known_hosts ADD COLUMN is_cert_authority INTEGER NOT NULL DEFAULT 0;
