// A chat record file as found on disk (a crash, an old version, a hand edit).
#include <cstddef>
#include <cstdint>

#include "chat/store.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<Json> parsed = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  Result<chat::ChatRecord> record = chat::RecordFromJson(*parsed);
  if (record.ok()) (void)chat::EstimateSize(record->messages);
  return 0;
}
