// Our tools server against the reference filesystem server, both offering
// get_file_info, driven by the same SDK client in the same run: start-up to
// the first tools/list answer, round-trip latency over 2,000 calls, and the
// server's resident memory.
// Usage: node bench/mcp_tools_bench.mjs path/to/tarnwick
import { mkdtempSync, writeFileSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, "..", "tests", "node_modules");
const sdk = (p) => import(pathToFileURL(join(modules, "@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const tarnwick = (await import("node:path")).resolve(process.argv[2]);
const dir = mkdtempSync(join(tmpdir(), "mcp-bench-"));
const file = join(dir, "note.txt");
writeFileSync(file, "hello\n");
writeFileSync(join(dir, "tarnwick.toml"), `[[mcp.servers]]\nname = "fs"\nendpoint = "filesystem ${dir}"\n`);

async function measure(label, command, args, cwd) {
  const start = performance.now();
  const transport = new StdioClientTransport({ command, args, cwd, stderr: "ignore" });
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(transport);
  await client.listTools();
  const startup = performance.now() - start;
  const calls = 2000;
  for (let i = 0; i < 50; i++) await client.callTool({ name: "get_file_info", arguments: { path: file } });
  const t0 = performance.now();
  for (let i = 0; i < calls; i++) await client.callTool({ name: "get_file_info", arguments: { path: file } });
  const roundTrip = ((performance.now() - t0) * 1000) / calls;
  const status = readFileSync(`/proc/${transport.pid}/status`, "utf8");
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
  await client.close();
  return { label, startup, roundTrip, rss };
}

const ours = await measure("tarnwick --mcp tools", tarnwick, ["--mcp", "tools"], dir);
const ref = await measure("server-filesystem", "node", [join(modules, "@modelcontextprotocol/server-filesystem/dist/index.js"), dir], dir);
for (const r of [ours, ref]) {
  console.log(`${r.label.padEnd(22)} start-up ${r.startup.toFixed(1).padStart(7)} ms   round trip ${r.roundTrip.toFixed(1).padStart(7)} us   resident ${r.rss.toFixed(1).padStart(6)} MB`);
}
console.log(`ratios (reference / ours): start-up ${(ref.startup / ours.startup).toFixed(1)}x, round trip ${(ref.roundTrip / ours.roundTrip).toFixed(1)}x, memory ${(ref.rss / ours.rss).toFixed(1)}x`);
