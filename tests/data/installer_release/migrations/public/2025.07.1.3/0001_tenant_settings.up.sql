CREATE TABLE IF NOT EXISTS tenant_settings (
  tenant_id bigint REFERENCES tenants (id),
  key text NOT NULL,
  value text
);
