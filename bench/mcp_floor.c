/* The floor for an MCP tools server over stdio: reads newline-delimited
 * JSON-RPC, copies each request's id into a canned answer and writes it at
 * once. No JSON parser, no threads, no file access: what is left is the
 * pipes, the client and the kernel. mcp_tools_bench.mjs measures our server
 * beside it. */
#include <stdio.h>
#include <string.h>

static const char kTool[] =
    "{\"name\":\"get_file_info\",\"description\":\"Canned.\",\"inputSchema\":{\"type\":\"object\","
    "\"properties\":{\"path\":{\"type\":\"string\"}},\"required\":[\"path\"]}}";

/* Copies the id's value (a number or a string without escapes) into out. */
static int find_id(const char* line, char* out, size_t size) {
  const char* p = strstr(line, "\"id\":");
  if (p == NULL) return 0;
  p += 5;
  while (*p == ' ') p++;
  size_t n = 0;
  if (*p == '"') {
    const char* end = strchr(p + 1, '"');
    if (end == NULL) return 0;
    n = (size_t)(end - p) + 1;
  } else {
    while (p[n] != '\0' && p[n] != ',' && p[n] != '}' && p[n] != ' ') n++;
  }
  if (n == 0 || n >= size) return 0;
  memcpy(out, p, n);
  out[n] = '\0';
  return 1;
}

int main(void) {
  static char line[1 << 20];
  char id[64];
  setvbuf(stdout, NULL, _IOFBF, 1 << 16);
  while (fgets(line, sizeof line, stdin) != NULL) {
    if (!find_id(line, id, sizeof id)) continue; /* a notification */
    if (strstr(line, "\"method\":\"initialize\"") != NULL) {
      printf(
          "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"protocolVersion\":\"2025-06-18\","
          "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"floor\",\"version\":\"1\"}}}\n",
          id);
    } else if (strstr(line, "\"method\":\"tools/list\"") != NULL) {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"tools\":[%s]}}\n", id, kTool);
    } else if (strstr(line, "\"method\":\"tools/call\"") != NULL) {
      printf(
          "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"content\":[{\"type\":\"text\",\"text\":"
          "\"size: 6\\nmodified: 2026-12-16T00:00:00Z\\ntype: file\\npermissions: 644\"}]}}\n",
          id);
    } else {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{}}\n", id);
    }
    fflush(stdout);
  }
  return 0;
}
