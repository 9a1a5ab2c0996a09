// The JSON reader and encoders against the library's parser and encoder: what
// the reader accepts, the library accepts with the same value, number kinds
// included; every document and every string of bytes encodes as the library
// encodes it. Members read as text are only ever those of a document the
// reader reads, each with the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/json_reader.h"

using namespace tarnwick;

namespace {

template <class J>
bool Same(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    double x = a.template get<double>(), y = b.template get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !Same(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
      if (!Same(a[k], b[k])) return false;
    }
    return true;
  }
  return a == b;
}

template <class J>
std::string LibraryEncoding(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class J>
void Check(std::string_view text, std::optional<J> (*read)(std::string_view)) {
  std::optional<J> ours = read(text);
  if (!ours) return;
  J theirs;
  try {
    theirs = J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    std::abort();  // the reader took what the library refuses
  }
  if (!Same(*ours, theirs)) std::abort();
  if (EncodeJson(*ours) != LibraryEncoding(*ours, -1)) std::abort();
  if (EncodeJsonIndent(*ours) != LibraryEncoding(*ours, 2)) std::abort();
}

void CheckRawMembers(std::string_view text) {
  std::optional<std::vector<RawMember>> raw = ReadRawMembers(text);
  if (!raw) return;
  std::optional<Json> doc = ReadJson(text);
  if (!doc || !doc->is_object() || doc->size() != raw->size()) std::abort();
  for (const RawMember& m : *raw) {
    auto it = doc->find(std::string(m.key));
    std::optional<Json> value = ReadJson(m.value);
    if (it == doc->end() || !value || !Same(*value, *it)) std::abort();
  }
  // The params' members read in the same pass are those read alone.
  std::vector<RawMember> top, params;
  bool both = ReadRawMembers(text, top, "params", params);
  auto it = doc->find("params");
  std::optional<std::vector<RawMember>> alone = std::vector<RawMember>();
  if (it != doc->end() && it->is_object()) {
    for (const RawMember& m : *raw) {
      if (m.key == "params") alone = ReadRawMembers(m.value);
    }
  }
  if (both != alone.has_value() || (both && (top.size() != raw->size() || params.size() != alone->size()))) std::abort();
  for (size_t i = 0; both && i < params.size(); ++i) {
    if (params[i].key != (*alone)[i].key || params[i].value != (*alone)[i].value) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRawMembers(text);
  Check<Json>(text, ReadJson);
  Check<OrderedJson>(text, ReadOrderedJson);
  (void)ParseJson(text);  // never throws, whatever the bytes
  Json bytes = std::string(text);
  if (EncodeJson(bytes) != LibraryEncoding(bytes, -1)) std::abort();
  return 0;
}
