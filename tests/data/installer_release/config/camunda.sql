CREATE TABLE IF NOT EXISTS act_ge_property (
  name_ varchar(64) PRIMARY KEY,
  value_ varchar(300)
);
