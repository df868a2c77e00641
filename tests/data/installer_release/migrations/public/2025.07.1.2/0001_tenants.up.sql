CREATE TABLE IF NOT EXISTS tenants (
  id bigserial PRIMARY KEY,
  name text NOT NULL
);
