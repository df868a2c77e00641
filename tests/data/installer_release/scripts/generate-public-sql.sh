#!/usr/bin/env bash
# Writes config/sql/public.sql: every release's migration files, oldest first.
set -euo pipefail
mkdir -p config/sql
cat migrations/public/*/*.up.sql >config/sql/public.sql
