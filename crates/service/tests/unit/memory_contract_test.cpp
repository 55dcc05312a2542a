// The stores' contract, held by the in-memory repository.
#include "support/store_contract.hpp"

namespace contract {
INSTANTIATE_TYPED_TEST_SUITE_P(Memory, StoreContract, MemoryStore);
}  // namespace contract
