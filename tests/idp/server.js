// OpenID Connect provider for the end-to-end sign-in tests.
//
// Serves one realm at the paths a Keycloak realm uses
// (/realms/<realm>/protocol/openid-connect/{auth,token,auth/device,...}) with
// one confidential client (client_secret_post), the authorization-code grant
// with PKCE (S256, required), refresh tokens, the device grant and JWT access
// tokens. A single test user is signed in and consents automatically, so a
// program can finish every flow: the authorization request ends in a redirect
// to the client's redirect_uri with code and state, and a device code is
// approved by submitting its user code at /realms/<realm>/device.
//
// Usage: node server.js [--port N] [--realm NAME] [--client-id ID]
//                       [--access-ttl SECONDS] [--rotate-refresh-tokens]
// With --rotate-refresh-tokens every refresh answers with a new refresh
// token, and using a refresh token a second time revokes the whole session.
// The client secret comes from the environment variable IDP_CLIENT_SECRET,
// never from the command line. When ready, one JSON line is printed on
// stdout: {"ready":true,"port":N,"sso_url":"http://127.0.0.1:N","realm":...}.
// The process ends on SIGTERM/SIGINT and when its stdin reaches end of file,
// so it never outlives the test that started it.
//
// Test controls (outside the realm):
//   POST /_control/access-ttl   body "seconds=N": lifetime of access tokens
//                               issued from now on
//   GET  /_control/grants       JSON list of successful token requests
//                               ({"grant_type":...,"code_verifier":bool})
import { generateKeyPairSync } from 'node:crypto';
import http from 'node:http';
import { parseArgs } from 'node:util';

import Provider from 'oidc-provider';

const { values: opts } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    host: { type: 'string', default: '127.0.0.1' },
    realm: { type: 'string', default: 'tandaru' },
    'client-id': { type: 'string', default: 'tandaru-cli' },
    'access-ttl': { type: 'string', default: '300' },
    'rotate-refresh-tokens': { type: 'boolean', default: false },
  },
});

const clientSecret = process.env.IDP_CLIENT_SECRET;
if (!clientSecret) {
  process.stderr.write('IDP_CLIENT_SECRET is not set\n');
  process.exit(2);
}

const realm = opts.realm;
const clientId = opts['client-id'];
let accessTtl = Number.parseInt(opts['access-ttl'], 10);
if (!(accessTtl > 0)) {
  process.stderr.write(`invalid --access-ttl: ${opts['access-ttl']}\n`);
  process.exit(2);
}

const kUserId = 'test-user';
const kScope = 'openid profile email';
const realmBase = `/realms/${realm}`;
const oidcBase = `${realmBase}/protocol/openid-connect`;
const grants = [];

const server = http.createServer();
await new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(Number.parseInt(opts.port, 10), opts.host, resolve);
});
const { port } = server.address();
const ssoUrl = `http://${opts.host}:${port}`;
const issuer = `${ssoUrl}${realmBase}`;
// Access tokens are issued for this API so that they are JWTs.
const apiResource = `${ssoUrl}/api`;

// A fresh signing key per run; tokens never outlive the process anyway.
const signingKey = {
  ...generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' }),
  kid: 'test-idp', use: 'sig', alg: 'RS256',
};

function page(title, body) {
  return `<!DOCTYPE html><html><head><meta charset="utf-8"><title>${title}</title></head>`
    + `<body>${body}</body></html>`;
}

const provider = new Provider(issuer, {
  clients: [{
    client_id: clientId,
    client_secret: clientSecret,
    token_endpoint_auth_method: 'client_secret_post',
    application_type: 'native',
    grant_types: ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
    response_types: ['code'],
    // Loopback redirect URIs of a native client match on any port.
    redirect_uris: ['http://localhost/callback', 'http://127.0.0.1/callback'],
  }],
  async findAccount(ctx, sub) {
    return {
      accountId: sub,
      async claims() {
        return {
          sub,
          name: 'Test User',
          preferred_username: 'tester',
          email: 'tester@example.test',
          email_verified: true,
        };
      },
    };
  },
  claims: {
    openid: ['sub'],
    profile: ['name', 'preferred_username'],
    email: ['email', 'email_verified'],
  },
  scopes: ['openid', 'profile', 'email', 'offline_access'],
  jwks: { keys: [signingKey] },
  cookies: { keys: ['tandaru-test-idp-cookie-key'] },
  pkce: { methods: ['S256'], required: () => true },
  // Refresh tokens for every code and device grant, offline_access or not.
  issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
  ...(opts['rotate-refresh-tokens'] ? { rotateRefreshToken: true } : {}),
  ttl: {
    AuthorizationCode: 60,
    DeviceCode: 600,
    Interaction: 600,
    Grant: 86400,
    Session: 86400,
    RefreshToken: 86400,
    AccessToken: () => accessTtl,
    IdToken: 3600,
  },
  features: {
    devInteractions: { enabled: false },
    deviceFlow: {
      enabled: true,
      userCodeInputSource: async (ctx, form, out, err) => {
        const msg = err ? `<p class="error">${out?.error ?? 'error'}: ${out?.error_description ?? ''}</p>` : '';
        ctx.body = page('Device sign-in', `<h1>Enter the code shown on your device</h1>${msg}${form}`);
      },
      userCodeConfirmSource: async (ctx, form, client, deviceInfo, userCode) => {
        ctx.body = page('Confirm device', `<h1>Confirm device</h1><p>Code <code>${userCode}</code></p>${form}`);
      },
      successSource: async (ctx) => {
        ctx.body = page('Device sign-in complete', '<h1>Device sign-in complete</h1>');
      },
    },
    resourceIndicators: {
      enabled: true,
      defaultResource: async () => apiResource,
      useGrantedResource: async () => true,
      getResourceServerInfo: async () => ({
        scope: kScope,
        audience: clientId,
        accessTokenFormat: 'jwt',
        accessTokenTTL: accessTtl,
        jwt: { sign: { alg: 'RS256' } },
      }),
    },
    revocation: { enabled: true },
    userinfo: { enabled: true },
  },
  routes: {
    authorization: `${oidcBase}/auth`,
    token: `${oidcBase}/token`,
    device_authorization: `${oidcBase}/auth/device`,
    code_verification: `${realmBase}/device`,
    userinfo: `${oidcBase}/userinfo`,
    jwks: `${oidcBase}/certs`,
    end_session: `${oidcBase}/logout`,
    revocation: `${oidcBase}/revoke`,
    introspection: `${oidcBase}/token/introspect`,
  },
  interactions: {
    url: (ctx, interaction) => `${realmBase}/login-actions/${interaction.uid}`,
  },
  renderError: async (ctx, out) => {
    ctx.type = 'html';
    ctx.body = page('Error', `<h1>${out.error}</h1><p>${out.error_description ?? ''}</p>`);
  },
});

provider.on('grant.success', (ctx) => {
  const params = ctx.oidc.params ?? {};
  grants.push({ grant_type: params.grant_type, code_verifier: Boolean(params.code_verifier) });
});

// Signs the test user in and grants everything the client asked for; each
// prompt ends in a redirect back to the provider, which resumes the request.
async function autoApprove(ctx) {
  const details = await provider.interactionDetails(ctx.req, ctx.res);
  const { prompt, params } = details;
  let result;
  if (prompt.name === 'login') {
    result = { login: { accountId: kUserId } };
  } else if (prompt.name === 'consent') {
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: details.session.accountId, clientId: params.client_id });
    const missing = prompt.details;
    if (missing.missingOIDCScope) grant.addOIDCScope(missing.missingOIDCScope.join(' '));
    if (missing.missingOIDCClaims) grant.addOIDCClaims(missing.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(missing.missingResourceScopes ?? {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    result = { consent: { grantId: await grant.save() } };
  } else {
    result = { error: 'access_denied', error_description: `unsupported prompt ${prompt.name}` };
  }
  const returnTo = await provider.interactionResult(ctx.req, ctx.res, result, { mergeWithLastSubmission: true });
  ctx.status = 303;
  ctx.redirect(returnTo);
}

async function readForm(ctx) {
  const chunks = [];
  for await (const chunk of ctx.req) chunks.push(chunk);
  return new URLSearchParams(Buffer.concat(chunks).toString('utf8'));
}

provider.use(async (ctx, next) => {
  if (ctx.method === 'GET' && ctx.path.startsWith(`${realmBase}/login-actions/`)) {
    await autoApprove(ctx);
    return;
  }
  if (ctx.path === '/_control/access-ttl' && ctx.method === 'POST') {
    const seconds = Number.parseInt((await readForm(ctx)).get('seconds') ?? '', 10);
    if (!(seconds > 0)) {
      ctx.status = 400;
      ctx.body = { error: 'seconds must be a positive integer' };
      return;
    }
    accessTtl = seconds;
    ctx.body = { access_ttl: accessTtl };
    return;
  }
  if (ctx.path === '/_control/grants' && ctx.method === 'GET') {
    ctx.body = grants;
    return;
  }
  await next();
});

server.on('request', provider.callback());

function stop() {
  server.close();
  server.closeAllConnections();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();

process.stdout.write(`${JSON.stringify({
  ready: true, port, sso_url: ssoUrl, realm, issuer, client_id: clientId,
})}\n`);
