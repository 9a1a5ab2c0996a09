// Cost of a model call through the chat-completions client against a bare
// libcurl request of the same body to the same scripted server, plain and
// streamed. Prints both figures and the client's overhead.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdio>
#include <string>

#include "measure.h"
#include "base/context.h"
#include "base/json.h"
#include "openai/client.h"
#include "support/fake_openai.h"

using namespace tarnwick;
using namespace tarnwick::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 300;
constexpr int kFragments = 200;

// Twenty messages of 200 bytes, with the user speaking first; message 1 is the assistant's and
// holds 200 times the letter b.
std::vector<openai::ChatMessage> Conversation() {
  std::vector<openai::ChatMessage> messages;
  for (int i = 0; i < 20; ++i) {
    messages.push_back({.role = i % 2 ? "assistant" : "user", .content = std::string(200, 'a' + i % 26)});
  }
  return messages;
}

// libcurl treats any return value other than the size it passed as a failed write and ends the
// transfer. Without a callback it would write the body to standard output.
size_t Discard(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

// The same POST with libcurl alone: one reused easy handle, body discarded.
double BareCurl(const std::string& url, const std::string& body, int calls) {
  // Reusing one handle lets libcurl keep the connection open between calls. Each round makes a new
  // handle, so its first request has to connect again, within the measured time.
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer k");
  // An empty Expect header stops libcurl from adding "Expect: 100-continue" to larger bodies,
  // which could make it wait before sending them.
  headers = curl_slist_append(headers, "Expect:");
  size_t total = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so body must stay alive and unchanged until the last call.
  // With no size set, it takes the length up to the terminating zero byte.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &total);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) curl_easy_perform(easy);
  double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
  // The list is not copied by libcurl either, so it is freed only after the last request.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return us;
}

// The overhead is relative to the bare figure: 120 against 100 prints +20.0%, and a negative value
// means the client was faster.
void Report(const char* what, double ours, double bare, const char* unit) {
  std::printf("%-34s tarnwick %9.1f %s   bare libcurl %9.1f %s   overhead %+6.1f%%\n", what, ours, unit, bare, unit,
              (ours - bare) / bare * 100);
}

}  // namespace

int main() {
  // Done before the fake server and the client exist, so libcurl's global state is ready before
  // either can use it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::FakeOpenAI fake;
  fake.Enqueue({.text = "The answer is forty-two."});
  openai::Client client({.base_url = fake.base_url(), .api_key = "k"});
  std::vector<openai::ChatMessage> conversation = Conversation();
  openai::ChatRequest request{.model = "bench", .messages = conversation};
  std::string url = fake.base_url() + "/chat/completions";
  // The bare request sends a body made by the client's own encoder from the same request, but
  // encoded once, outside the timing.
  std::string plain_body = openai::EncodeRequest(request);

  // Rounds alternate between the two so that machine noise hits both alike;
  // the median round counts.
  constexpr int kRounds = 7;
  std::vector<double> ours, bare;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) (void)client.CreateChatCompletion(Context::Background(), request);
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls);
    bare.push_back(BareCurl(url, plain_body, kCalls));
  }
  Report("plain call (per call)", Median(ours), Median(bare), "us");

  std::string text;
  for (int i = 0; i < kFragments; ++i) text += "word" + std::to_string(i) + " ";
  fake.Enqueue({.text = text});
  // This copy serves only to encode the bare request's body with streaming on; the client's
  // streaming call below is given the plain request.
  openai::ChatRequest streamed = request;
  streamed.stream = true;
  std::string stream_body = openai::EncodeRequest(streamed);
  int fragments = 0;
  auto on_chunk = [&](const openai::StreamChunk& c) {
    // Chunks without content are not counted, so they do not lower the time per fragment.
    fragments += !c.content.empty();
    return Ok();
  };
  int stream_calls = kCalls / 10;
  ours.clear();
  bare.clear();
  for (int round = 0; round < kRounds; ++round) {
    // The count must start again at zero, since each round divides its time by its own fragments.
    fragments = 0;
    auto start = Clock::now();
    for (int i = 0; i < stream_calls; ++i) {
      (void)client.CreateChatCompletionStream(Context::Background(), request, on_chunk);
    }
    ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / fragments);
    // BareCurl returns the time per call, so dividing by the 200 fragments puts it in the same
    // unit as ours: 2,000 us per call becomes 10 us per fragment.
    bare.push_back(BareCurl(url, stream_body, stream_calls) / kFragments);
  }
  Report("streamed call (per fragment)", Median(ours), Median(bare), "us");
  std::printf("(median of %d alternating rounds; %d fragments per streamed call, which the bare request "
              "receives and discards)\n",
              kRounds, kFragments);
  return 0;
}
