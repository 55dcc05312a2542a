// What only a store on a server can show: round trips, a server that goes away and comes back,
// durability, and several processes at once.
#include <gtest/gtest.h>

#include "service_postgres.hpp"
#include "support/postgres_support.hpp"

namespace {
}  // namespace
