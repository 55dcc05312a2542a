// The PostgreSQL store of the recipient-data service library: the repository on a server, the
// pool that a service's threads share, and the read model served from either. Needs the
// service_postgres library (and libpq). Thread-safety rules are stated in each module header.
#pragma once

#include "api/merge_loop.hpp"
#include "api/postgres_recipients.hpp"
#include "db/postgres/pool.hpp"
#include "db/postgres/repository.hpp"
