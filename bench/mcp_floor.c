/* The floor for an MCP tools server over stdio: reads newline-delimited
 * JSON-RPC, copies each request's id into a canned answer and writes it at
 * once. No JSON parser, no threads, no file access: what is left is the
 * pipes, the client and the kernel. mcp_tools_bench.mjs measures our server
 * beside it.
 *
 * The answer to a tools/call has the size and the layout of get_file_info's
 * own (an indented JSON object as the text, with its escapes), so that the
 * client reads as much from the floor as from the server measured beside it.
 *
 * With --stat, a tools/call also does the least a get_file_info must: it
 * takes the path from the request, stats it and writes its fields into the
 * answer. Still no parser, no escaping, no confinement. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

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

/* Copies the "path" argument (a string without escapes) into out. */
static int find_path(const char* line, char* out, size_t size) {
  const char* p = strstr(line, "\"path\":\"");
  if (p == NULL) return 0;
  p += 8;
  const char* end = strchr(p, '"');
  if (end == NULL || (size_t)(end - p) >= size) return 0;
  memcpy(out, p, (size_t)(end - p));
  out[end - p] = '\0';
  return 1;
}

/* The text of get_file_info's answer, as it stands inside the JSON-RPC
 * string: the fields in its order, two-space indented, quotes escaped. */
#define INFO_TEXT                                                                                  \
  "{\\n  \\\"is_dir\\\": %s,\\n  \\\"modified\\\": \\\"%s\\\",\\n  \\\"name\\\": \\\"%s\\\",\\n" \
  "  \\\"path\\\": \\\"%s\\\",\\n  \\\"permissions\\\": \\\"%s\\\",\\n  \\\"size\\\": %lld,\\n"   \
  "  \\\"type\\\": \\\"%s\\\"\\n}"
#define INFO_ANSWER "{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"" INFO_TEXT "\"}]}}\n"

/* The answer of a get_file_info that stats the file. */
static void answer_stat(const char* id, const char* line) {
  char path[4096];
  struct stat st;
  if (!find_path(line, path, sizeof path) || stat(path, &st) != 0) {
    printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"no such file\"}],"
           "\"isError\":true}}\n",
           id);
    return;
  }
  /* The time with the local offset, as RFC 3339 writes it. */
  struct tm tm;
  char when[40];
  localtime_r(&st.st_mtime, &tm);
  size_t n = strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  long offset = tm.tm_gmtoff / 60;
  if (offset == 0) {
    snprintf(when + n, sizeof when - n, "Z");
  } else {
    snprintf(when + n, sizeof when - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', labs(offset) / 60, labs(offset) % 60);
  }
  char mode[11] = "----------";
  if (S_ISDIR(st.st_mode)) mode[0] = 'd';
  for (int i = 0; i < 9; i++) {
    if (st.st_mode & (0400 >> i)) mode[1 + i] = "rwx"[i % 3];
  }
  const char* name = strrchr(path, '/');
  printf(INFO_ANSWER, id, S_ISDIR(st.st_mode) ? "true" : "false", when, name != NULL ? name + 1 : path, path, mode,
         (long long)st.st_size, S_ISDIR(st.st_mode) ? "directory" : "file");
}

int main(int argc, char** argv) {
  static char line[1 << 20];
  char id[64];
  int with_stat = argc > 1 && strcmp(argv[1], "--stat") == 0;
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
    } else if (strstr(line, "\"method\":\"tools/call\"") != NULL && with_stat) {
      answer_stat(id, line);
    } else if (strstr(line, "\"method\":\"tools/call\"") != NULL) {
      /* The benchmark's file, under a name of the length mkdtemp gives. */
      printf(INFO_ANSWER, id, "false", "2026-12-16T00:00:00Z", "note.txt", "/tmp/mcp-bench-XXXXXX/note.txt",
             "-rw-r--r--", 6LL, "file");
    } else {
      printf("{\"jsonrpc\":\"2.0\",\"id\":%s,\"result\":{}}\n", id);
    }
    fflush(stdout);
  }
  return 0;
}
