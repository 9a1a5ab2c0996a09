// An MCP server that requires sign-in and its authorization server, built
// from the official SDK: its authorization, token and registration handlers
// (PKCE and redirect checks), its metadata documents and its bearer
// middleware; the SDK's in-memory provider, given refresh tokens here.
// Prints {"mcp": url, "issuer": url} once both listen; serves until killed.
// Environment: TOKEN_SECONDS (access token lifetime, default 3600),
// WRONG_RESOURCE=1 (the resource metadata names another resource).
import express from "express";
import { randomUUID } from "node:crypto";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  mcpAuthRouter,
  mcpAuthMetadataRouter,
  getOAuthProtectedResourceMetadataUrl,
} from "@modelcontextprotocol/sdk/server/auth/router.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import { InvalidGrantError } from "@modelcontextprotocol/sdk/server/auth/errors.js";
import { DemoInMemoryAuthProvider } from "@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js";
import { z } from "zod";

const lifetime = Number(process.env.TOKEN_SECONDS || 3600);
const stats = { registrations: 0, authorizations: 0, codes: 0, refreshes: 0, calls: 0 };

function listen(app) {
  return new Promise((resolve) => {
    const server = app.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

const authApp = express();
const mcpApp = express();
const authPort = await listen(authApp);
const mcpPort = await listen(mcpApp);
const issuer = new URL(`http://127.0.0.1:${authPort}/`);
const mcpUrl = new URL(`http://127.0.0.1:${mcpPort}/mcp`);

class Provider extends DemoInMemoryAuthProvider {
  constructor() {
    super((resource) => resource !== undefined && resource.href === mcpUrl.href);
    this.refreshTokens = new Map();
  }
  async authorize(client, params, res) {
    stats.authorizations++;
    return super.authorize(client, params, res);
  }
  issue(clientId, scopes, resource) {
    const token = randomUUID();
    this.tokens.set(token, { token, clientId, scopes, expiresAt: Date.now() + lifetime * 1000, resource, type: "access" });
    return token;
  }
  async exchangeAuthorizationCode(client, code, verifier, redirectUri, resource) {
    const answer = await super.exchangeAuthorizationCode(client, code, verifier, redirectUri, resource);
    stats.codes++;
    const data = this.tokens.get(answer.access_token);
    data.expiresAt = Date.now() + lifetime * 1000;
    const refresh = randomUUID();
    this.refreshTokens.set(refresh, { clientId: client.client_id, scopes: data.scopes, resource: data.resource });
    return { ...answer, expires_in: lifetime, refresh_token: refresh };
  }
  async exchangeRefreshToken(client, refreshToken, _scopes, resource) {
    const grant = this.refreshTokens.get(refreshToken);
    if (!grant || grant.clientId !== client.client_id) throw new InvalidGrantError("unknown refresh token");
    if (resource && resource.href !== mcpUrl.href) throw new InvalidGrantError("wrong resource");
    stats.refreshes++;
    const token = this.issue(client.client_id, grant.scopes, grant.resource);
    return { access_token: token, token_type: "bearer", expires_in: lifetime, refresh_token: refreshToken };
  }
}

const provider = new Provider();
const register = provider.clientsStore.registerClient.bind(provider.clientsStore);
provider.clientsStore.registerClient = async (client) => {
  stats.registrations++;
  return register(client);
};
authApp.use(express.json());
authApp.use(express.urlencoded({ extended: false }));
authApp.use(mcpAuthRouter({ provider, issuerUrl: issuer, scopesSupported: ["mcp:tools"] }));
authApp.get("/stats", (_req, res) => res.json(stats));

// The resource server: its metadata, then the MCP endpoint behind the bearer check.
const resource = process.env.WRONG_RESOURCE ? new URL(`http://127.0.0.1:${mcpPort}/other`) : mcpUrl;
const oauthMetadata = await (await fetch(new URL("/.well-known/oauth-authorization-server", issuer))).json();
mcpApp.use(mcpAuthMetadataRouter({ oauthMetadata, resourceServerUrl: resource, scopesSupported: ["mcp:tools"] }));
const bearer = requireBearerAuth({
  verifier: provider,
  resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(resource),
  expectedResource: mcpUrl,
});

function build() {
  const server = new McpServer({ name: "signed-in-peer", version: "1.0.0" });
  server.tool("whoami", "Says who called", {}, async (_args, extra) => {
    stats.calls++;
    return { content: [{ type: "text", text: `client ${extra.authInfo?.clientId} with ${extra.authInfo?.scopes?.join(" ")}` }] };
  });
  server.tool("echo", "Echoes the text", { text: z.string() }, async ({ text }) => ({
    content: [{ type: "text", text: `Echo: ${text}` }],
  }));
  return server;
}
const transports = new Map();
mcpApp.post("/mcp", express.json(), bearer, async (req, res) => {
  const sid = req.headers["mcp-session-id"];
  let transport = sid ? transports.get(sid) : undefined;
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (id) => transports.set(id, transport),
    });
    await build().connect(transport);
  }
  await transport.handleRequest(req, res, req.body);
});
mcpApp.all("/mcp", bearer, (_req, res) => res.status(405).end());

console.log(JSON.stringify({ mcp: mcpUrl.href, issuer: issuer.href }));
