// The configuration file as the editor's form sees it: the record the form
// is filled from, and the file a save of the form leaves.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tarnwick::configweb {

// The text's tables and values as JSON with empty values left out, except
// that an otel table always carries "traces" and "metrics" and an exporter
// "otlp" and "langfuse". An error when the text is no valid TOML.
Result<Json> RecordOf(std::string_view text);

// The file after the form's record is saved into it. What the form edits
// (the keys of the editor's sections) takes the record's values; everything
// else (keys the form does not show, comments, blank lines, order, the
// spelling of values that did not change) stays as it is. An element of a
// record list that carries "__index" stands for that element of the file's
// list; elements without one are new, and elements of the file no record
// element names are removed. An empty text gives a new file. A record of the
// wrong shape is an error.
Result<std::string> SaveRecord(std::string_view current_text, const Json& record);

}  // namespace tarnwick::configweb
