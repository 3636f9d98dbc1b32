/*
 * Gives the mark shown beside a buyer input for each status, as a reference to a string that lives
 * for the whole program; hidden gets an empty one.
 */
#include <velmora/payloads/product_info.hpp>

#include <velmora/payloads/strings.hpp>

namespace velmora {

const std::string& title(RequiredFieldPlaceHolderEnum status) {
  static const std::string none;
  switch (status) {
    case RequiredFieldPlaceHolderEnum::optional: return Strings::OPTIONAL;
    case RequiredFieldPlaceHolderEnum::required: return Strings::REQUIRED;
    case RequiredFieldPlaceHolderEnum::hidden: break;
  }
  return none;
}

}  // namespace velmora
