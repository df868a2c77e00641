CREATE TABLE IF NOT EXISTS prebuilt_schema (id integer PRIMARY KEY);
