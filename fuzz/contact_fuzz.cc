// What a contact directory or another agent sends: a contact list or a
// contact decodes, or is refused, without throwing; an accepted contact's
// address is a plain host and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "contact/contact.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Result<Json> doc = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  auto check = [](const Json& value) {
    Result<contact::Contact> c = contact::ContactFromJson(value);
    if (!c.ok()) return;
    if (!contact::IsValidHost(c->host) || c->port < 1 || c->port > 65535) std::abort();
    if (c->Address().find_first_of("/?#@ ") != std::string::npos) std::abort();
  };
  check(*doc);
  if (const Json* list = FindField(*doc, "contacts"); list != nullptr && list->is_array()) {
    for (const Json& item : *list) check(item);
  }
  return 0;
}
