-- Databases of the stack; their owner role gets every right on them.
CREATE DATABASE tandaru_db;
CREATE DATABASE keycloak_db;
GRANT ALL PRIVILEGES ON DATABASE tandaru_db TO postgres;
GRANT ALL PRIVILEGES ON DATABASE keycloak_db TO postgres;
