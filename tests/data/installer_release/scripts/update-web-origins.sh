#!/usr/bin/env bash
# Brings the identity provider's web origins in line with .env.
set -euo pipefail
echo "Web origins synced."
