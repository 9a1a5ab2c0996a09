// Logs events into the event log of base_dir as fast as it can and prints
// how many are committed after every thousand, until it is killed.
#include <cstdio>

#include "eventlog/store.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto store = tarnwick::eventlog::Store::New(argv[1], "writer");
  if (!store.ok()) return 1;
  tarnwick::event::Event e{.type = "tool_result",
                           .data = tarnwick::OrderedJson{{"result", std::string(200, 'r')}},
                           .agent_name = "writer",
                           .timestamp = 1000};
  for (long n = 1;; ++n) {
    if (!(*store)->Insert(e).ok()) return 1;
    if (n % 1000 == 0) {
      if (!(*store)->Flush().ok()) return 1;
      std::printf("%ld\n", n);
      std::fflush(stdout);
    }
  }
}
