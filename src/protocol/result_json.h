#pragma once
// The JSON form of a job result: {"kind":"<name>", then the kind's fields}.
// Each result record has its `write_json` overload next to this one, so
// `JsonWriter::value(record)` and `field(key, record)` find them.

#include "protocol/json_writer.h"
#include "protocol/results.h"

namespace palix::protocol {

void write_json(JsonWriter& w, const JobResult& result);

}  // namespace palix::protocol
