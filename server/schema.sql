-- The sandbox's whole state. Times are Unix seconds (UTC); answers format them.
CREATE TABLE IF NOT EXISTS users (
  id            INTEGER PRIMARY KEY,
  username      TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,            -- pbkdf2-sha256$iterations$salt$hash
  role          TEXT NOT NULL CHECK (role IN ('superadmin', 'admin', 'sub_account')),
  parent_id     INTEGER REFERENCES users(id) ON DELETE CASCADE,
  email         TEXT NOT NULL DEFAULT '',
  permissions   TEXT NOT NULL DEFAULT '[]',  -- JSON array of permission keys
  is_active     INTEGER NOT NULL DEFAULT 1,
  created_at    INTEGER NOT NULL,
  last_login    INTEGER
);

CREATE TABLE IF NOT EXISTS tokens (
  token_hash TEXT PRIMARY KEY,            -- SHA-256 of the bearer token; the token itself is never stored
  user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS software (
  id                  INTEGER PRIMARY KEY,
  owner_id            INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name                TEXT NOT NULL,
  instance_id         TEXT NOT NULL UNIQUE,
  version             TEXT NOT NULL DEFAULT '',
  strategy            TEXT NOT NULL DEFAULT 'general' CHECK (strategy IN ('general', 'file_distribution')),
  secret_key          TEXT NOT NULL,
  encrypt_enabled     INTEGER NOT NULL DEFAULT 0,
  encrypt_key         TEXT NOT NULL DEFAULT '',
  maintenance_mode    INTEGER NOT NULL DEFAULT 0,
  maintenance_message TEXT NOT NULL DEFAULT '',
  access_count        INTEGER NOT NULL DEFAULT 0,
  created_at          INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS cards (
  id             INTEGER PRIMARY KEY,
  owner_id       INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  software_id    INTEGER NOT NULL REFERENCES software(id) ON DELETE CASCADE,
  card_key       TEXT NOT NULL UNIQUE,
  status         TEXT NOT NULL DEFAULT 'unused',
  duration_unit  TEXT NOT NULL,
  duration_value INTEGER,
  unbind_count   INTEGER NOT NULL DEFAULT 0,
  unbind_limit   INTEGER,
  hwid           TEXT,
  first_ip       TEXT,
  expire_date    INTEGER,
  remarks        TEXT,
  created_at     INTEGER NOT NULL,
  activated_at   INTEGER
);
CREATE INDEX IF NOT EXISTS cards_owner ON cards(owner_id, id);
CREATE INDEX IF NOT EXISTS cards_software ON cards(software_id);

CREATE TABLE IF NOT EXISTS access_stats (
  software_id INTEGER NOT NULL REFERENCES software(id) ON DELETE CASCADE,
  day         TEXT NOT NULL,               -- YYYY-MM-DD, local time
  count       INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (software_id, day)
);

CREATE TABLE IF NOT EXISTS cloud_vars (
  id          INTEGER PRIMARY KEY,
  owner_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  software_id INTEGER NOT NULL REFERENCES software(id) ON DELETE CASCADE,
  var_key     TEXT NOT NULL,
  value       TEXT NOT NULL DEFAULT '',
  created_at  INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL,
  UNIQUE (software_id, var_key)
);

CREATE TABLE IF NOT EXISTS announcements (
  id          INTEGER PRIMARY KEY,
  owner_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  software_id INTEGER REFERENCES software(id) ON DELETE CASCADE,
  title       TEXT NOT NULL,
  content     TEXT NOT NULL,
  is_active   INTEGER NOT NULL DEFAULT 1,
  created_at  INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS blacklist (
  id         INTEGER PRIMARY KEY,
  owner_id   INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  type       TEXT NOT NULL CHECK (type IN ('hwid', 'ip')),
  value      TEXT NOT NULL,
  reason     TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  UNIQUE (owner_id, type, value)
);

CREATE TABLE IF NOT EXISTS device_blacklist (
  id         INTEGER PRIMARY KEY,
  device_fp  TEXT NOT NULL UNIQUE,
  reason     TEXT NOT NULL DEFAULT '',
  is_active  INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS script_versions (
  id              INTEGER PRIMARY KEY,
  owner_id        INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  software_id     INTEGER NOT NULL REFERENCES software(id) ON DELETE CASCADE,
  version         TEXT NOT NULL,
  description     TEXT NOT NULL DEFAULT '',
  original_name   TEXT NOT NULL,
  stored_name     TEXT NOT NULL UNIQUE,    -- made by the server, never taken from a request
  checksum        TEXT NOT NULL,
  size            INTEGER NOT NULL,
  is_force_update INTEGER NOT NULL DEFAULT 0,
  created_at      INTEGER NOT NULL,
  UNIQUE (software_id, version)
);

CREATE TABLE IF NOT EXISTS installers (
  id               INTEGER PRIMARY KEY,
  original_name    TEXT NOT NULL,
  stored_name      TEXT NOT NULL UNIQUE,
  size             INTEGER NOT NULL,
  sha256           TEXT NOT NULL,
  detected_version TEXT NOT NULL DEFAULT '',
  version_source   TEXT NOT NULL DEFAULT '',
  uploaded_at      INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS update_config (
  id             INTEGER PRIMARY KEY CHECK (id = 1),
  latest_version TEXT NOT NULL DEFAULT '',
  min_version    TEXT NOT NULL DEFAULT '',
  update_url     TEXT NOT NULL DEFAULT '',
  update_content TEXT NOT NULL DEFAULT '',
  force_update   INTEGER NOT NULL DEFAULT 0,
  active         INTEGER NOT NULL DEFAULT 0,
  pushed_at      INTEGER
);

CREATE TABLE IF NOT EXISTS email_codes (
  id         INTEGER PRIMARY KEY,
  owner_id   INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  email      TEXT NOT NULL,
  purpose    TEXT NOT NULL,
  code_hash  TEXT NOT NULL,                -- SHA-256 of salt and code
  salt       TEXT NOT NULL,
  sent_at    INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  attempts   INTEGER NOT NULL DEFAULT 0,
  used       INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS email_codes_email ON email_codes(email, purpose, id);

CREATE TABLE IF NOT EXISTS events (
  id          INTEGER PRIMARY KEY,
  owner_id    INTEGER,                     -- the tenant it belongs to; NULL for platform events
  software_id INTEGER,
  event_type  TEXT NOT NULL,               -- info, warning, error, security
  message     TEXT NOT NULL,
  timestamp   INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS events_owner ON events(owner_id, id);
CREATE INDEX IF NOT EXISTS events_time ON events(timestamp);

CREATE TABLE IF NOT EXISTS docs (
  id         INTEGER PRIMARY KEY CHECK (id = 1),
  markdown   TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);
