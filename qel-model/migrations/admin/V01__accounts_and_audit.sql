-- The program's own schema: what only this program uses, kept apart from the
-- shared catalogue that worker runtimes also know. Its history is recorded
-- in its own version table.
CREATE SCHEMA IF NOT EXISTS qel_admin;

CREATE TABLE IF NOT EXISTS qel_admin.schema_version (
    version     integer PRIMARY KEY,
    description text NOT NULL,
    applied_at  timestamptz NOT NULL DEFAULT now()
);

-- Keys the program needs beside the session key, generated here so that no
-- key is built into the program. token_hash keys the hashes of API tokens.
CREATE TABLE qel_admin.keys (
    name  text PRIMARY KEY,
    value bytea NOT NULL CHECK (octet_length(value) = 32)
);
INSERT INTO qel_admin.keys (name, value)
VALUES ('token_hash', decode(replace(gen_random_uuid()::text || gen_random_uuid()::text, '-', ''), 'hex'));

-- A principal signs in with a password (optional) or presents a token.
-- session_generation is compared with the one a session cookie carries:
-- raising it ends every session of the principal.
CREATE TABLE qel_admin.principals (
    id                 bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name               text NOT NULL UNIQUE CHECK (name ~ '^[A-Za-z0-9._@-]{1,64}$'),
    role               text NOT NULL CHECK (role IN ('viewer', 'operator')),
    password_hash      text,
    session_generation bigint NOT NULL DEFAULT 1,
    created_at         timestamptz NOT NULL DEFAULT now()
);

-- Only a keyed hash of a token is kept: the token itself is shown once.
CREATE TABLE qel_admin.tokens (
    id           bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    principal_id bigint NOT NULL REFERENCES qel_admin.principals (id) ON DELETE CASCADE,
    label        text NOT NULL,
    hash         bytea NOT NULL UNIQUE,
    created_at   timestamptz NOT NULL DEFAULT now(),
    last_used_at timestamptz
);
CREATE INDEX tokens_principal_idx ON qel_admin.tokens (principal_id);

-- One row per operator action, login, logout or token change. Failed logins
-- are folded into one row per name, address and minute (aggregation_key),
-- counted in attempts.
CREATE TABLE qel_admin.audit_log (
    id              bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    at              timestamptz NOT NULL DEFAULT clock_timestamp(),
    principal       text NOT NULL,
    principal_kind  text NOT NULL CHECK (principal_kind IN ('principal', 'os_user', 'anonymous')),
    client_address  text,
    action          text NOT NULL,
    target          jsonb NOT NULL DEFAULT '{}'::jsonb,
    rows_affected   bigint,
    outcome         text NOT NULL CHECK (outcome IN ('ok', 'refused', 'failed')),
    detail          text,
    attempts        integer NOT NULL DEFAULT 1,
    aggregation_key text UNIQUE
);
CREATE INDEX audit_log_at_idx ON qel_admin.audit_log (at DESC, id DESC);

INSERT INTO qel_admin.schema_version (version, description) VALUES (1, 'Accounts, tokens and the audit trail');
