#!/usr/bin/env bash
# Creates or updates the realm and its clients, then prints the values the
# stack needs as KEY=value lines.
set -euo pipefail
: "${KEYCLOAK_URL:?KEYCLOAK_URL is not set}"
owner=""
while [ $# -gt 0 ]; do
  case "$1" in
    --owner-email) owner="$2"; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
echo "Using Keycloak at ${KEYCLOAK_URL}"
echo "KEYCLOAK_REALM=tandaru"
echo "KEYCLOAK_CLIENT=onprem"
echo "KEYCLOAK_CLIENT_SECRET=client-secret-1"
echo "INTEGRATION_AUTH_CLIENT_ID=integration"
echo "INTEGRATION_AUTH_CLIENT_SECRET=integration-secret-1"
if [ -n "$owner" ]; then
  echo "PLATFORM_OWNER_EMAIL=${owner}"
  echo "PLATFORM_OWNER_PASSWORD=owner-pass-1"
fi
