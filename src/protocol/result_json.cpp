#include "protocol/result_json.h"

#include <type_traits>

namespace palix::protocol {

void write_json(JsonWriter& w, const JobResult& result) {
  w.begin_object();
  w.field("kind", result.kind_name());
  std::visit(
      [&](const auto& kind) {
        using K = std::remove_cvref_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, JobResult::Error>) {
          w.field("message", kind.message);
        } else if constexpr (std::is_same_v<K, JobResult::SecurityBlocked>) {
          w.field("category", kind.category);
        }
        // The fields of the other kinds are written by their record encoders.
      },
      result.value);
  w.end_object();
}

}  // namespace palix::protocol
