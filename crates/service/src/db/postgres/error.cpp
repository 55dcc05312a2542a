/*
 * Maps a remedy to a string literal, so the view stays valid for good; a value outside the
 * enumeration also gives "None".
 */
#include "db/postgres/error.hpp"

namespace service::db {

std::string_view remedy_name(PostgresError::Remedy remedy) noexcept {
    switch (remedy) {
        case PostgresError::Remedy::RetryLater: return "RetryLater";
        case PostgresError::Remedy::SendWritesToPrimary: return "SendWritesToPrimary";
        case PostgresError::Remedy::FixConfiguration: return "FixConfiguration";
        case PostgresError::Remedy::None: return "None";
    }
    return "None";
}

}  // namespace service::db
