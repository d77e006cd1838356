/*
 * Renders an error as text in two forms, one for the user and one that names the variant.
 */
#include "util/error.hpp"

#include <nlohmann/json.hpp>

namespace bc {

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Db: return "database error: " + detail_;
    case Kind::Migrate: return "migration error: " + detail_;
    case Kind::Io: return "io error: " + detail_;
    case Kind::Crypto: return "crypto error: " + detail_;
    case Kind::Json: return "serialization error: " + detail_;
    case Kind::NotFound: return detail_ + " not found";
    case Kind::Validation:
    case Kind::Ssh:
    case Kind::Net: return detail_;
  }
  return detail_;
}

std::string AppError::debug() const {
  // Indexed by the enum's value, so the order must match the declaration of Kind; a new kind needs
  // its name at the same position.
  static constexpr const char* names[] = {"Db",   "Migrate",  "Io",  "Validation", "Crypto",
                                          "Json", "NotFound", "Ssh", "Net"};
  // Dumping as JSON supplies the quotes and escapes any inside the payload.
  return std::string(names[static_cast<int>(kind_)]) + "(" + nlohmann::json(detail_).dump() + ")";
}

}  // namespace bc
