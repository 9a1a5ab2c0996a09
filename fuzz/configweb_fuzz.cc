// A configuration file and a form record from the editor's page (split at the
// first NUL byte). Saving the record into the file never fails on a file that
// parses unless the record has the wrong shape, and what it writes parses again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "configweb/document.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nul = in.find('\0');
  std::string toml(in.substr(0, nul));
  std::string json(nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1));
  Result<Json> loaded = configweb::RecordOf(toml);
  Result<Json> record = ParseJson(json);
  if (!record.ok()) {
    if (!loaded.ok()) return 0;
    record = *loaded;  // the file's own record, saved back
  }
  Result<std::string> saved = configweb::SaveRecord(toml, *record);
  if (!saved.ok()) {
    if (loaded.ok() && record->is_object() && saved.error().code() != ErrorCode::kInvalidArgument) std::abort();
    return 0;
  }
  if (!configweb::RecordOf(*saved).ok()) std::abort();
  return 0;
}
