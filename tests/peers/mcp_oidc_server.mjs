// An MCP server for machine clients: oidc-provider (a certified OAuth and
// OpenID implementation) issues tokens with the client-credentials grant and
// resource indicators to pre-registered clients: one authenticating with
// HTTP Basic, one in the form body, and with JWTs signed by their private
// keys (private_key_jwt) when JWT_EC_PUBLIC and JWT_RSA_PUBLIC name their
// public keys' PEM files; the official SDK's bearer middleware and metadata
// guard the MCP endpoint.
// Prints {"mcp": url, "issuer": url} once both listen; serves until killed.
import express from "express";
import http from "node:http";
import { createPublicKey, randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import Provider, { errors } from "oidc-provider";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { mcpAuthMetadataRouter, getOAuthProtectedResourceMetadataUrl } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import { InvalidTokenError } from "@modelcontextprotocol/sdk/server/auth/errors.js";

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

const authServer = http.createServer();
const mcpApp = express();
const mcpServer = http.createServer(mcpApp);
const authPort = await listen(authServer);
const mcpPort = await listen(mcpServer);
const issuer = `http://127.0.0.1:${authPort}`;
const mcpUrl = new URL(`http://127.0.0.1:${mcpPort}/mcp`);

const machine = (id, method) => ({
  client_id: id,
  client_secret: `${id}-secret-0123456789abcdef`,
  grant_types: ["client_credentials"],
  redirect_uris: [],
  response_types: [],
  token_endpoint_auth_method: method,
});
const clients = [machine("machine-basic", "client_secret_basic"), machine("machine-post", "client_secret_post")];
for (const [id, alg, file] of [
  ["machine-es", "ES256", process.env.JWT_EC_PUBLIC],
  ["machine-rs", "RS256", process.env.JWT_RSA_PUBLIC],
]) {
  if (!file) continue;
  const jwk = createPublicKey(readFileSync(file)).export({ format: "jwk" });
  const client = machine(id, "private_key_jwt");
  delete client.client_secret;
  clients.push({ ...client, token_endpoint_auth_signing_alg: alg, jwks: { keys: [{ ...jwk, alg, use: "sig" }] } });
}
const provider = new Provider(issuer, {
  clients,
  features: {
    devInteractions: { enabled: false },
    clientCredentials: { enabled: true },
    resourceIndicators: {
      enabled: true,
      getResourceServerInfo(_ctx, resourceIndicator) {
        if (resourceIndicator !== mcpUrl.href) throw new errors.InvalidTarget();
        return { scope: "mcp:tools", audience: mcpUrl.href, accessTokenFormat: "opaque", accessTokenTTL: 3600 };
      },
    },
  },
  scopes: ["mcp:tools"],
});
authServer.on("request", provider.callback());

const oauthMetadata = await (await fetch(`${issuer}/.well-known/openid-configuration`)).json();
mcpApp.use(mcpAuthMetadataRouter({ oauthMetadata, resourceServerUrl: mcpUrl, scopesSupported: ["mcp:tools"] }));
const bearer = requireBearerAuth({
  verifier: {
    async verifyAccessToken(token) {
      const found = await provider.ClientCredentials.find(token);
      if (!found) throw new InvalidTokenError("unknown token");
      return {
        token,
        clientId: found.clientId,
        scopes: (found.scope || "").split(" ").filter(Boolean),
        expiresAt: found.exp,
        resource: new URL(found.aud),
      };
    },
  },
  resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl),
  expectedResource: mcpUrl,
});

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
    const server = new McpServer({ name: "machine-peer", version: "1.0.0" });
    server.tool("whoami", "Says who called", {}, async (_args, extra) => ({
      content: [{ type: "text", text: `client ${extra.authInfo?.clientId} with ${extra.authInfo?.scopes?.join(" ")}` }],
    }));
    await server.connect(transport);
  }
  await transport.handleRequest(req, res, req.body);
});
mcpApp.all("/mcp", bearer, (_req, res) => res.status(405).end());

console.log(JSON.stringify({ mcp: mcpUrl.href, issuer: `${issuer}/` }));
