// Our tools server against the reference filesystem server and against two
// floors, all offering get_file_info: mcp_floor (canned answers, no parser,
// no threads) and mcp_floor --stat (the same, but each call stats the file
// and writes its fields, the least the tool must do). Both answer in the
// tool's own layout, as long as ours, so the client reads the same. The same SDK client
// drives them all in the same run: start-up to the first tools/list answer,
// round-trip latency over 10,000 calls (p50 and p99; ours and the floors take
// turns in batches), and the server's resident memory. Over 4,000 calls the
// p99 (the 40th slowest) moved by a fifth from one run to the next, with a
// time slice landing here or there.
//
// With --busy a CPU hog runs on every core meanwhile, as on a loaded machine.
//
// The scheduler puts a server either on the client's core, where the two
// hand the core to each other, or on a core of its own, woken from there
// (preempting that core's hog, on a busy machine) for every message. A
// process keeps the placement it first got, and the two differ by 15 to 45
// us a round trip, more than anything a server does: unpinned, the two
// floors, one stat apart, came out a quarter apart. So the client is pinned
// to one core and every server is measured twice, once on the client's core
// and once on another, each beside the floors placed alike.
// Usage: node bench/mcp_tools_bench.mjs path/to/tarnwick path/to/mcp_floor [--busy]
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { execFileSync, spawn } from "node:child_process";
import { cpus } from "node:os";

const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, "..", "tests", "node_modules");
const sdk = (p) => import(pathToFileURL(join(modules, "@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const { resolve } = await import("node:path");
const tarnwick = resolve(process.argv[2]);
const floor = resolve(process.argv[3]);
const busy = process.argv.includes("--busy");
const dir = mkdtempSync(join(tmpdir(), "mcp-bench-"));
const file = join(dir, "note.txt");
writeFileSync(file, "hello\n");
writeFileSync(join(dir, "tarnwick.toml"), `[[mcp.servers]]\nname = "fs"\nendpoint = "filesystem ${dir}"\n`);

// core: where the server runs (null: where the scheduler puts it).
async function connect(label, command, args, cwd, core = null) {
  const start = performance.now();
  const pinned = core === null ? { command, args } : { command: "taskset", args: ["-c", String(core), command, ...args] };
  const transport = new StdioClientTransport({ ...pinned, cwd, stderr: "ignore" });
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(transport);
  await client.listTools();
  const startup = performance.now() - start;
  // Warm-up: the client's JIT settles before anything is timed.
  for (let i = 0; i < 200; i++) await client.callTool({ name: "get_file_info", arguments: { path: file } });
  return { label, transport, client, startup, samples: [] };
}

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;  // user and system, in clock ticks
}

async function batch(server, calls) {
  const cpu0 = cpuSeconds(server.transport.pid);
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    await server.client.callTool({ name: "get_file_info", arguments: { path: file } });
    server.samples.push((performance.now() - t0) * 1000);
  }
  server.cpu = (server.cpu ?? 0) + cpuSeconds(server.transport.pid) - cpu0;
}

async function finish(server) {
  const s = server.samples.sort((a, b) => a - b);
  server.p50 = s[Math.floor(s.length * 0.5)];
  server.p99 = s[Math.floor(s.length * 0.99)];
  server.cpuPerCall = (server.cpu / s.length) * 1e6;
  const status = readFileSync(`/proc/${server.transport.pid}/status`, "utf8");
  server.rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
  await server.client.close();
  return server;
}

// The servers run side by side and take turns in batches, so a change in
// the machine's load reaches each of them alike.
async function measure(servers, rounds, calls) {
  for (let r = 0; r < rounds; r++) for (const s of servers) await batch(s, calls);
  for (const s of servers) await finish(s);
}

const x = (a, b) => (a / b).toFixed(2) + "x";

function report(label, floorRun, statRun, ours) {
  console.log(label);
  for (const r of [floorRun, statRun, ours]) line(r);
  console.log(`  ours / floor: start-up ${x(ours.startup, floorRun.startup)}, p50 ${x(ours.p50, floorRun.p50)}, p99 ${x(ours.p99, floorRun.p99)}`);
  console.log(`  ours / floor + stat: p50 ${x(ours.p50, statRun.p50)}, p99 ${x(ours.p99, statRun.p99)}; ` +
    `floor + stat / floor: p50 ${x(statRun.p50, floorRun.p50)}, p99 ${x(statRun.p99, floorRun.p99)}`);
}

function line(r) {
  console.log(`  ${r.label.padEnd(22)} start-up ${r.startup.toFixed(1).padStart(7)} ms   round trip p50 ${r.p50.toFixed(1).padStart(7)} us  p99 ${r.p99.toFixed(1).padStart(8)} us   CPU ${r.cpuPerCall.toFixed(0).padStart(4)} us a call   resident ${r.rss.toFixed(1).padStart(6)} MB`);
}

// Each hog has a core of its own, and the client keeps to core 0.
const cores = cpus().length;
const hogs = busy ? cpus().map((_, i) => spawn("taskset", ["-c", String(i), "node", "-e", "for (;;) {}"], { stdio: "ignore" })) : [];
try {
  execFileSync("taskset", ["-a", "-p", "-c", "0", String(process.pid)], { stdio: "ignore" });
  const placements = [["on the client's core", 0], ["on another core", cores > 1 ? 1 : 0]];
  const sets = [];
  for (const [where, core] of placements) {
    sets.push([where, await connect("floor (canned, C)", floor, [], dir, core),
      await connect("floor + stat (C)", floor, ["--stat"], dir, core),
      await connect("tarnwick --mcp tools", tarnwick, ["--mcp", "tools"], dir, core)]);
  }
  await measure(sets.flatMap((set) => set.slice(1)), 100, 100);
  const ref = await connect("server-filesystem", "node", [join(modules, "@modelcontextprotocol/server-filesystem/dist/index.js"), dir], dir, 1 % cores);
  await measure([ref], 1, 1000);
  console.log(`${busy ? `with a CPU hog on each of ${hogs.length} cores` : "idle machine"}, the client on core 0`);
  for (const [where, floorRun, statRun, ours] of sets) report(`servers ${where}:`, floorRun, statRun, ours);
  const ours = sets[1][3];  // the reference runs on another core too
  line(ref);
  console.log(`reference / ours: start-up ${x(ref.startup, ours.startup)}, p50 ${x(ref.p50, ours.p50)}, memory ${x(ref.rss, ours.rss)}`);
} finally {
  for (const h of hogs) h.kill();
  rmSync(dir, { recursive: true, force: true });
}
