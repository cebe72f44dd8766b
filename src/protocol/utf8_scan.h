#pragma once
// Byte scanning shared by the JSON reader and writer: the validation of one
// UTF-8 sequence. Internal to src/protocol.

#include "common/text.h"

namespace palix::protocol::utf8_scan {

/// One UTF-8 sequence's length and maximal invalid subpart (see common/text.h).
using ::palix::text::sequence_length;

}  // namespace palix::protocol::utf8_scan
