// The official SDK client against an MCP server, for the interop tests.
// Usage: node sdk_client.mjs stdio COMMAND ARGS... | http URL
// Reads the actions from the environment (ACTIONS: JSON list) and prints one
// JSON object with the outcome of each.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, target, ...rest] = process.argv.slice(2);
const transport =
  mode === "stdio"
    ? new StdioClientTransport({ command: target, args: rest, env: process.env, stderr: "inherit" })
    : new StreamableHTTPClientTransport(new URL(target), process.env.MCP_TOKEN
      ? { requestInit: { headers: { Authorization: `Bearer ${process.env.MCP_TOKEN}` } } } : undefined);
const client = new Client({ name: "interop-client", version: "1.0.0" });
const out = {};
// The SDK looks up a progress handler a microtask after reading the
// notification, but drops the handler as soon as it reads the answer: progress
// read in one chunk with the answer never reaches onprogress. So the progress
// a call was sent is also taken off the transport, in the order it came.
let wireProgress = null;
let sentToken;
function watchTheWire() {
  const dispatch = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (wireProgress && message?.method === "notifications/progress") wireProgress.push(message.params);
    dispatch?.(message, extra);
  };
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    if (message?.method === "tools/call") sentToken = message.params?._meta?.progressToken;
    return send(message, options);
  };
}
try {
  await client.connect(transport);
  watchTheWire();
  out.server = client.getServerVersion();
  for (const action of JSON.parse(process.env.ACTIONS || "[]")) {
    try {
      if (action.do === "list") {
        out.tools = (await client.listTools()).tools;
      } else if (action.do === "call") {
        const progress = [];
        const options = action.progress ? { onprogress: (p) => progress.push(p), timeout: 60000 } : { timeout: 60000 };
        wireProgress = [];
        sentToken = undefined;
        const result = await client.callTool({ name: action.name, arguments: action.arguments ?? {} }, undefined, options);
        (out.calls ??= []).push({ result, progress, wire_progress: wireProgress, progress_token: sentToken ?? null });
        wireProgress = null;
      } else if (action.do === "prompt") {
        out.prompt = await client.getPrompt({ name: action.name });
      } else if (action.do === "prompts") {
        out.prompts = (await client.listPrompts()).prompts;
      }
    } catch (e) {
      (out.errors ??= []).push(String(e?.message ?? e));
    }
  }
} catch (e) {
  out.fatal = String(e?.message ?? e);
}
console.log(JSON.stringify(out));
await client.close().catch(() => {});
process.exit(0);
