// The work context is not built yet.

#include "files/handlers.h"
#include "jobs/results.h"

namespace palix::files {

protocol::JobResult work_context(const protocol::JobRequest::WorkContext&, const jobs::JobContext&) {
  return jobs::not_available("work_context");
}

}  // namespace palix::files
