// The recipient-data service library: the merge (sync), the repository (db), the read model
// (api) and the service error. Include this header for all of it; each module header also
// stands alone. Thread-safety rules are stated in each module header.
#pragma once

#include "api/merge_loop.hpp"
#include "api/recipients.hpp"
#include "db/repository.hpp"
#include "error.hpp"
#include "sync/conflict_notes.hpp"
#include "sync/merge.hpp"
#include "sync/records.hpp"
