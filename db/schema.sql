-- Networks, their members and their invitations. Member and invitation rows belong to their
-- network: they cannot name a network that does not exist, and they go with it.
CREATE TABLE IF NOT EXISTS networks (
    id             TEXT PRIMARY KEY,
    name           TEXT NOT NULL,
    admin_human_id TEXT NOT NULL,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS network_members (
    network_id TEXT NOT NULL REFERENCES networks (id) ON DELETE CASCADE,
    human_id   TEXT NOT NULL,
    PRIMARY KEY (network_id, human_id)
);

CREATE TABLE IF NOT EXISTS network_invitations (
    network_id TEXT NOT NULL REFERENCES networks (id) ON DELETE CASCADE,
    email      TEXT NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (network_id, email)
);

CREATE INDEX IF NOT EXISTS network_members_human_id ON network_members (human_id);
CREATE INDEX IF NOT EXISTS network_invitations_email ON network_invitations (email);
