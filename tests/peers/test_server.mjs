// An MCP server built with the official SDK, for the interop tests.
// Usage: node test_server.mjs stdio | http PORT | sse PORT
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { SSEServerTransport } from "@modelcontextprotocol/sdk/server/sse.js";
import { randomUUID } from "node:crypto";
import http from "node:http";
import { z } from "zod";

function build() {
  const server = new McpServer({ name: "interop-peer", version: "1.0.0" }, { capabilities: { logging: {} } });
  server.tool("echo", "Echoes the text", { text: z.string() }, async ({ text }) => ({
    content: [{ type: "text", text: `Echo: ${text}` }],
  }));
  server.tool("client", "The client's name and version", {}, async () => ({
    content: [{ type: "text", text: JSON.stringify(server.server.getClientVersion() ?? {}) }],
  }));
  server.tool("pid", "The server's process id", {}, async () => ({
    content: [{ type: "text", text: String(process.pid) }],
  }));
  server.tool("headers", "The HTTP headers of this call", {}, async (_args, extra) => ({
    content: [{ type: "text", text: JSON.stringify(extra?.requestInfo?.headers ?? {}) }],
  }));
  server.tool("exit_soon", "Ends the process after answering", {}, async () => {
    setTimeout(() => process.exit(0), 50);
    return { content: [{ type: "text", text: "bye" }] };
  });
  server.tool("emit_agent_event", "Sends an agent_event log notification", { content: z.string() }, async ({ content }, extra) => {
    await server.server.sendLoggingMessage({ level: "info", logger: "agent_event", data: { content, reply_hint: "reply" } }, extra.sessionId);
    await server.server.sendLoggingMessage({ level: "info", logger: "other", data: { content: "ignored" } }, extra.sessionId);
    return { content: [{ type: "text", text: "sent" }] };
  });
  return server;
}

const [mode, portArg] = process.argv.slice(2);
if (mode === "stdio") {
  await build().connect(new StdioServerTransport());
} else if (mode === "http") {
  const transports = new Map();
  http
    .createServer(async (req, res) => {
      let body = "";
      for await (const chunk of req) body += chunk;
      const parsed = body ? JSON.parse(body) : undefined;
      const sid = req.headers["mcp-session-id"];
      let transport = sid ? transports.get(sid) : undefined;
      if (!transport) {
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (id) => transports.set(id, transport),
        });
        await build().connect(transport);
      }
      await transport.handleRequest(req, res, parsed);
    })
    .listen(Number(portArg), "127.0.0.1", () => console.error(`listening ${portArg}`));
} else if (mode === "sse") {
  const transports = new Map();
  http
    .createServer(async (req, res) => {
      const url = new URL(req.url, "http://127.0.0.1");
      if (req.method === "GET" && url.pathname === "/sse") {
        const transport = new SSEServerTransport("/messages", res);
        transports.set(transport.sessionId, transport);
        await build().connect(transport);
      } else if (req.method === "POST" && url.pathname === "/messages") {
        await transports.get(url.searchParams.get("sessionId"))?.handlePostMessage(req, res);
      } else {
        res.writeHead(404).end();
      }
    })
    .listen(Number(portArg), "127.0.0.1", () => console.error(`listening ${portArg}`));
}
