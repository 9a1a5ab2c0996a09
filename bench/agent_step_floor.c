/* The floor for an agent's step: sends the model server the request bodies an
 * agent sends, one per step, and reads each answer, with nothing else. The
 * history is kept as the body's text and grows by the step's two messages; one
 * connection carries every request. No JSON parser, no tool, no record, no
 * log: what is left is libcurl, the kernel and the server.
 * agent_step_bench.py measures the agent beside it.
 *
 * Usage: agent_step_floor URL MESSAGES TAIL STEPS
 *   MESSAGES: one encoded message a line, as the agent's last request held
 *   them; the first two open the history, each step adds the next two.
 *   TAIL: what followed the messages in that request ("],\"tools\":...}"). */
#include <curl/curl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct Text {
  char* data;
  size_t size;
  size_t room;
};

static void Append(struct Text* t, const char* p, size_t n) {
  if (t->size + n + 1 > t->room) {
    t->room = (t->size + n + 1) * 2;
    t->data = realloc(t->data, t->room);
    if (t->data == NULL) abort();
  }
  memcpy(t->data + t->size, p, n);
  t->size += n;
  t->data[t->size] = '\0';
}

static size_t Collect(char* p, size_t size, size_t n, void* answer) {
  Append(answer, p, size * n);
  return size * n;
}

static struct Text ReadFile(const char* path) {
  struct Text t = {0};
  Append(&t, "", 0); /* text even when the file is empty */
  FILE* f = fopen(path, "rb");
  if (f == NULL) {
    perror(path);
    exit(2);
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) Append(&t, buf, n);
  fclose(f);
  return t;
}

/* Adds the next count lines of the messages' text to the history. */
static void AddMessages(struct Text* body, const char** next, int count) {
  for (int k = 0; k < count && **next != '\0'; ++k) {
    const char* end = strchr(*next, '\n');
    size_t n = end != NULL ? (size_t)(end - *next) : strlen(*next);
    if (body->data[body->size - 1] != '[') Append(body, ",", 1);
    Append(body, *next, n);
    *next += end != NULL ? n + 1 : n;
  }
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s URL MESSAGES TAIL STEPS\n", argv[0]);
    return 2;
  }
  struct Text messages = ReadFile(argv[2]);
  struct Text tail = ReadFile(argv[3]);
  long steps = atol(argv[4]);

  struct Text body = {0};
  const char* head = "{\"model\":\"bench\",\"messages\":[";
  Append(&body, head, strlen(head));
  const char* next = messages.data;
  AddMessages(&body, &next, 2);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  struct curl_slist* headers = curl_slist_append(NULL, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench");
  struct Text answer = {0};
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  for (long i = 0; i < steps; ++i) {
    size_t kept = body.size;
    Append(&body, tail.data, tail.size);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size);
    answer.size = 0;
    if (answer.data != NULL) answer.data[0] = '\0';
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
      fprintf(stderr, "request %ld: %s\n", i, curl_easy_strerror(rc));
      return 1;
    }
    body.size = kept;
    body.data[kept] = '\0';
    if (answer.data == NULL || strstr(answer.data, "\"tool_calls\"") == NULL) break; /* the model's last answer */
    AddMessages(&body, &next, 2);
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return 0;
}
